#include "storage/IndexData.h"

#include "core/Collation.h"
#include "core/Like.h"
#include "storage/IndexKey.h"
#include "storage/XQList.h"

#include <cstdio>
#include <cstring>

namespace qv {

namespace {
constexpr uintptr_t single(int32_t key) {
    return (static_cast<uintptr_t>(static_cast<uint32_t>(key)) << 1) | 1u;
}
bool isSingle(uintptr_t e) { return (e & 1u) != 0; }
int32_t singleKey(uintptr_t e) { return static_cast<int32_t>(static_cast<uint32_t>(e >> 1)); }
IndexList* listOf(uintptr_t e) { return reinterpret_cast<IndexList*>(e); }
} // namespace

int32_t IndexList::locationValueAt(int32_t i) const {
    const void* p = i >= 0 ? storage_.elementAt(static_cast<uint32_t>(i)) : nullptr;
    int32_t v = -1;
    if (p) std::memcpy(&v, p, sizeof v);
    return v;
}

void IndexList::addLocationValue(int32_t key) { storage_.addElement(&key); }

bool IndexList::removeLocationValue(int32_t key) {
    for (uint32_t i = 0; i < storage_.count(); ++i) {
        if (locationValueAt(static_cast<int32_t>(i)) == key) {
            storage_.removeElementAt(i);
            return true;
        }
    }
    return false;
}

bool cutPattern(const char* pattern, char prefix[11]) {
    size_t n = 0;
    bool wildcard = false;
    for (; n < kKeySlot && pattern[n]; ++n) {
        char c = pattern[n];
        if (c == '*' || c == '_' || c == '?' || c == '%') {
            wildcard = true;
            break;
        }
        prefix[n] = c;
    }
    prefix[n] = '\0';
    return wildcard;
}

IndexData::IndexData() : keyStorage_(4, kKeySlot), valueList_(4, sizeof(uintptr_t)) {}
IndexData::IndexData(uint32_t n) : keyStorage_(n ? n : 4, kKeySlot), valueList_(n ? n : 4, sizeof(uintptr_t)) {}

IndexData::~IndexData() {
    for (int32_t i = 0; i < count(); ++i) {
        uintptr_t e = entry(i);
        if (!isSingle(e)) listOf(e)->release();
    }
}

uintptr_t IndexData::entry(int32_t i) const {
    uintptr_t e;
    std::memcpy(&e, valueList_.elementAt(static_cast<uint32_t>(i)), sizeof e);
    return e;
}

void IndexData::setEntry(int32_t i, uintptr_t e) { valueList_.replaceElementAt(static_cast<uint32_t>(i), &e); }

const char* IndexData::collectionKeyAt(int32_t i) const {
    return i >= 0 ? static_cast<const char*>(keyStorage_.elementAt(static_cast<uint32_t>(i))) : nullptr;
}

int32_t IndexData::entryCount(int32_t i) const {
    if (i < 0 || i >= count()) return 0;
    uintptr_t e = entry(i);
    return isSingle(e) ? 1 : listOf(e)->count();
}

int32_t IndexData::entryAt(int32_t i, int32_t j) const {
    if (i < 0 || i >= count()) return -1;
    uintptr_t e = entry(i);
    if (isSingle(e)) return j == 0 ? singleKey(e) : -1;
    return listOf(e)->locationValueAt(j);
}

int32_t IndexData::collectionPosition(const char* key, bool* found) const {
    *found = false;
    int32_t n = count();
    if (n == 0) return 0;
    int c = XQcaseCmp(key, collectionKeyAt(n - 1), static_cast<int>(kKeySlot));
    if (c == 0) {
        *found = true;
        return n - 1;
    }
    if (c > 0) return n;
    c = XQcaseCmp(key, collectionKeyAt(0), static_cast<int>(kKeySlot));
    if (c == 0) {
        *found = true;
        return 0;
    }
    if (c < 0) return 0;
    int32_t lo = 0, hi = n - 1;  // key(lo) < key < key(hi)
    while (hi - lo > 1) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        c = XQcaseCmp(key, collectionKeyAt(mid), static_cast<int>(kKeySlot));
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) hi = mid;
        else lo = mid;
    }
    return hi;
}

