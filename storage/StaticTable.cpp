#include "storage/StaticTable.h"

#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/Numbers.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/BackgroundRelease.h"
#include "storage/DataPage.h"
#include "storage/IndexControl.h"
#include "storage/InventoryLines.h"
#include "storage/RowImage.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/TableCursor.h"
#include "storage/ValueList.h"
#include "storage/ValueRow.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {
std::atomic<int32_t> tableFileCount{0};
std::atomic<staticTable::IntentWaiter> intentWaiter{nullptr};
constexpr int32_t kCutBelow = 256;
constexpr size_t kConvertBuffer = 256;
// Threads that make a rebuild's row images (with the copying thread placing
// them, the pager's bulk writer and one thread per index built meanwhile).
constexpr int32_t kImageBuilders = 3;
// How the copy of a rebuild takes an old column: left out (a dropped blob
// column's keys remembered), taken as it is, or converted.
enum class Take : uint8_t { Nothing, DroppedBlob, Bytes, Converted };
struct ColumnPlan {
    Take take;
    char from;       // the old column's type
    char to;         // the new column's type
    int32_t column;  // the old column
    int32_t at;      // the new column
};

// The stored images of the old rows, made on builder threads a block of
// record keys at a time and handed to the copying thread in key order,
// which places them. The old table is only read (its cursors run at once,
// as readers do, each a bulk cursor over its block's keys); only columns
// taken as they are or left out are handled here (a conversion runs on the
// copying thread alone).
class ImageBuilders {
public:
    struct Block {
        // The images, one after another: used bytes of capacity.
        std::unique_ptr<unsigned char[]> bytes;
        size_t used = 0;
        size_t capacity = 0;
        std::vector<int32_t> sizes;  // -1: a row too large to store
        std::vector<std::string> droppedBlobs;

        // Room for one more image after the used bytes (never zeroed: an
        // image writes every byte of its size).
        unsigned char* room() {
            size_t need = used + static_cast<size_t>(DataPage::kLargestRecord);
            if (need > capacity) {
                size_t grown = std::max(need, 2 * capacity);
                std::unique_ptr<unsigned char[]> more(new unsigned char[grown]);
                if (used > 0) std::memcpy(more.get(), bytes.get(), used);
                bytes = std::move(more);
                capacity = grown;
            }
            return bytes.get() + used;
        }
    };

    // sameColumns: the new rows have the old rows' columns, in their order
    // and types (a stored record already laid out as a new one is copied
    // as it is).
    ImageBuilders(StaticList* list, const std::vector<ColumnPlan>& plan, const RowImageLayout& layout,
                  int32_t columns, bool sameColumns, int32_t keysPerBlock, int32_t threads)
        : list_(list), plan_(plan), layout_(layout), columns_(columns), sameColumns_(sameColumns),
          perBlock_(keysPerBlock) {
        first_ = list->minKey();
        int32_t end = list->maxKey();
        blocks_ = end > first_ ? (end - first_ + perBlock_ - 1) / perBlock_ : 0;
        end_ = end;
        threads = std::max(1, std::min(threads, blocks_));
        // Each builder may have up to eight of its blocks made and waiting:
        // the copier takes blocks in key order, so one builder held up (a
        // busy machine) would otherwise soon hold up the others too.
        slots_.resize(static_cast<size_t>(8 * threads));
        for (int32_t w = 0; w < threads && blocks_ > 0; ++w)
            builders_.emplace_back([this, w, threads] { buildEvery(w, threads); });
    }
    ~ImageBuilders() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        turn_.notify_all();
        for (std::thread& t : builders_) t.join();
    }
    ImageBuilders(const ImageBuilders&) = delete;
    ImageBuilders& operator=(const ImageBuilders&) = delete;

    // Block b (0, 1, ... in key order), waiting until it is made; nullptr
    // after the last. It is the caller's until it asks for the next one.
    Block* next() {
        std::unique_lock lock(mutex_);
        if (taken_ >= 0) {
            slots_[slot(taken_)].state = Slot::Free;
            turn_.notify_all();
        }
        int32_t b = ++taken_;
        if (b >= blocks_) return nullptr;
        Slot& s = slots_[slot(b)];
        turn_.wait(lock, [&s, b] { return s.state == Slot::Made && s.block == b; });
        return &s.made;
    }

