// The distribution journal of a distributed server: a text file of every row
// change, kept for export ("<root>/Export/<db>.export"; nothing in the system
// reads it). Format: docs/formats/export-journal.md.
//
// The start-up opens it (emptied) when the database is distributed; from then
// on the change hooks of the tables (storage/TableHooks.cpp) append one
// record per inserted, updated or deleted row, but only while the server is
// in normal operation (never during start-up or the replay of the command
// log). Each record is built whole, then written with one write under
// distributedLock; a write that fails part way is cut back off the file, so
// the journal never holds part of a record. A value can never end its record
// early: texts are quoted with their quotes, backslashes and line breaks
// escaped.
//
// Locks: distributedLock is held for one record's write only and nothing is
// taken inside it (docs/DESIGN.md: the last in the server's order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include "core/Numbers.h"

namespace qv {

class Table;
class ValueList;
class staticRecord;

class XQDistribute {
public:
    // Opens the journal at path, emptying it (owner only), closing one that
    // was open. true, and isDistributed, when it opened; false (and the
    // journal off) otherwise, also for nullptr.
    static bool setFileName(const char* path);
    static bool isDistributed();

    // The records of the change hooks, written only in normal operation.
    // The record is locked or at least bound; values is the statement's
    // value list (its given columns other than column 0 are written, in
    // column order). An update record is written only when values gives a
    // column.
    static void insertUsing(ValueList* values, staticRecord* record, Table* table);
    static void updateUsing(ValueList* values, staticRecord* record, Table* table);
    static void deleteUsingRecord(staticRecord* record, Table* table);

    // The record's "_rowid" as decimal text into out (kLongLongTextSize
    // bytes); false when the record has none (no column 0, or NULL).
    static bool rowIdText(staticRecord* record, Table* table, char (&out)[kLongLongTextSize]);
    // The value line (without its newline) of a value in its stored form
    // for the column type code.
    static std::string storeValue(const unsigned char* value, char type);
    // A text quoted: "'" + the text with "'" as "\'", "\" as "\\" and a line
    // break as "\n" + "'"; "NULL" for nullptr or the NULL text.
    static std::string fixString(const char* text);
    // The money text of the display settings, or "NULL" for the NULL value.
    static std::string fixMoney(int64_t hundredths);

    // The writer's two further records, which the server itself never
    // writes: a blob's bytes in hexadecimal ("OBJECT") and a blob's removal
    // ("DELOBJECT").
    static void storeBlob(const void* bytes, const char* name, size_t length, const char* identifier);
    static void removeBlob(const char* key);
};

} // namespace qv
