/*
 * Walks a record source one locked record at a time, with the cursor chosen by the source's type.
 * Each nextObject call gives up the cursor's lock on the previous record before it looks for
 * another. The cursors keep plain pointers to their source, so the source must outlive them.
 */
#include "storage/XQEnumerator.h"

#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/XQList.h"

namespace qv {

Ref<XQEnumerator> XQEnumerator::startEnumerationFor(StaticList* source) {
    Ref<XQEnumerator> cursor = make<XQEnumerator>();
    cursor->setStaticList(source);
    return cursor;
}

Ref<XQEnumerator> XQEnumerator::startEnumerationFor(XQList* source) {
    // The variable has the derived type so that setStaticList fills list_; the base method of that
    // name is not virtual and takes a StaticList.
    Ref<XQListEnumerator> cursor = make<XQListEnumerator>();
    cursor->setStaticList(source);
    return cursor;
}

Ref<XQEnumerator> XQEnumerator::startEnumerationFor(QVObject* source) {
    if (auto* list = dynamic_cast<XQList*>(source)) return startEnumerationFor(list);
    if (auto* table = dynamic_cast<StaticList*>(source)) return startEnumerationFor(table);
    return nullptr;
}

XQEnumerator::~XQEnumerator() { unlockCurrent(); }

void XQEnumerator::unlockCurrent() {
    if (currentPointer_) currentPointer_->unlock();
    currentPointer_ = nullptr;
}

int32_t XQEnumerator::count() { return staticList_ ? staticList_->count() : 0; }

staticRecord* XQEnumerator::nextObject() {
    unlockCurrent();
    if (!staticList_) return nullptr;
    if (currentCount_ >= static_cast<uint32_t>(staticList_->count())) return nullptr;
    // After a record at key 7 the search starts at 8. The key goes in by address and is read back
    // as the new location, so gaps between keys need no handling here.
    int32_t key = currentLocation_ < 0 ? staticList_->minKey() : currentLocation_ + 1;
    staticRecord* record = staticList_->findNextRecord(&key);
    currentLocation_ = key;
    currentPointer_ = record;
    if (record) ++currentCount_;
    return record;
}

int32_t XQListEnumerator::count() { return list_ ? list_->count() : 0; }

staticRecord* XQListEnumerator::nextObject() {
    unlockCurrent();
    if (!list_) return nullptr;
    ++currentLocation_;
    staticRecord* record = list_->objectAt(currentLocation_);
    if (!record) return nullptr;
    // The cursor's own lock, beside the list's: the record stays pinned
    // even when the list is asked for something else meanwhile.
    if (!record->lock()) return nullptr;
    // Set only once the lock is held, so unlockCurrent never releases a lock this cursor did not
    // take.
    currentPointer_ = record;
    return record;
}

} // namespace qv