private:
    struct Slot {
        enum State : uint8_t { Free, Making, Made } state = Free;
        int32_t block = -1;
        Block made;
    };
    size_t slot(int32_t b) const { return static_cast<size_t>(b) % slots_.size(); }

    void buildEvery(int32_t w, int32_t threads) {
        std::vector<const unsigned char*> values(static_cast<size_t>(columns_), nullptr);
        for (int32_t b = w; b < blocks_; b += threads) {
            Slot* s = nullptr;
            {
                std::unique_lock lock(mutex_);
                Slot& mine = slots_[slot(b)];
                // The slot is free once block b - (slots) was placed.
                turn_.wait(lock, [this, &mine] { return stopping_ || mine.state == Slot::Free; });
                if (stopping_) return;
                mine.state = Slot::Making;
                mine.block = b;
                s = &mine;
            }
            Block& out = s->made;
            out.used = 0;
            out.sizes.clear();
            out.droppedBlobs.clear();
            int32_t from = first_ + b * perBlock_;
            int32_t to = std::min(end_, from + perBlock_);
            TableCursor rows(list_, TableCursor::KeyRange{from, to});
            while (const RowView* rec = rows.next()) {
                if (sameColumns_) {
                    int32_t size = layout_.copyStored(rec->storedBytes(), out.room());
                    if (size > 0) {
                        out.used += static_cast<size_t>(size);
                        out.sizes.push_back(size);
                        continue;
                    }
                }
                for (const ColumnPlan& c : plan_) {
                    const unsigned char* v = rec->getField(c.column);
                    if (c.take == Take::Bytes) {
                        values[static_cast<size_t>(c.at)] = v;
                    } else if (c.take == Take::DroppedBlob && v[0] && !isNullValue('O', v)) {
                        out.droppedBlobs.emplace_back(reinterpret_cast<const char*>(v));
                    }
                }
                int32_t size = layout_.build(values.data(), out.room());
                if (size > 0) out.used += static_cast<size_t>(size);
                out.sizes.push_back(size);
            }
            {
                std::lock_guard lock(mutex_);
                s->state = Slot::Made;
            }
            turn_.notify_all();
        }
    }

    StaticList* list_;
    const std::vector<ColumnPlan>& plan_;
    const RowImageLayout& layout_;
    int32_t columns_;
    bool sameColumns_;
    int32_t perBlock_;
    int32_t first_ = 0;
    int32_t end_ = 0;
    int32_t blocks_ = 0;
    int32_t taken_ = -1;  // the block the caller holds, under mutex_
    std::mutex mutex_;
    std::condition_variable turn_;
    std::vector<Slot> slots_;
    bool stopping_ = false;
    std::vector<std::thread> builders_;
};

} // namespace

std::mutex& RowLock::lockControl() {
    static std::mutex* m = new std::mutex;
    return *m;
}

staticTable::staticTable() = default;

staticTable::~staticTable() {
    if (recordLockHash_) {
        // A lock lives in its table and in its holder's list together: a
        // table that goes takes its locks out of their holders' lists.
        std::lock_guard guard(RowLock::lockControl());
        for (auto& [key, lock] : *recordLockHash_) lock->forgetTable();
        recordLockHash_.reset();
    }
    if (elementList_) {
        elementList_->saveChanges();
        elementList_.reset();  // before the pager that owns its record objects
    }
    pagerObject_.reset();
}

void staticTable::setFileCount(int32_t count) { tableFileCount.store(count); }
int32_t staticTable::fileCount() { return tableFileCount.load(); }

void staticTable::initWith() {
    Table::initWith();
    setNormalOperation(1);
}

std::string staticTable::workPath(const char* kind, int32_t n) const {
    return std::string(QV_databasePath()) + "/work/" + ServerObject::databaseName() + "/" + kind + "_" +
           std::to_string(n) + (std::strcmp(kind, "data") == 0 ? ".dta" : ".lst");
}

bool staticTable::initWithName(const char* name) {
    fileNumber_ = ++tableFileCount;
    setTableName(name);
    pagerObject_ = make<Pager>(this);
    bool ok = pagerObject_->openReadFile(workPath("data", fileNumber_).c_str());
    Ref<StaticList> list = make<StaticList>();
    ok = list->openReadFile(workPath("list", fileNumber_).c_str()) && ok;
    list->setDataPager(pagerObject_.get());
    elementList_ = list;
    initWith();
    return ok;
}

