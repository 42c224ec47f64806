#include "storage/IndexControl.h"
#include "storage/IndexFile.h"

#include "core/Collation.h"
#include "core/Files.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexKey.h"
#include "storage/StaticRecord.h"
#include "storage/Table.h"
#include "storage/TableCursor.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {
std::atomic<bool> savedSinceModifyFlag{true};
std::atomic<bool> forceRebuildFlag{false};
std::atomic<bool> didInitLog{false};
FILE* indexLogStream = nullptr;

std::mutex& indexLogLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

constexpr int kLineSize = 512;

// The lines of the thread's open IndexLogBatch, or nullptr.
thread_local std::string* batchLines = nullptr;

// With lines held until the save: whole rows' lines not yet written, under
// indexLogLock. Written once they pass kHeldLogBytes (about 3,000 rows of
// three lines), so memory stays small and writes few, and always at a row's
// end, so a row's lines never go in two writes.
std::atomic<bool> holdLines{false};
std::string& heldLinesText() {
    static std::string* lines = new std::string;  // left to the process's end, like the lock
    return *lines;
}
constexpr size_t kHeldLogBytes = size_t{256} << 10;

// Writes whole lines to the log with one write (a short write goes on);
// false when not all of them reached the file. Under indexLogLock.
bool writeLocked(const char* data, size_t size) {
    if (!indexLogStream) return true;
    const int fd = fileno(indexLogStream);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a full disk: a last line left torn is refused by a replay
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeHeldLocked() {
    std::string& held = heldLinesText();
    const bool ok = writeLocked(held.data(), held.size());
    held.clear();
    return ok;
}

void writeLogLines(const std::string& lines) {
    std::lock_guard guard(indexLogLock());
    if (!indexLogStream) return;
    if (!holdLines.load(std::memory_order_relaxed)) {
        writeLocked(lines.data(), lines.size());
        return;
    }
    std::string& held = heldLinesText();
    // Room for the bound and a row past it, so the buffer is made once.
    if (held.capacity() < kHeldLogBytes) held.reserve(kHeldLogBytes + (size_t{16} << 10));
    held.append(lines);
    if (held.size() >= kHeldLogBytes) writeHeldLocked();
}

} // namespace

bool IndexControl::indexesSavedSinceModify() { return savedSinceModifyFlag.load(); }
void IndexControl::setIndexesSavedSinceModify(bool saved) {
    // Every index log line clears the flag: a load first spares each line
    // but the first after a save a locked write of a shared word.
    if (savedSinceModifyFlag.load() != saved) savedSinceModifyFlag.store(saved);
}
void IndexControl::forceRebuild(bool on) { forceRebuildFlag.store(on); }
bool IndexControl::willForceRebuild() { return forceRebuildFlag.load(); }
bool IndexControl::isLogInitialized() { return didInitLog.load(); }

void IndexControl::initLogFile(const char* path) {
    std::lock_guard guard(indexLogLock());
    if (didInitLog.load()) return;
    indexLogStream = path ? QV_fopen(path, "w+") : nullptr;
    if (!indexLogStream) {
        std::printf("Could not open index log file\n");
        std::fflush(stdout);
        std::exit(1);
    }
    didInitLog.store(true);
}

void IndexControl::holdLinesUntilSave(bool on) {
    std::lock_guard guard(indexLogLock());
    if (!on) writeHeldLocked();
    holdLines.store(on);
}

bool IndexControl::writeHeldLines() {
    std::lock_guard guard(indexLogLock());
    return writeHeldLocked();
}

void IndexControl::closeLog() {
    std::lock_guard guard(indexLogLock());
    if (!didInitLog.load()) return;
    writeHeldLocked();
    QV_fclose(indexLogStream);
    indexLogStream = nullptr;
    didInitLog.store(false);
}

void IndexControl::dropFileOf(FieldDescriptor* column) {
    QV_removeFile(indexFilePath(column).c_str());
}

void IndexControl::indexLog(const char* command, const char* key, int32_t recordKey, FieldDescriptor* column) {
    setIndexesSavedSinceModify(false);
    if (!didInitLog.load() || !column) return;
    // The NULL key goes on its line as the NULL byte, as in index files; any
    // other key that cannot stand on a line leaves the column without a file,
    // so that its index is built from the rows at the next start.
    const char nullLine[2] = {static_cast<char>(kNullKeyByte), '\0'};
    if (std::strcmp(key, "\n") == 0) {
        key = nullLine;
    } else if (!keyFitsLine(key)) {
        dropFileOf(column);
        return;
    }
    Table* table = column->tableObject();
    // The line is made before the lock and goes to the file in one write:
    // whole in the system's cache when the change is done, as a flush after
    // each line leaves it, without the stream's formatting and buffering.
    char number[16];
    const auto end = std::to_chars(number, number + sizeof number, recordKey).ptr;
    std::string* batch = batchLines;
    std::string own;
    std::string& line = batch ? *batch : own;
    line.append(column->fieldName()).append(1, ':');
    line.append(table ? table->getTableName() : "").append(1, ':');
    line.append(command).append(1, ':').append(key).append(1, ':');
    line.append(number, end).append(1, '\n');
    if (!batch) writeLogLines(own);
}

