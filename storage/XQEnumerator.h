// Cursors over the records of one table, each holding at most one record
// locked: the one answered last, unlocked at the next call and when the
// cursor goes.
//
// XQEnumerator walks a whole table in record-key order; XQListEnumerator
// walks a list of record keys. startEnumerationFor picks the one that fits
// the record source. A cursor belongs to one statement on one thread.
#pragma once

#include "core/QVObject.h"

#include <cstdint>

namespace qv {

class StaticList;
class XQList;
class staticRecord;

class XQEnumerator : public QVObject {
public:
    // A list cursor for an XQList, a table cursor for a StaticList; nullptr
    // for anything else. The caller holds the one reference.
    static Ref<XQEnumerator> startEnumerationFor(QVObject* source);
    static Ref<XQEnumerator> startEnumerationFor(StaticList* source);
    static Ref<XQEnumerator> startEnumerationFor(XQList* source);

    XQEnumerator() = default;
    ~XQEnumerator() override;
    XQEnumerator(const XQEnumerator&) = delete;
    XQEnumerator& operator=(const XQEnumerator&) = delete;

    void setStaticList(StaticList* list) noexcept { staticList_ = list; }
    // The number of records the walk will answer at most: the table's
    // record count.
    virtual int32_t count();
    // The next record, locked; nullptr at the end. The record answered
    // before is unlocked first and must not be used any more.
    virtual staticRecord* nextObject();

protected:
    void unlockCurrent();

    staticRecord* currentPointer_ = nullptr;
    int32_t currentLocation_ = -1;

private:
    uint32_t currentCount_ = 0;
    StaticList* staticList_ = nullptr;
};

// The list cursor. Its current record carries two locks (the list's and its
// own); the next call releases both.
class XQListEnumerator : public XQEnumerator {
public:
    XQListEnumerator() = default;

    void setStaticList(XQList* list) noexcept { list_ = list; }
    // The list's count.
    int32_t count() override;
    // The record of the next position, locked; nullptr at the end of the
    // list or at the first key whose record is gone.
    staticRecord* nextObject() override;

private:
    XQList* list_ = nullptr;
};

} // namespace qv