Ref<staticTable> staticTable::createFromInventory(FILE* stream) {
    Ref<staticTable> table = make<staticTable>();
    table->initWith();
    char name[kNameSize];
    if (!readWordLine(stream, name, sizeof name)) return nullptr;
    table->setTableName(name);
    table->pagerObject_ = Pager::createFromInventory(stream, table.get());
    if (!table->pagerObject_) return nullptr;
    int32_t columns = 0;
    if (!readIntLine(stream, &columns) || columns < 0 || columns > kMaxColumns) return nullptr;
    for (int32_t i = 0; i < columns; ++i) {
        Ref<FieldDescriptor> column = FieldDescriptor::createFromInventory(stream, table.get());
        if (!column) return nullptr;
        int32_t location = column->fieldLocation();
        table->appendColumn(column);
        table->getFieldObject(i)->setFieldLocation(location == i ? location : i);
    }
    table->elementList_ = StaticList::createFromInventory(stream, table->pagerObject_.get());
    if (!table->elementList_) return nullptr;
    // The file number is the one in the data file's name.
    const char* file = std::strrchr(table->pagerObject_->fileName(), '_');
    table->fileNumber_ = file ? static_cast<int32_t>(std::strtol(file + 1, nullptr, 10)) : 0;
    table->createIndexes();
    return table;
}

bool staticTable::saveInventoryToFile(FILE* stream) const {
    if (!stream || !pagerObject_ || !elementList_) return false;
    if (std::fprintf(stream, "%s\n", getTableName()) < 0) return false;
    if (!pagerObject_->saveInventoryToFile(stream)) return false;
    if (std::fprintf(stream, "%d\n", numFields()) < 0) return false;
    for (int32_t i = 0; i < numFields(); ++i) {
        if (!getFieldObject(i)->saveInventoryToFile(stream)) return false;
    }
    return elementList_->saveInventoryToFile(stream);
}

void staticTable::setBufferLength(int32_t pages) {
    if (pagerObject_) pagerObject_->setBufferLength(pages);
}

void staticTable::setListLength(int32_t pages) {
    if (elementList_) elementList_->setBufferLength(pages);
}

bool staticTable::checkValues(ValueList* list, bool forInsert, const UpdatedRows* updated, ClientConn* conn) {
    if (!list) return false;
    char text[200];
    for (int32_t i = 0; i < numFields(); ++i) {
        FieldDescriptor* column = getFieldObject(i);
        char type = column->fieldType();
        if (forInsert && column->defaultValue() && !list->getAdjField(i)) {
            list->setField(i, type, column->defaultValue());
        }
        const unsigned char* v = list->getAdjField(i);
        if (column->notNull() && ((v && isNullValue(type, v)) || (forInsert && !v && !column->generateValues()))) {
            std::snprintf(text, sizeof text, "Value can not be NULL for column '%s'", column->fieldName());
            ServerObject::messageNotify(text, "ERROR", conn);
            return false;
        }
        if (v && type == 'C' && column->length() < kCutBelow) {
            list->cutAdjField(i, static_cast<size_t>(column->length()));
            v = list->getAdjField(i);
        }
        auto* unique = dynamic_cast<UniqueFieldIndex*>(column->fieldIndex());
        // An omitted value of a new row is stored as NULL (unless the column
        // generates its values): its key is checked as a given NULL's.
        unsigned char nullValue[16] = {};
        if (!v && forInsert && !column->generateValues()) {
            writeNullValue(type, nullValue);
            v = nullValue;
        }
        if (v && column->indexType() == 1 && unique) {
            char key[FieldIndex::kKeySize];
            unique->getStringValueOf(v, key);
            int32_t holder = unique->valueForUniqueKey(key);
            bool mayHold = updated && updated->count() == 1 && holder == updated->firstRecordLocation();
            if (holder != -1 && !mayHold) {
                std::snprintf(text, sizeof text, "Value for column '%s' is not unique.", column->fieldName());
                ServerObject::messageNotify(text, "ERROR", conn);
                return false;
            }
        }
    }
    return true;
}

staticRecord* staticTable::addRecord(ValueList* list) {
    if (!list || !pagerObject_ || !elementList_) return nullptr;
    list->setTableHook(this);
    const unsigned char* id = list->getAdjField(0);
    if (!id) {
        list->setAdjFieldToLongLong(0, uniqueRowIDForColumn(0));
    } else if (isRowidUsed(getLE64s(id), nullptr)) {
        char decimal[kLongLongTextSize];
        char text[200];
        std::snprintf(text, sizeof text, "Tried to insert duplicate ID '%s' into '%s'.", lltoa(getLE64s(id), decimal),
                      getTableName());
        ServerObject::messageNotify(text, "WARNING", nullptr);
        list->setAdjFieldToLongLong(0, uniqueRowIDForColumn(0));
    }
    return pagerObject_->newRecordUsing(numFields(), list, elementList_.get());
}

