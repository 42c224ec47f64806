// The unique field index (index type 1, and every table's "_rowid"): each
// index key names exactly one record key. Keys are spread over 256 bins by
// the bin rule (valueBin), each bin sorted by byte order over 10 characters
// (case-sensitive, unlike the ordinary index). A key already present is
// refused; the caller turns a refusal into its statement's error.
//
// It shares the index key, the class-wide flags and the index log with
// IndexControl. File format: docs/formats/index-file.md.
#pragma once

#include "core/QVStorage.h"
#include "storage/FieldIndex.h"
#include "storage/IndexKey.h"
#include "storage/OrderedBlocks.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

// Digit value of a hexadecimal upper-case digit "1"-"9", "A"-"F"; 0 for
// every other character.
int mapCharacterToBin(char c) noexcept;
// The bin of a key: 0 for none; for a character column the sum of its bytes
// as signed values modulo 256 (0 when negative); else 16 x the first
// character's digit value plus the second's.
int valueBin(const char* key, bool characterType) noexcept;

// The keys of a unique index with their record keys. Two forms, one
// behaviour:
//
// - the text form: 256 bins of 10-character key slots, each bin sorted by
//   byte order (character columns, and every column whose keys are texts);
// - the numeric form, for columns whose keys are the hexadecimal text of a
//   32-bit number (integer, money, row id and float columns: indexKeyOf):
//   the numbers held as sorted runs of consecutive values with consecutive
//   record keys (a row id column is one run), so a lookup is a binary
//   search over runs of integers. The NULL key is held apart.
//
// Both answer the same keys, record keys, refusals and pattern matches, and
// forEachKey walks both in the index file's order (bins, byte order within
// each), so the file is written the same whatever the form. A key that is not
// the canonical text of a number (upper-case hexadecimal, no leading zero)
// turns a numeric form into the text form before it is entered.
class UniqueIndexData : public QVObject {
public:
    static constexpr int kBins = 256;

    UniqueIndexData();
    // Above 10000, each bin of the text form gets room for n / 256 entries.
    explicit UniqueIndexData(uint32_t n);

    int32_t count() const noexcept;
    void setCharacterType(bool on) noexcept { isCharacterType_ = on; }
    bool isCharacterType() const noexcept { return isCharacterType_; }
    // Chooses the numeric form; only while the index is empty.
    void setNumericType(bool on) noexcept;
    bool isNumericForm() const noexcept { return numeric_; }
    // Enters a pair read from the index file, whose keys ascend within each
    // bin; loading only (finishLoad settles what was entered).
    void loadCollectionKey(const char* key, int32_t recordKey);
    void finishLoad();
    // false (nothing changes) when the key is present.
    bool addRecordLocation(int32_t recordKey, const char* key);
    // false unless the key is present and holds recordKey.
    bool removeRecordLocation(int32_t recordKey, const char* key);
    int32_t valueForUniqueKey(const char* key) const;
    // The record key of the number a numeric key stands for (its 32 bits),
    // -1 when none; the numeric form's lookup without a key text.
    int32_t valueForNumber(uint32_t number) const;
    XQList* fillList(XQList* list, const char* pattern) const;
    XQList* fillListIfAbsent(XQList* list, const char* pattern) const;
    // Every key (as a key text) with its record key in index file order,
    // while visit answers true; false when visit stopped it.
    bool forEachKey(const std::function<bool(const char* key, int32_t recordKey)>& visit) const;

    // The number of runs of the numeric form (for tests and diagnostics).
    size_t runCount() const noexcept { return runs_.size(); }

private:
    struct Run {
        uint32_t first;
        uint32_t length;
        int32_t record;  // the record key of first; the others follow it
    };
    XQList* fill(XQList* list, const char* pattern, bool ifAbsent) const;
    int32_t position(int bin, const char* key, bool* found) const;
    int32_t binCount(int bin) const noexcept;
    const char* collectionKeyAt(int32_t position, int bin) const;
    int32_t locationValueAt(int32_t position, int bin) const;
    void makeBins();
    // The numeric form goes over to the text form, keeping every pair.
    void becomeText();
    // The run holding number, or runs_.size().
    size_t runOf(uint32_t number) const noexcept;
    bool addNumber(uint32_t number, int32_t recordKey);
    bool removeNumber(uint32_t number, int32_t recordKey);

    std::vector<std::unique_ptr<QVStorage>> keyStorage_;  // one per bin
    std::vector<std::unique_ptr<QVStorage>> valueList_;
    uint32_t room_ = 4;
    bool isCharacterType_ = false;
    bool numeric_ = false;
    // Sorted by first, never touching a neighbour they could join. In
    // blocks: rows inserted by several writers into key ranges of their own
    // each make a run, mostly in the middle.
    OrderedBlocks<Run> runs_;
    std::vector<std::pair<uint32_t, int32_t>> loading_;  // numeric pairs read, settled by finishLoad
    int32_t nullRecord_ = -1;   // numeric form: the record of the NULL key
    uint32_t numbers_ = 0;      // numeric form: values held in runs
};

class UniqueIndexControl : public UniqueFieldIndex {
public:
    UniqueIndexControl() = default;

    void createIndex() override;
    bool createIndexFrom(const RowFeed& feed, int32_t rows) override;
    void dropIndex() override;
    // false, with no log line and nothing entered, when the key is taken.
    bool insertRecord(staticRecord* record) override;
    void removeRecord(staticRecord* record) override;
    bool store(staticRecord* record, const char* key) override;
    void removeKey(const char* key, int32_t recordKey) override;
    XQList* findString(const char* pattern, XQList* list) override;
    XQList* findStringOr(const char* pattern, XQList* list) override;
    bool storeIndex() override;
    bool storeIndexIfModified() override;
    FieldIndex* loadCommandFromLog(char* text) override;
    void generatedKeyStringFor(int64_t value, char key[kKeySize]) override;
    int32_t valueForUniqueKey(const char* key) override;

    bool loadIndex();
    // The record key of a value of this column (generatedKeyStringFor's
    // number without its text); -1 when none.
    int32_t valueForUniqueValue(int64_t value) override;
    // Enters / removes a pair and logs it (no caller in the server).
    bool insertUniqueKey(const char* key, int32_t recordKey);
    void removeUniqueKey(const char* key, int32_t recordKey);

    bool wasLoaded() const noexcept { return wasLoaded_; }
    bool savedSinceModify() const noexcept { return savedSinceModify_; }
    const UniqueIndexData* searchData() const noexcept { return searchData_.get(); }

private:
    // A new, empty data of this column's form.
    Ref<UniqueIndexData> newData(uint32_t n = 0) const;
    // The build from scratch: the keys and record keys feed gives.
    void buildFrom(const RowFeed& feed, int32_t rows);

    Ref<UniqueIndexData> searchData_;
    bool wasLoaded_ = false;
    bool savedSinceModify_ = false;
};

} // namespace qv
