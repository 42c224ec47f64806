#include "core/QVList.h"

namespace qv {

QVList::QVList() : QVStorage(1, sizeof(QVObject*), "@") {}

QVList::QVList(uint32_t count) : QVStorage(count, sizeof(QVObject*), "@") {}

int32_t QVList::indexOf(const QVObject* object) const noexcept {
    for (uint32_t i = 0; i < count(); ++i) {
        if (objectAt(i) == object) return static_cast<int32_t>(i);
    }
    return -1;
}

QVObject* QVList::removeObjectAt(uint32_t index) {
    QVObject* object = objectAt(index);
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

void QVList::freeObjects() {
    for (uint32_t i = 0; i < count(); ++i) {
        if (QVObject* object = objectAt(i)) object->release();
    }
    empty();
}

} // namespace qv