int32_t staticTable::rebuildTable(staticTable* t) {
    QVList columns;
    for (int32_t i = 0; i < t->numFields(); ++i) {
        FieldDescriptor* old = t->getFieldObject(i);
        auto* copy = new FieldDescriptor;
        copy->setFieldName(old->fieldName());
        copy->setFieldType(old->fieldType());
        copy->setLength(old->length());
        copy->setNotNull(old->notNull());
        copy->setIndexType(old->indexType());
        copy->setGenerateValues(old->generateValues());
        copy->setDefaultValue(old->defaultValue());
        columns.addObject(copy);
    }
    IndexControl::setIndexesSavedSinceModify(false);
    Ref<staticTable> nt = make<staticTable>();
    bool made = nt->initWithName(t->getTableName());
    int32_t answer = 1;
    if (!made) {
        // The old files stay the table's; whatever of the new ones was made
        // goes.
        rebuildFailed(t, "its new files could not be made");
        nt->dropTable();
        answer = 0;
    } else {
        nt->createTableFromList(columns);
        if (t->replaceWith(nt.detach()) < 0) answer = 0;
    }
    FreeLock::lock();
    columns.freeObjects();
    FreeLock::unlock();
    return answer;
}

void staticTable::rebuildFailed(staticTable* t, const char* why) {
    char text[300];
    std::snprintf(text, sizeof text, "Rebuild of table '%s' failed: %s. The table is unchanged.", t->getTableName(),
                  why);
    ServerObject::logMessage(text);
}

void staticTable::setIntentWaiter(IntentWaiter waiter) { intentWaiter.store(waiter); }

int32_t staticTable::rebuildTable(staticTable* t, ClientConn* conn) {
    if (!t->modifySchemaCanWrite()) {
        IntentWaiter waiter = intentWaiter.load();
        ServerObject::releaseChangeSchema(conn);
        // The statement's connection waits for the intent in line, unless
        // that wait would never end (or there is no connection to wait).
        bool claimed = waiter ? (waiter(conn, t), true) : conn && conn->wantsToWriteLockFor(t);
        if (!claimed) {
            ServerObject::logMessage("rebuild refused: another connection holds the table's write intent");
            return 0;
        }
        ServerObject::wantsToChangeSchema(conn);
    }
    int32_t answer = rebuildTable(t);
    ServerObject::releaseChangeSchema(conn);
    return answer;
}

