// The index file and index-log readers of both index kinds. The first byte
// picks what the rest is: the index file of the ordinary index (price), the
// index file of the unique index (name), or index-log lines replayed onto
// freshly built indexes of both. Whatever they read, a later lookup works.
#include "core/ServerObject.h"
#include "fuzz/FuzzSupport.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"
#include "storage/Table.h"
#include "storage/ValueRow.h"
#include "storage/XQList.h"

#include <string>

namespace {

struct Column {
    const char* name;
    char type;
    int32_t length;
    int32_t indexType;
};

// The table "orders" (price F, ordinary index; name C 30, unique index) with
// a few rows, in the server's table list.
qv::staticTable* orders() {
    static qv::staticTable* table = [] {
        qvfuzz::root();
        qv::ServerObject::setNormalOperation(false);
        qv::QVList list;
        for (const Column& c : {Column{"price", 'F', 8, 2}, Column{"name", 'C', 30, 1}}) {
            auto* f = new qv::FieldDescriptor;
            f->setFieldName(c.name);
            f->setFieldType(c.type);
            f->setLength(c.length);
            f->setIndexType(c.indexType);
            list.addObject(f);
        }
        auto* t = new qv::staticTable;
        if (!t->initWithName("orders")) __builtin_trap();
        t->createTableFromList(list);
        t->createIndexes();
        list.freeObjects();
        const char* rows[][2] = {{"1.5", "n0"}, {"1.5", "n1"}, {"2", "n2"}, {"\n", "n3"}};
        for (const auto& r : rows) {
            qv::Ref<qv::ValueRow> row = qv::make<qv::ValueRow>();
            row->setLongLong(0, t->uniqueRowIDForColumn(0));
            row->setText(1, "");
            row->setText(2, "");
            row->setField(qv::Table::kHiddenColumns, 'F', r[0]);
            row->setField(qv::Table::kHiddenColumns + 1, 'C', r[1]);
            t->addRecord(row.get());
        }
        qv::ServerObject::lockTableList();
        qv::ServerObject::tableList()->addObject(t);  // the process keeps it
        qv::ServerObject::unlockTableList();
        return t;
    }();
    return table;
}

// A fresh index of the column, made as the start-up makes it: from its file
// when that reads back exactly, else from the rows.
qv::Ref<qv::FieldIndex> reload(int32_t column) {
    qv::FieldDescriptor* f = orders()->getFieldObject(column);
    qv::Ref<qv::FieldIndex> index = qv::FieldIndex::make(f->indexType() == 1);
    index->setFieldObject(f);
    index->setFieldType(f->fieldType());
    index->createIndex();
    return index;
}

void lookUp(qv::FieldIndex* index) {
    qv::XQList found;
    index->findString("5DC", &found);
    found.empty();
    index->findString("n1", &found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    orders();
    const std::string_view bytes = qvfuzz::bytesOf(data + 1, size - 1);
    const int32_t price = qv::Table::kHiddenColumns, name = qv::Table::kHiddenColumns + 1;
    switch (data[0] % 3) {
    case 0:
        qvfuzz::writeFile(qvfuzz::indexDirectory() + "/orders.price.index", bytes);
        lookUp(reload(price).get());
        break;
    case 1:
        qvfuzz::writeFile(qvfuzz::indexDirectory() + "/orders.name.index", bytes);
        lookUp(reload(name).get());
        break;
    default: {
        qvfuzz::clearFiles();
        qv::Ref<qv::FieldIndex> indexes[2] = {reload(price), reload(name)};
        FILE* log = qvfuzz::streamOf(bytes);
        std::string line;
        while (qv::IndexControl::readLogLine(log, line)) {
            for (int i = 0; i < 2; ++i) {
                const std::string prefix = i == 0 ? "price:orders:" : "name:orders:";
                if (line.rfind(prefix, 0) != 0) continue;
                std::string rest = line.substr(prefix.size());
                indexes[i]->loadCommandFromLog(rest.data());
            }
        }
        std::fclose(log);
        for (auto& index : indexes) lookUp(index.get());
    }
    }
    return 0;
}
