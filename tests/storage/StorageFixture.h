// Shared set-up of the storage tests: an installation directory with a
// database and its message log, a table with its pager and record list, and
// the few record operations the tests need to put rows on pages.
#pragma once

#include "core/Bytes.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/DataPage.h"
#include "storage/Pager.h"
#include "storage/Record.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/Table.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

// One installation for the whole test process (the installation path is
// fixed at its first use), with the database "store" and its logs directory.
inline const std::string& storageRoot() {
    static TempDir dir;
    static const std::string root = [] {
        ::setenv("QV_ROOT", dir.path().c_str(), 1);
        std::filesystem::create_directories(dir.path() + "/logs");
        std::filesystem::create_directories(dir.path() + "/Databases/store.db");
        std::filesystem::create_directories(dir.path() + "/work/store");
        qv::ServerObject::setDatabaseName("store");
        return std::string(qv::QV_databasePath());
    }();
    return root;
}

inline std::string workFile(const std::string& name) { return storageRoot() + "/work/store/" + name; }

// Everything the message log holds so far.
inline std::string messageLog() { return readFile(storageRoot() + "/logs/store.xqlog"); }

// A table with a pager on data_<n>.dta and a record list on list_<n>.lst.
struct StoredTable {
    qv::Table table;
    qv::Ref<qv::Pager> pager;
    qv::Ref<qv::StaticList> list;

    explicit StoredTable(const std::string& name, int fileNumber = 1) {
        storageRoot();
        table.setTableName(name.c_str());
        pager = qv::make<qv::Pager>(&table);
        EXPECT_TRUE(pager->openReadFile(dataPath(fileNumber).c_str()));
        list = qv::make<qv::StaticList>();
        EXPECT_TRUE(list->openReadFile(listPath(fileNumber).c_str()));
        list->setDataPager(pager.get());
    }
    ~StoredTable() {
        // The list goes before the pager that owns its record objects.
        list.reset();
        pager.reset();
    }
    static std::string dataPath(int n) { return workFile("data_" + std::to_string(n) + ".dta"); }
    static std::string listPath(int n) { return workFile("list_" + std::to_string(n) + ".lst"); }
};

// A stored record of one column whose value area is `valueBytes` long
// (rounded up to 4): header 8 bytes (H = 2 x 1 + 4 rounded up), then the
// value area: the 32-bit stamp, then bytes that follow from stamp and index.
inline int32_t testRecordSize(int32_t valueBytes) { return 8 + ((valueBytes + 3) & ~3); }

inline unsigned char patternByte(int32_t stamp, int32_t i) { return static_cast<unsigned char>(stamp * 31 + i * 7); }

inline void writeTestRecord(unsigned char* bytes, int32_t totalSize, int32_t stamp) {
    int32_t s = totalSize - 8;
    qv::putRecordWord(bytes, 8);
    qv::putRecordWord(bytes + 2, static_cast<uint16_t>(s));
    qv::putRecordWord(bytes + 4, 0);
    qv::putRecordWord(bytes + 6, 0);
    qv::putLE32s(bytes + 8, stamp);
    for (int32_t i = 4; i < s; ++i) bytes[8 + i] = patternByte(stamp, i);
}

// Whether a locked record holds what writeTestRecord wrote for stamp.
inline bool holdsTestRecord(qv::staticRecord* rec, int32_t stamp) {
    const unsigned char* value = rec->getField(0);
    if (!value || rec->getSize() < 4 || qv::getLE32s(value) != stamp) return false;
    for (int32_t i = 4; i < rec->getSize(); ++i) {
        if (value[i] != patternByte(stamp, i)) return false;
    }
    return true;
}

// What an insert does to the page buffer and the record list: place the
// record, give it a key, write its bytes stamped with the key (or with
// stamp, when it is not -1). Answers the key, -1 when nothing was placed.
inline int32_t insertRecord(StoredTable& t, int32_t totalSize, int32_t stamp = -1) {
    qv::staticRecord* rec = t.pager->getFreeStaticRecord();
    rec->setOwner(t.list.get());
    rec->setKeyNumber(-1);
    if (!t.pager->allocateRecord(rec, totalSize)) {
        t.pager->freeStaticRecord(rec);
        return -1;
    }
    EXPECT_TRUE(rec->lock());
    t.list->addObject(rec);
    writeTestRecord(rec->data(), totalSize, stamp == -1 ? rec->keyNumber() : stamp);
    rec->takeLayout();
    rec->dataPage()->setDirty();
    int32_t key = rec->keyNumber();
    rec->unlock();
    return key;
}

// What a delete does: locks go, the slot goes, the key goes back.
inline bool deleteRecord(StoredTable& t, int32_t key) {
    qv::staticRecord* rec = t.list->findRecord(key);
    if (!rec) return false;
    while (rec->isLocked()) rec->unlock();
    qv::DataPage* page = rec->dataPage();
    page->removeRecord(rec);
    page->deleteRecord(rec->recordNumber());
    t.list->removeListObject(rec);
    rec->disconnect(nullptr);
    return true;
}

// Rewrites a record at a new size, moving it when needed.
inline bool resizeRecord(StoredTable& t, int32_t key, int32_t totalSize) {
    qv::staticRecord* rec = t.list->findRecord(key);
    if (!rec) return false;
    bool ok = t.pager->reallocateRecord(rec, totalSize);
    if (ok) {
        writeTestRecord(rec->data(), totalSize, key);
        rec->takeLayout();
        rec->dataPage()->setDirty();
    }
    rec->unlock();
    return ok;
}

// The whole file as bytes.
inline std::vector<unsigned char> fileBytes(const std::string& path) {
    std::string text = readFile(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

} // namespace qvtest
