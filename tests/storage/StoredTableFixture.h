// Stored tables for the record, index and table tests: made with new files
// in the test installation, columns given as (name, type, length), and rows
// written through the storage engine's own value list.
#pragma once

#include "StorageFixture.h"
#include "support/ListedTable.h"
#include "core/ClientConn.h"
#include "storage/FieldDescriptor.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace qvtest {

inline std::string indexDir() {
    std::string dir = storageRoot() + "/Databases/store.db/index";
    std::filesystem::create_directories(dir);
    return dir;
}

// A stored table in the server's table list, its indexes made, its files in
// the test installation.
inline qv::Ref<qv::staticTable> makeTable(const char* name, std::initializer_list<ColumnDefinition> columns) {
    storageRoot();
    indexDir();
    return makeListedTable(name, columns);
}

// The listed stored table of that name, or nullptr.
inline qv::staticTable* listedNamed(const char* name) {
    qv::QVList* list = qv::ServerObject::tableList();
    for (uint32_t i = 0; i < list->count(); ++i) {
        auto* t = dynamic_cast<qv::staticTable*>(list->objectAt(i));
        if (t && std::strcmp(t->getTableName(), name) == 0) return t;
    }
    return nullptr;
}

inline void dropFromTableList(qv::staticTable* t) {
    qv::ServerObject::lockTableList();
    if (qv::ServerObject::tableList()->removeListObject(t)) t->release();
    qv::ServerObject::unlockTableList();
}

// A row with a fresh row id, empty _lock and _owner, and the given texts for
// the columns from 6 on.
inline qv::Ref<qv::ValueRow> rowOf(qv::staticTable& t, std::initializer_list<const char*> texts) {
    qv::Ref<qv::ValueRow> row = qv::make<qv::ValueRow>();
    row->setLongLong(0, t.uniqueRowIDForColumn(0));
    row->setText(1, "");
    row->setText(2, "");
    int32_t column = qv::Table::kHiddenColumns;
    for (const char* text : texts) {
        if (text) row->setField(column, t.getType(column), text);
        ++column;
    }
    return row;
}

// Inserts and answers the new record key, -1 when refused.
inline int32_t insertRow(qv::staticTable& t, std::initializer_list<const char*> texts) {
    qv::Ref<qv::ValueRow> row = rowOf(t, texts);
    qv::staticRecord* rec = t.addRecord(row.get());
    return rec ? rec->keyNumber() : -1;
}

inline std::string textOf(qv::staticTable& t, int32_t key, int32_t column) {
    qv::staticRecord* rec = t.getElementList()->findRecord(key);
    if (!rec) return "<none>";
    std::string s(reinterpret_cast<const char*>(rec->getField(column)));
    rec->unlock();
    return s;
}

inline int32_t intOf(qv::staticTable& t, int32_t key, int32_t column) {
    qv::staticRecord* rec = t.getElementList()->findRecord(key);
    if (!rec) return -99;
    int32_t v = qv::getLE32s(rec->getField(column));
    rec->unlock();
    return v;
}

} // namespace qvtest
