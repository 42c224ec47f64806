// The ordinary field index (index type 2): many rows may share an index key.
// Also the home of the class-wide index state that the unique index shares:
// the rebuild and saved flags and the index log.
//
// Index file and index log formats: docs/formats/index-file.md.
//
// Life cycle: the column sets itself and its type, then createIndex loads
// the index file (only at start-up, before normal operation, and unless a
// rebuild is forced) or builds from the rows. Every change marks the index
// changed since its file was written and, when the index log is open,
// appends one line to it, so that a start-up can load the files and replay
// the log instead of reading every row. A file or log that cannot be read
// back exactly makes the index be built from the rows.
//
// Locks: none of its own (the table's read permission or write lock covers
// every use); indexLogLock keeps each row's lines whole in one write and
// guards the lines held until the save.
#pragma once

#include "storage/FieldIndex.h"
#include "storage/IndexData.h"

#include <cstdio>
#include <functional>
#include <string>

namespace qv {

// The index log lines of one row's index changes, gathered on this thread
// while the object lives and handed to the log whole when it goes: written
// with one write then, or, with lines held until the save, kept with the
// held lines (a row's lines are never split between two writes). Nested
// batches of one thread join the outermost one.
class IndexLogBatch {
public:
    IndexLogBatch();
    ~IndexLogBatch();
    IndexLogBatch(const IndexLogBatch&) = delete;
    IndexLogBatch& operator=(const IndexLogBatch&) = delete;

private:
    // The lines gather in a buffer of the thread's own, kept from batch to
    // batch, so a row's batch allocates nothing once the buffer has grown.
    bool owner_ = false;
};

class IndexControl : public FieldIndex {
public:
    IndexControl() = default;
    IndexControl(const IndexControl&) = delete;
    IndexControl& operator=(const IndexControl&) = delete;

    // --- Class-wide state, shared with the unique index ----------------
    // NO once any index log line is written; the server sets it YES after
    // storing every index.
    static bool indexesSavedSinceModify();
    static void setIndexesSavedSinceModify(bool saved);
    // YES makes createIndex build from the rows, ignoring index files.
    static void forceRebuild(bool on);
    static bool willForceRebuild();
    static bool isLogInitialized();
    // Opens the index log, emptying it, unless it is open. A log that
    // cannot be opened is fatal: "Could not open index log file" on
    // standard output and the process ends with status 1.
    static void initLogFile(const char* path);
    // Writes the held lines, then closes.
    static void closeLog();
    // YES holds the log's lines in memory and writes them when they pass
    // 256 KiB and at writeHeldLines (the save calls it before the inventory
    // is written, see StaticList::saveChanges) and closeLog; NO (the
    // default) writes each row's lines before its write returns. Safe for
    // the server: the log is replayed only at a start whose inventory
    // matches the operation file, that is after a save with no change
    // since, and every line of a change before that save was written by it;
    // a crash after a change finds the operation file ahead and recovers
    // from the command log, building every index from the rows.
    static void holdLinesUntilSave(bool on);
    // Writes the held lines in one write; false when they did not all
    // reach the file (the save then keeps the last inventory).
    static bool writeHeldLines();
    // Marks the indexes changed and, with the log open, writes one line
    // "column:table:command:key:recordKey" (or holds it, see
    // holdLinesUntilSave). A key holding a
    // line break cannot stand on a line: no line is written and the
    // column's index file is removed, so the next start builds that index
    // from the rows.
    static void indexLog(const char* command, const char* key, int32_t recordKey, FieldDescriptor* column);
    // Reads one index log line whole, whatever its length, without its
    // newline; false at the end of the stream. A last line without its line
    // break is torn: false too, with *torn (when given) set and line
    // holding what there was. A replay stops there and builds the indexes
    // from the rows (forceRebuild) instead of trusting a cut line.
    static bool readLogLine(FILE* stream, std::string& line, bool* torn = nullptr);
    // Splits what follows the column and table names: command up to the
    // first ':', the record key after the last ':', the key between (time
    // keys hold ':'). false when a ':' is missing or the record key is not
    // a decimal number.
    static bool splitLogLine(char* text, char** command, char** key, int32_t* recordKey);

    // --- FieldIndex ------------------------------------------------------
    void createIndex() override;
    bool createIndexFrom(const RowFeed& feed, int32_t rows) override;
    void dropIndex() override;
    bool insertRecord(staticRecord* record) override;
    void removeRecord(staticRecord* record) override;
    bool store(staticRecord* record, const char* key) override;
    void removeKey(const char* key, int32_t recordKey) override;
    XQList* findString(const char* pattern, XQList* list) override;
    XQList* findStringOr(const char* pattern, XQList* list) override;
    bool walksNumerically() const override;
    XQList* findNumberRange(int32_t low, int32_t high, XQList* list) override;
    bool storeIndex() override;
    bool storeIndexIfModified() override;
    FieldIndex* loadCommandFromLog(char* text) override;

    // Reads the index file (start-up only); false leaves no data behind.
    bool loadIndex();
    bool wasLoaded() const noexcept { return wasLoaded_; }
    bool savedSinceModify() const noexcept { return savedSinceModify_; }
    const IndexData* searchData() const noexcept { return searchData_.get(); }

protected:
    // Removes the file after a key that cannot be written (see indexLog).
    static void dropFileOf(FieldDescriptor* column);
    // Empty keys with room for n, in number order too for a numeric column.
    Ref<IndexData> newData(uint32_t n = 0) const;
    // The build from scratch: the keys and record keys feed gives.
    void buildFrom(const RowFeed& feed, int32_t rows);

    Ref<IndexData> searchData_;
    bool wasLoaded_ = false;
    bool savedSinceModify_ = false;
};

} // namespace qv