int32_t staticTable::replaceWith(staticTable* nt) {
    setNormalOperation(0);
    nt->setNormalOperation(0);
    QVList* tables = ServerObject::tableList();
    ServerObject::lockTableList();
    bool listed = tables->replaceObject(this, nt);
    ServerObject::unlockTableList();
    if (!listed) {
        nt->release();
        setNormalOperation(1);
        return 0;
    }
    // Old column to new column of the same name.
    std::vector<FieldDescriptor*> target(static_cast<size_t>(numFields()), nullptr);
    for (int32_t i = 0; i < numFields(); ++i) target[static_cast<size_t>(i)] = nt->getFieldObjectNamed(getFldName(i));

    // The new files buffer as many pages as the old ones did, so the copy
    // does not write pages out and read them back while it fills them.
    if (pagerObject_ && nt->pagerObject_) nt->pagerObject_->setBufferLength(pagerObject_->bufferLength());
    if (elementList_ && nt->elementList_) nt->elementList_->setBufferLength(elementList_->bufferLength());
    // Values of converted columns only; the others are read straight from
    // the old row's bytes.
    Ref<ValueRow> row = make<ValueRow>();
    // The old rows are read in place, page at a time (no record object per
    // row): nothing writes the old table while it is out of normal
    // operation.
    auto rows = std::make_unique<TableCursor>(elementList_.get(), TableCursor::KeyRange{0, INT32_MAX});
    char text[kConvertBuffer];
    int32_t expected = elementList_->count();
    int32_t copied = 0;
    bool allStored = true;
    // Blobs of dropped columns go only with the old table.
    std::vector<std::string> droppedBlobs;
    // The new table is out of normal operation and unknown to every
    // statement until the exclusive schema lock goes: its rows are laid
    // down in key order as stored images (the bytes, pages and entries the
    // ordinary insert would make, without a record object, index or hook
    // per row), and its indexes are built once, from every row.
    const int32_t columns = nt->numFields();
    const RowImageLayout layout(nt->fieldTypes(), columns);
    // What becomes of each old column, worked out once.
    std::vector<ColumnPlan> plan;
    bool converts = false;
    for (int32_t i = 0; i < numFields(); ++i) {
        char type = getType(i);
        FieldDescriptor* to = target[static_cast<size_t>(i)];
        ColumnPlan c{Take::Nothing, type, 0, i, -1};
        if (!to) {
            if (type == 'O') c.take = Take::DroppedBlob;
        } else if (valueWidth(type) != 0) {
            c.to = to->fieldType();
            c.at = to->fieldLocation();
            c.take = c.to == type ? Take::Bytes : Take::Converted;
            converts = converts || c.take == Take::Converted;
        }
        if (c.take != Take::Nothing) plan.push_back(c);
    }
    // Columns no old column fills stay NULL (nullptr) in every row.
    std::vector<const unsigned char*> values(static_cast<size_t>(columns), nullptr);
    std::vector<int32_t> converted;
    // Images are placed a batch at a time: one hold of the pager's and the
    // list's mutex for many rows.
    constexpr size_t kBatchBytes = 256 * 1024;
    std::vector<unsigned char> images(kBatchBytes);
    std::vector<int32_t> sizes;
    std::vector<int32_t> pages;
    std::vector<int32_t> slots;
    size_t used = 0;
    Pager* newPager = nt->pagerObject_.get();
    StaticList* newList = nt->elementList_.get();
    // The new table takes about the old one's pages (fewer, without the
    // room of deleted and moved rows).
    newPager->expectAppendedPages(pagerObject_->maxPage());
    newList->expectAppendedKeys(expected);
    auto place = [&](const unsigned char* from, const int32_t* sized, int32_t n) {
        pages.resize(static_cast<size_t>(n));
        slots.resize(static_cast<size_t>(n));
        int32_t placed = newPager->appendRowImages(from, sized, n, pages.data(), slots.data());
        int32_t entered = newList->appendEntries(pages.data(), slots.data(), placed);
        copied += entered;
        if (entered != n) allStored = false;
    };
    auto placeBatch = [&] {
        place(images.data(), sizes.data(), static_cast<int32_t>(sizes.size()));
        sizes.clear();
        used = 0;
    };
    // The new table's indexes over columns taken as they are are built
    // while the rows are copied, each on a thread of its own, from the old
    // rows with the keys they get here (the old table is only read until
    // it is replaced, and the copy fails unless every row gets its key in
    // order); the others are built from the new rows afterwards.
    std::vector<std::thread> indexBuilds;
    for (const ColumnPlan& c : plan) {
        FieldDescriptor* to = nt->getFieldObject(c.at);
        if (c.take != Take::Bytes || !to || to->indexType() == 0) continue;
        indexBuilds.emplace_back([to, feed = FieldIndex::rowsOf(elementList_.get(), c.column, true), expected] {
            to->createIndexFrom(feed, expected);
        });
    }
    auto joinIndexBuilds = [&indexBuilds] {
        for (std::thread& build : indexBuilds) build.join();
        indexBuilds.clear();
    };
    if (!converts) {
        // Without conversions the images are made on builder threads, a
        // block of keys at a time (about 256 KiB of rows each), and placed
        // here in key order.
        int32_t rowBytes = expected > 0 ? std::max(1, static_cast<int32_t>(static_cast<int64_t>(pagerObject_->maxPage()) *
                                                                           DataPage::kPageSize / expected))
                                        : 1;
        int32_t perBlock = std::clamp(256 * 1024 / rowBytes, 64, 8192);
        bool sameColumns = numFields() == columns;
        for (int32_t i = 0; i < numFields() && sameColumns; ++i) {
            FieldDescriptor* to = target[static_cast<size_t>(i)];
            sameColumns = to && to->fieldLocation() == i && to->fieldType() == getType(i);
        }
        ImageBuilders builders(elementList_.get(), plan, layout, columns, sameColumns, perBlock, kImageBuilders);
        while (ImageBuilders::Block* block = builders.next()) {
            for (std::string& blob : block->droppedBlobs) droppedBlobs.push_back(std::move(blob));
            // Placed straight from the block, in runs between rows too
            // large to store (which fail the copy).
            const unsigned char* at = block->bytes.get();
            const std::vector<int32_t>& sized = block->sizes;
            for (size_t i = 0; i < sized.size();) {
                size_t j = i;
                size_t bytes = 0;
                while (j < sized.size() && sized[j] >= 0) bytes += static_cast<size_t>(sized[j++]);
                if (j > i) place(at, sized.data() + i, static_cast<int32_t>(j - i));
                at += bytes;
                if (j < sized.size()) allStored = false;
                i = j + 1;
            }
        }
    }
    while (const RowView* rec = converts ? rows->next() : nullptr) {
        if (converts) {
            converted.clear();
            row->reinit();
        }
        for (const ColumnPlan& c : plan) {
            const unsigned char* v = rec->getField(c.column);
            switch (c.take) {
            case Take::Bytes: values[static_cast<size_t>(c.at)] = v; break;
            case Take::Converted:
                ConvertTypes::convertData(v, c.from, text, sizeof text, c.to);
                row->setField(c.at, c.to, text);
                converted.push_back(c.at);
                break;
            case Take::DroppedBlob:
                if (v[0] && !isNullValue('O', v)) droppedBlobs.emplace_back(reinterpret_cast<const char*>(v));
                break;
            case Take::Nothing: break;
            }
        }
        // Taken once every column is set: a later column may move the
        // row's earlier values.
        for (int32_t at : converted) values[static_cast<size_t>(at)] = row->getAdjField(at);
        if (kBatchBytes - used < static_cast<size_t>(DataPage::kLargestRecord)) placeBatch();
        int32_t size = layout.build(values.data(), images.data() + used);
        if (size < 0) {
            allStored = false;
            continue;
        }
        used += static_cast<size_t>(size);
        sizes.push_back(size);
    }
    if (!sizes.empty()) placeBatch();
    rows.reset();
    newPager->finishAppends();
    newList->finishAppends();
    joinIndexBuilds();
    // The old files go only once every row is in the new ones; otherwise
    // the table stays as it was and the new files go.
    if (!allStored || copied != expected) {
        char why[160];
        std::snprintf(why, sizeof why, "%d of its %d rows could be copied", copied, expected);
        rebuildFailed(this, why);
        ServerObject::lockTableList();
        tables->replaceObject(nt, this);
        ServerObject::unlockTableList();
        row.reset();
        nt->dropTable();
        nt->release();
        setNormalOperation(1);
        return -1;
    }
    for (const std::string& blob : droppedBlobs) ServerObject::markBlobForDelete(blob.c_str());
    // Rights entries: a published list never changes, so both tables may
    // share it.
    nt->setPermissionStorage(permissionStorage());
    for (int32_t i = 0; i < numFields(); ++i) getFieldObject(i)->dropIndex();
    nt->createIndexes();
    row.reset();
    // The old files' names go now, as before; what it costs to let their
    // data and the old pages go is not the statement's to wait for. A
    // descriptor kept open makes the unlink only a name's removal (the
    // system frees a file's cached pages with its last reference), and the
    // old pager is unreachable once the files are dropped.
    std::vector<int> keptOpen;
    for (const char* file : {pagerObject_ ? pagerObject_->fileName() : nullptr,
                             elementList_ ? elementList_->fileName() : nullptr}) {
        int fd = file ? ::open(file, O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) keptOpen.push_back(fd);
    }
    dropTable();
    BackgroundRelease::hand([pages = std::move(pagerObject_), keptOpen]() mutable {
        pages.reset();
        for (int fd : keptOpen) ::close(fd);
    });
    nt->setNormalOperation(1);
    release();
    return 0;
}

void staticTable::dropTable() {
    for (int32_t i = 0; i < numFields(); ++i) getFieldObject(i)->dropIndex();
    if (elementList_) {
        elementList_->closeFileAndDrop();
        elementList_.reset();
    }
    if (pagerObject_) pagerObject_->closeAndDropFile();
}

RowLock* staticTable::findLock(int32_t recordKey) {
    std::lock_guard guard(controlLock());
    if (!recordLockHash_) return nullptr;
    auto it = recordLockHash_->find(recordKey);
    return it == recordLockHash_->end() ? nullptr : it->second.get();
}

void staticTable::addLock(RowLock* lock) {
    if (!lock) return;
    std::lock_guard guard(controlLock());
    if (!recordLockHash_) recordLockHash_ = std::make_unique<std::unordered_map<int32_t, Ref<RowLock>>>();
    (*recordLockHash_)[lock->recordLocation()] = Ref<RowLock>::retaining(lock);
}

void staticTable::removeLock(RowLock* lock) {
    if (!lock) return;
    std::lock_guard guard(controlLock());
    if (recordLockHash_) recordLockHash_->erase(lock->recordLocation());
}

} // namespace qv
