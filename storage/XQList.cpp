/*
 * Keeps record keys in the order they were added and turns a position into a locked record through
 * the source map. Presence tests go through a hash that hashkeys builds on first use; after that
 * addLocation must extend it with each new key, and whatever moves or drops keys must discard it.
 * One record at most stays locked, remembered in currentPointer_.
 */
#include "storage/XQList.h"

#include "storage/StaticList.h"
#include "storage/StaticRecord.h"

#include <cstring>

namespace qv {

XQList::XQList() : storage_(0, sizeof(int32_t)) {}

XQList::~XQList() {
    hashkeys_.reset();
    unlockCurrent();
}

void XQList::unlockCurrent() {
    if (currentPointer_) currentPointer_->unlock();
    currentPointer_ = nullptr;
}

int32_t XQList::keyAt(uint32_t position) const {
    const void* element = storage_.elementAt(position);
    if (!element) return -1;
    int32_t key;
    std::memcpy(&key, element, sizeof key);
    return key;
}

// The old record is unlocked even when the new position turns out to be invalid, so a failed call
// leaves nothing locked.
staticRecord* XQList::objectAt(int32_t position) {
    unlockCurrent();
    if (position < 0 || !sourceMap_) return nullptr;
    int32_t key = keyAt(static_cast<uint32_t>(position));
    if (key < 0) return nullptr;
    currentPointer_ = sourceMap_->findRecord(key);
    return currentPointer_;
}

int32_t XQList::locationAt(int32_t position) {
    unlockCurrent();
    if (position < 0) return -1;
    return keyAt(static_cast<uint32_t>(position));
}

XQList* XQList::addLocation(int32_t key) {
    if (key == -1) return nullptr;
    // Positions in the hash count from one: the third key added is entered as 3. A duplicate is
    // stored in the list, but the hash keeps its first position.
    int32_t position = static_cast<int32_t>(storage_.count()) + 1;
    storage_.addElement(&key);
    if (hashkeys_ && !hashkeys_->valueForKey(&key)) hashkeys_->insertKey(&key, &position);
    return this;
}

XQList* XQList::addLocationIfAbsent(int32_t key) {
    if (key == -1) return nullptr;
    if (hashkeys()->valueForKey(&key)) return nullptr;
    return addLocation(key);
}

XQList* XQList::addObject(staticRecord* record) {
    unlockCurrent();
    if (!record) return nullptr;
    return addLocation(record->keyNumber());
}

bool XQList::isInList(int32_t key) {
    if (key < 0) return false;
    return hashkeys()->valueForKey(&key) != nullptr;
}

QVHash* XQList::hashkeys() {
    if (!hashkeys_) {
        hashkeys_ = std::make_unique<QVHash>("i", "i", 0);
        for (uint32_t i = 0; i < storage_.count(); ++i) {
            int32_t key = keyAt(i);
            int32_t position = static_cast<int32_t>(i) + 1;
            if (!hashkeys_->valueForKey(&key)) hashkeys_->insertKey(&key, &position);
        }
    }
    return hashkeys_.get();
}

// Packs the kept keys to the front, then trims the tail. Since kept never passes i, no key is
// overwritten before it is read. Keys 4, 9, 4, 7 against a list of 4 and 7 leave 4, 4, 7. A null
// list changes nothing.
void XQList::intersectWith(XQList* other) {
    if (!other) return;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < storage_.count(); ++i) {
        int32_t key = keyAt(i);
        if (other->isInList(key)) storage_.replaceElementAt(kept++, &key);
    }
    while (storage_.count() > kept) storage_.removeElementAt(storage_.count() - 1);
    // Positions changed: the key set is built again when next needed.
    if (hashkeys_) {
        hashkeys_.reset();
        hashkeys();
    }
}

void XQList::empty() {
    hashkeys_.reset();
    storage_.empty();
}

} // namespace qv