IndexLogBatch::IndexLogBatch() {
    if (batchLines) return;  // an outer batch of this thread gathers them
    thread_local std::string lines;
    lines.clear();
    batchLines = &lines;
    owner_ = true;
}

IndexLogBatch::~IndexLogBatch() {
    if (!owner_) return;
    std::string& lines = *batchLines;
    batchLines = nullptr;
    if (!lines.empty()) writeLogLines(lines);
    lines.clear();
}

bool IndexControl::readLogLine(FILE* stream, std::string& line, bool* torn) {
    line.clear();
    if (torn) *torn = false;
    if (!stream) return false;
    int c;
    while ((c = std::fgetc(stream)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    // Every line is written with its line break in one flush: a last line
    // without it was cut by a crash or a full disk, and its key or record
    // key may be cut too.
    if (torn) *torn = !line.empty();
    return false;
}

bool IndexControl::splitLogLine(char* text, char** command, char** key, int32_t* recordKey) {
    char* first = std::strchr(text, ':');
    char* last = std::strrchr(text, ':');
    if (!first || first == last) return false;
    *first = '\0';
    *last = '\0';
    *command = text;
    *key = first + 1;
    return recordKeyLine(last + 1, recordKey);
}

void IndexControl::createIndex() {
    ServerObject::setIndexesDirty(true);
    savedSinceModify_ = false;
    if (!willForceRebuild() && loadIndex()) return;
    int32_t rows = 0;
    RowFeed feed = rowsOfTable(&rows);
    buildFrom(feed, rows);
}

bool IndexControl::createIndexFrom(const RowFeed& feed, int32_t rows) {
    ServerObject::setIndexesDirty(true);
    savedSinceModify_ = false;
    buildFrom(feed, rows);
    return true;
}

void IndexControl::buildFrom(const RowFeed& feed, int32_t rows) {
    searchData_ = newData(rows > 0 ? static_cast<uint32_t>(rows) : 0u);
    // A build from every row sorts the keys once and appends them in order:
    // entering them one by one would move the sorted arrays for each row.
    // The sort is stable, so each key keeps the text of its first row and
    // its rows stay in record-key order, as entering them one by one gives.
    struct Entry {
        char slot[kKeySlot + 1];
        int32_t record;
    };
    std::vector<Entry> entries;
    entries.reserve(rows > 0 ? static_cast<size_t>(rows) : 0u);
    char key[kKeySize];
    feed([this, &entries, &key](const unsigned char* value, int32_t r) {
        getStringValueOf(value, key);
        Entry e;
        slotFromKey(key, e.slot);
        e.slot[kKeySlot] = '\0';
        e.record = r;
        entries.push_back(e);
    });
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return XQcaseCmp(a.slot, b.slot, static_cast<int>(kKeySlot)) < 0;
    });
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        while (j < entries.size() && XQcaseCmp(entries[i].slot, entries[j].slot, static_cast<int>(kKeySlot)) == 0) ++j;
        if (j - i == 1) {
            searchData_->loadCollectionKey(entries[i].slot, entries[i].record);
        } else {
            Ref<IndexList> rows = qv::make<IndexList>();
            for (size_t k = i; k < j; ++k) rows->addLocationValue(entries[k].record);
            searchData_->loadCollectionKey(entries[i].slot, std::move(rows));
        }
        i = j;
    }
    searchData_->finishLoad();
    char line[120];
    std::snprintf(line, sizeof line, "index rebuilt for %s", columnName());
    ServerObject::logMessage(line);
    wasLoaded_ = false;
    savedSinceModify_ = false;
}

bool IndexControl::loadIndex() {
    if (ServerObject::isNormalOperation()) return false;
    int32_t announced = 0;
    FILE* f = openIndexFileForLoad(fieldObject_, &announced);
    if (!f) return false;
    char line[kLineSize];
    char key[kKeySize];
    char previous[kKeySize] = "";
    Ref<IndexData> data = newData(static_cast<uint32_t>(announced));
    int32_t i = 0;
    for (; i < announced; ++i) {
        if (!QV_fgets_nocr(line, sizeof line, f)) break;
        keyOfLine(line, key);
        // Keys must ascend under the collation in force: a file written
        // under another sort order cannot be bisected.
        if (i > 0 && XQcaseCmp(previous, key, static_cast<int>(kKeySlot)) >= 0) break;
        std::strcpy(previous, key);
        if (!QV_fgets_nocr(line, sizeof line, f)) break;
        int32_t r = 0;
        if (std::strcmp(line, "=>") == 0) {
            Ref<IndexList> list = qv::make<IndexList>();
            bool closed = false;
            while (QV_fgets_nocr(line, sizeof line, f)) {
                if (line[0] == '.') {
                    closed = true;
                    break;
                }
                if (!recordKeyLine(line, &r)) break;
                list->addLocationValue(r);
            }
            if (!closed || list->count() == 0) break;
            if (list->count() == 1) data->loadCollectionKey(key, list->locationValueAt(0));
            else data->loadCollectionKey(key, list);
        } else {
            if (!recordKeyLine(line, &r)) break;
            data->loadCollectionKey(key, r);
        }
    }
    bool ended = closeIndexFileAfterLoad(f);
    if (i != announced || !ended) return false;
    data->finishLoad();
    searchData_ = data;
    wasLoaded_ = true;
    return true;
}

