// What the engine-level benchmarks share: a temporary installation with one
// database "bench" in normal operation, removed when the program ends, the
// padded row text of their tables, their stored tables and a client that
// takes every result chunk.
#pragma once

#include "core/ClientConn.h"
#include "core/QVList.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace qvbench {

// The installation directory, made on the first call (QV_ROOT points at it
// from then on); tag names the benchmark in the directory's name.
inline const std::string& installation(const char* tag) {
    static const std::string dir = [tag] {
        std::string d = std::filesystem::temp_directory_path().string() + "/qv-bench-" + tag + "-" +
                        std::to_string(::getpid());
        std::filesystem::create_directories(d + "/logs");
        std::filesystem::create_directories(d + "/Databases/bench.db/index");
        std::filesystem::create_directories(d + "/work/bench");
        ::setenv("QV_ROOT", d.c_str(), 1);
        qv::ServerObject::setDatabaseName("bench");
        qv::ServerObject::setNormalOperation(true);
        qv::IndexControl::forceRebuild(true);
        return d;
    }();
    static const bool removed = [] {
        std::atexit([] { std::filesystem::remove_all(dir); });
        return true;
    }();
    (void)removed;
    return dir;
}

// Row i's 40-character text.
inline std::string rowText(int64_t i) {
    std::string text = "row " + std::to_string(i) + " of the benchmark table";
    text.resize(40, '.');
    return text;
}

// A column of a benchmark table: texts hold 40 characters, the others 4 bytes.
struct Column {
    const char* name;
    char type;
    int32_t indexType = 0;
};

// A stored table of those columns in the server's table list; the default
// buffer keeps every page of the benchmarks' 100,000 rows (as SQLite's
// in-memory database holds all).
inline qv::Ref<qv::staticTable> listedTable(const char* name, std::initializer_list<Column> cols,
                                            int32_t bufferPages = 2000, int32_t listPages = 400) {
    qv::QVList columns;
    for (const Column& c : cols) {
        auto* f = new qv::FieldDescriptor;
        f->setFieldName(c.name);
        f->setFieldType(c.type);
        f->setLength(c.type == 'C' ? 40 : 4);
        f->setIndexType(c.indexType);
        columns.addObject(f);
    }
    qv::Ref<qv::staticTable> t = qv::make<qv::staticTable>();
    t->initWithName(name);
    t->createTableFromList(columns);
    t->createIndexes();
    t->setBufferLength(bufferPages);
    t->setListLength(listPages);
    columns.freeObjects();
    qv::ServerObject::lockTableList();
    qv::ServerObject::tableList()->addObject(t.get());
    t->retain();
    qv::ServerObject::unlockTableList();
    return t;
}

// Starts a row of t: a fresh row id and empty _lock and _owner; the columns
// from 6 on are the caller's.
inline void startRow(qv::ValueRow& row, qv::staticTable& t) {
    row.setLongLong(0, t.uniqueRowIDForColumn(0));
    row.setText(1, "");
    row.setText(2, "");
}

// The "admin" client connection the benchmarks' statements run for.
inline qv::Ref<qv::ClientConn> adminConnection() {
    qv::Ref<qv::ClientConn> conn = qv::make<qv::ClientConn>();
    conn->setLogin("admin");
    conn->setGroup("admin");
    return conn;
}

// The client of a benchmark's queries: counts the bytes of every chunk and
// asks for more.
class Client final : public qv::ResultChannel {
public:
    void sendHeader(const qv::Dictionary&) override {}
    std::optional<qv::Dictionary> sendChunk(const void*, size_t length) override {
        bytes += length;
        qv::Dictionary more;
        more["action"] = "more";
        return more;
    }
    size_t bytes = 0;
};

} // namespace qvbench
