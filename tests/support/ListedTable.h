// A stored table made straight through the storage engine and entered in the
// server's table list (which holds a reference to it): the column
// definitions the storage, server and other test programs give their tables.
#pragma once

#include "core/QVList.h"
#include "core/ServerObject.h"
#include "storage/FieldDescriptor.h"
#include "storage/StaticTable.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace qvtest {

struct ColumnDefinition {
    const char* name;
    char type;
    int32_t length = 0;
    int32_t indexType = 0;
    char notNull = 0;
    const char* defaultValue = nullptr;
    char generate = 0;
};

// A new table with its indexes made, listed in the server's table list.
inline qv::Ref<qv::staticTable> makeListedTable(const char* name, std::initializer_list<ColumnDefinition> columns) {
    qv::QVList list;
    for (const ColumnDefinition& c : columns) {
        auto* f = new qv::FieldDescriptor;
        f->setFieldName(c.name);
        f->setFieldType(c.type);
        f->setLength(c.length);
        f->setIndexType(c.indexType);
        f->setNotNull(c.notNull);
        f->setDefaultValue(c.defaultValue);
        f->setGenerateValues(c.generate);
        list.addObject(f);
    }
    qv::Ref<qv::staticTable> t = qv::make<qv::staticTable>();
    EXPECT_TRUE(t->initWithName(name));
    t->createTableFromList(list);
    t->createIndexes();
    list.freeObjects();
    qv::ServerObject::lockTableList();
    qv::ServerObject::tableList()->addObject(t.get());
    t->retain();  // the list's reference
    qv::ServerObject::unlockTableList();
    return t;
}

} // namespace qvtest