bool IndexControl::storeIndex() {
    if (!searchData_) searchData_ = newData();
    char key[kKeySize];
    bool allFit = true;
    for (int32_t i = 0; i < searchData_->count() && allFit; ++i) {
        keyFromSlot(searchData_->collectionKeyAt(i), key);
        allFit = keyFitsFile(key);
    }
    // A file that could not be read back is not written: the next start
    // builds this index from the rows.
    if (!indexKeysFitLines(fieldObject_, columnName(), allFit)) {
        savedSinceModify_ = true;
        return true;
    }
    FILE* f = createIndexFileForStore(fieldObject_, searchData_->count());
    if (!f) return false;
    for (int32_t i = 0; i < searchData_->count(); ++i) {
        keyFromSlot(searchData_->collectionKeyAt(i), key);
        writeIndexKeyLine(f, key);
        int32_t n = searchData_->entryCount(i);
        if (n == 1) {
            std::fprintf(f, "%d\n", searchData_->entryAt(i, 0));
            continue;
        }
        std::fputs("=>\n", f);
        searchData_->forEachEntryAt(i, [f](int32_t r) { std::fprintf(f, "%d\n", r); });
        std::fputs(".\n", f);
    }
    if (!closeIndexFileAfterStore(f)) return false;
    savedSinceModify_ = true;
    return true;
}

bool IndexControl::storeIndexIfModified() {
    if (savedSinceModify_) return true;
    bool stored = storeIndex();
    char line[160];
    std::snprintf(line, sizeof line, "storeIndexIfModified - index stored for %s", columnName());
    ServerObject::logMessage(line);
    return stored;
}

bool IndexControl::insertRecord(staticRecord* record) {
    char key[kKeySize];
    getIndexValueOf(record, key);
    return store(record, key);
}

void IndexControl::removeRecord(staticRecord* record) {
    char key[kKeySize];
    getIndexValueOf(record, key);
    removeKey(key, record->keyNumber());
}

bool IndexControl::store(staticRecord* record, const char* key) {
    if (!searchData_) searchData_ = newData();
    searchData_->addRecordLocation(record->keyNumber(), key);
    savedSinceModify_ = false;
    indexLog("INSERT", key, record->keyNumber(), fieldObject_);
    return true;
}

void IndexControl::removeKey(const char* key, int32_t recordKey) {
    if (searchData_) searchData_->removeRecordLocation(recordKey, key);
    savedSinceModify_ = false;
    indexLog("REMOVE", key, recordKey, fieldObject_);
}

XQList* IndexControl::findString(const char* pattern, XQList* list) {
    return searchData_ ? searchData_->fillList(list, pattern) : nullptr;
}

XQList* IndexControl::findStringOr(const char* pattern, XQList* list) {
    return searchData_ ? searchData_->fillListIfAbsent(list, pattern) : nullptr;
}

bool IndexControl::walksNumerically() const { return searchData_ && searchData_->walksNumerically(); }

XQList* IndexControl::findNumberRange(int32_t low, int32_t high, XQList* list) {
    return searchData_ ? searchData_->fillRange(list, low, high) : nullptr;
}

Ref<IndexData> IndexControl::newData(uint32_t n) const {
    Ref<IndexData> data = qv::make<IndexData>(n);
    data->setNumericKeys(hasNumericKeys(fieldType_));
    return data;
}

void IndexControl::dropIndex() { dropFileOf(fieldObject_); }

FieldIndex* IndexControl::loadCommandFromLog(char* text) {
    if (!wasLoaded_) return this;
    char* command = nullptr;
    char* key = nullptr;
    int32_t r = 0;
    if (!text || !splitLogLine(text, &command, &key, &r)) return nullptr;
    char nullKey[] = "\n";
    if (isNullKeyLine(key)) key = nullKey;
    if (!searchData_) searchData_ = newData();
    if (std::strcmp(command, "INSERT") == 0) searchData_->addRecordLocation(r, key);
    else if (std::strcmp(command, "REMOVE") == 0) searchData_->removeRecordLocation(r, key);
    else return nullptr;
    savedSinceModify_ = false;
    return this;
}

} // namespace qv
