// Stored tables made straight through the storage engine for the server's
// file tests: columns given as (name, type, length), rows as texts of the
// columns after the six hidden ones.
#pragma once

#include "core/QVList.h"
#include "core/ServerObject.h"
#include "storage/FieldDescriptor.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"
#include "support/ListedTable.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qvtest {

// A new stored table in the server's table list (which holds its reference).
inline qv::staticTable* makeStoredTable(const char* name, std::initializer_list<ColumnDefinition> cols) {
    return makeListedTable(name, cols).get();
}

// Empties the table list, releasing its tables.
inline void clearTableList() {
    qv::ServerObject::lockTableList();
    qv::QVList* list = qv::ServerObject::tableList();
    while (list->count() > 0) {
        if (qv::QVObject* t = list->removeLastObject()) t->release();
    }
    qv::ServerObject::unlockTableList();
}

// Adds a row with a new row id; texts in the columns' text form ("\n" is
// NULL).
inline void insertTexts(qv::staticTable* t, const std::vector<std::string>& texts) {
    qv::Ref<qv::ValueRow> row = qv::make<qv::ValueRow>();
    row->setLongLong(0, t->uniqueRowIDForColumn(0));
    row->setText(1, "");
    row->setText(2, "");
    int32_t n = qv::Table::kHiddenColumns;
    for (const std::string& s : texts) row->setField(n, t->getType(n), s.c_str()), ++n;
    ASSERT_NE(t->addRecord(row.get()), nullptr);
}

} // namespace qvtest
