/*
 * Treats the inherited element array as a list of object pointers, passing the address of a
 * pointer so that the pointer itself is copied into the slot. Searches compare addresses, not
 * contents. References stay untouched except in freeObjects.
 */
#include "core/QVList.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace qv {

QVList::QVList() : QVStorage(1, sizeof(QVObject*), "@") {}

QVList::QVList(uint32_t count) : QVStorage(count, sizeof(QVObject*), "@") {}

void QVList::addObjects(QVObject* const* objects, uint32_t n) {
    if (n == 0) return;
    const uint32_t at = count();
    // Tested by subtraction, because at + n could wrap around and pass for a small count.
    if (n > std::numeric_limits<uint32_t>::max() - at) throw std::bad_alloc();
    const uint32_t need = at + n;
    if (need > capacity()) {
        // With capacity 1, count 1 and five new objects, doubling gives 3 but 6 are needed, so 6
        // slots are reserved.
        const uint64_t grown = 2 * static_cast<uint64_t>(capacity()) + 1;
        setAvailableCapacity(static_cast<uint32_t>(std::min<uint64_t>(
            std::max<uint64_t>(grown, need), std::numeric_limits<uint32_t>::max())));
    }
    // The count goes up first because elementAt answers null for a slot at or past the count.
    setCount(need);
    std::memcpy(elementAt(at), objects, static_cast<size_t>(n) * sizeof(QVObject*));
}

int32_t QVList::indexOf(const QVObject* object) const noexcept {
    for (uint32_t i = 0; i < count(); ++i) {
        if (objectAt(i) == object) return static_cast<int32_t>(i);
    }
    return -1;
}

QVObject* QVList::removeObjectAt(uint32_t index) {
    QVObject* object = objectAt(index);
    // A slot holding null looks the same as an index past the end, so it stays in place.
    if (object) removeElementAt(index);
    return object;
}

QVObject* QVList::removeLastObject() {
    if (count() == 0) return nullptr;
    QVObject* object = objectAt(count() - 1);
    setCount(count() - 1);
    return object;
}

QVObject* QVList::removeListObject(QVObject* object) {
    int32_t at = indexOf(object);
    if (at >= 0) removeElementAt(static_cast<uint32_t>(at));
    return object;
}

bool QVList::replaceObject(const QVObject* oldObject, QVObject* newObject) {
    int32_t at = indexOf(oldObject);
    if (at < 0) return false;
    replaceElementAt(static_cast<uint32_t>(at), &newObject);
    return true;
}

bool QVList::replaceObjectAt(uint32_t index, QVObject* object) {
    replaceElementAt(index, &object);
    return true;
}

// An object listed twice is released twice, so the list must hold one reference for each slot.
void QVList::freeObjects() {
    for (uint32_t i = 0; i < count(); ++i) {
        if (QVObject* object = objectAt(i)) object->release();
    }
    empty();
}

} // namespace qv
