// A list of object pointers that does not own what it holds.
//
// Adding takes no reference and removing gives none back; destroying the list
// frees only its block. freeObjects() is the one operation that releases the
// objects: owners of their contents call it before they let the list go.
#pragma once

#include "core/QVStorage.h"

namespace qv {

class QVList : public QVStorage {
public:
    QVList();
    explicit QVList(uint32_t count);

    QVObject* objectAt(uint32_t index) const noexcept {
        void* slot = elementAt(index);
        return slot ? *static_cast<QVObject**>(slot) : nullptr;
    }
    // First position holding this very object, -1 when absent.
    int32_t indexOf(const QVObject* object) const noexcept;

    void addObject(QVObject* object) { addElement(&object); }
    // Appends n objects in their order with one check of the room (the block
    // grows as addObject would grow it, at least to the new count).
    void addObjects(QVObject* const* objects, uint32_t n);
    void insertObject(QVObject* object, uint32_t index) { insertElement(&object, index); }

    // Takes the object at index out (not released); nil and no change when
    // the slot is empty or past the end.
    QVObject* removeObjectAt(uint32_t index);
    // The last object, taken out (not released); nil when empty.
    QVObject* removeLastObject();
    // Takes the first slot holding object out, if any; answers object.
    QVObject* removeListObject(QVObject* object);

    // Writes newObject into the slot of oldObject; NO when oldObject is absent.
    bool replaceObject(const QVObject* oldObject, QVObject* newObject);
    // Writes object into an existing slot (nothing past the end); always YES.
    bool replaceObjectAt(uint32_t index, QVObject* object);

    // Releases every object from position 0 on, then empties the list.
    void freeObjects();

    // Calls selector with argument on every object, in position order. Objects
    // of another class than T are skipped.
    template <class T, class Arg>
    void makeObjectsPerform(void (T::*selector)(Arg), Arg argument) const {
        for (uint32_t i = 0; i < count(); ++i) {
            if (auto* target = dynamic_cast<T*>(objectAt(i))) (target->*selector)(argument);
        }
    }
};

} // namespace qv