void IndexData::loadCollectionKey(const char* key, int32_t recordKey) {
    char slot[kKeySlot];
    slotFromKey(key, slot);
    keyStorage_.addElement(slot);
    uintptr_t e = single(recordKey);
    valueList_.addElement(&e);
}

void IndexData::loadCollectionKey(const char* key, Ref<IndexList> list) {
    char slot[kKeySlot];
    slotFromKey(key, slot);
    keyStorage_.addElement(slot);
    uintptr_t e = reinterpret_cast<uintptr_t>(list.detach());
    valueList_.addElement(&e);
}

bool IndexData::addRecordLocation(int32_t recordKey, const char* key) {
    char terminated[kKeySlot + 1];
    slotFromKey(key, terminated);
    terminated[kKeySlot] = '\0';
    bool found = false;
    int32_t p = collectionPosition(terminated, &found);
    if (!found) {
        uintptr_t e = single(recordKey);
        keyStorage_.insertElement(terminated, static_cast<uint32_t>(p));
        valueList_.insertElement(&e, static_cast<uint32_t>(p));
        return true;
    }
    uintptr_t e = entry(p);
    if (isSingle(e)) {
        Ref<IndexList> list = make<IndexList>();
        list->addLocationValue(singleKey(e));
        list->addLocationValue(recordKey);
        setEntry(p, reinterpret_cast<uintptr_t>(list.detach()));
    } else {
        listOf(e)->addLocationValue(recordKey);
    }
    return true;
}

bool IndexData::removeRecordLocation(int32_t recordKey, const char* key) {
    char terminated[kKeySlot + 1];
    slotFromKey(key, terminated);
    terminated[kKeySlot] = '\0';
    bool found = false;
    int32_t p = collectionPosition(terminated, &found);
    if (!found) return false;
    uintptr_t e = entry(p);
    if (isSingle(e)) {
        if (singleKey(e) == recordKey) {
            keyStorage_.removeElementAt(static_cast<uint32_t>(p));
            valueList_.removeElementAt(static_cast<uint32_t>(p));
        }
        return true;
    }
    IndexList* list = listOf(e);
    if (!list->removeLocationValue(recordKey)) return false;
    if (list->count() == 1) {
        setEntry(p, single(list->locationValueAt(0)));
        list->release();
    }
    return true;
}

XQList* IndexData::fill(XQList* list, const char* pattern, bool ifAbsent) const {
    if (!list || !pattern) return nullptr;
    char prefix[kKeySlot + 1];
    bool wildcard = cutPattern(pattern, prefix);
    bool found = false;
    int32_t p = collectionPosition(prefix, &found);
    auto addEntry = [&](int32_t i) {
        for (int32_t j = 0, n = entryCount(i); j < n; ++j) {
            if (ifAbsent) list->addLocationIfAbsent(entryAt(i, j));
            else list->addLocation(entryAt(i, j));
        }
    };
    if (!wildcard) {
        if (!found) return nullptr;
        addEntry(p);
        return list;
    }
    char like[kKeySlot + 2];
    std::snprintf(like, sizeof like, "%s*", prefix);
    char key[kKeySlot + 1];
    for (int32_t i = p; i < count(); ++i) {
        keyFromSlot(collectionKeyAt(i), key);
        if (XQlikecmp(key, like) != 0) break;
        addEntry(i);
    }
    return list->count() > 0 ? list : nullptr;
}

XQList* IndexData::fillList(XQList* list, const char* pattern) const { return fill(list, pattern, false); }
XQList* IndexData::fillListIfAbsent(XQList* list, const char* pattern) const { return fill(list, pattern, true); }

void IndexData::printList() const {
    char key[kKeySlot + 1];
    for (int32_t i = 0; i < count(); ++i) {
        keyFromSlot(collectionKeyAt(i), key);
        std::printf("%d:%s\n", i, key);
    }
}

} // namespace qv
