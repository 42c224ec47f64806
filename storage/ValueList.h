// What the record code reads of the new values of a row: the value list that
// INSERT, UPDATE, a table rebuild and the dump reload hand to the storage
// engine. The SQL side implements it (a search object without search root);
// ValueRow.h is the storage engine's own plain implementation.
//
// Values are in their stored binary form (docs/formats/stored-record.md):
// a C text with its terminating zero for C, D, O, T; a little-endian int32
// for I, L; int64 for M, Q; a double for F, !. A NULL value is its type's
// NULL sentinel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

class ClientConn;
class Table;
class record;

class ValueList {
public:
    virtual ~ValueList() = default;

    // The new value of the column, or nullptr when the column is not given.
    // Valid until the list changes.
    virtual const unsigned char* getAdjField(int32_t column) = 0;
    // Appends an entry for column with the value given as text in the
    // column's text form ("\n" is NULL), converted to the stored form.
    virtual void setField(int32_t column, char type, const char* text) = 0;
    // Replaces (or appends) the column's value by a 64-bit integer.
    virtual void setAdjFieldToLongLong(int32_t column, int64_t value) = 0;
    // Cuts a given text value to at most length characters.
    virtual void cutAdjField(int32_t column, size_t length) = 0;

    virtual void setTableHook(Table* table) = 0;
    virtual Table* getTableHook() = 0;
    // The statement's time stamp; 0 leaves "_timestamp" as given.
    virtual int64_t timeStamp() = 0;
    // Computes the values that are expressions of the old row (UPDATE);
    // false when they cannot be computed (the statement has said why).
    virtual bool evaluateUpdateFormulasUsing(record* row) = 0;
    // Who gets the statement's error messages; may be nullptr.
    virtual ClientConn* clientConnection() = 0;
};

// The joined rows an UPDATE changes, as far as the unique check needs them.
class UpdatedRows {
public:
    virtual ~UpdatedRows() = default;
    virtual int32_t count() const = 0;
    // The record key of this table's row in the first joined row.
    virtual int32_t firstRecordLocation() const = 0;
};

} // namespace qv
