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

#include <memory>
#include <vector>

namespace qv {

// Digit value of a hexadecimal upper-case digit "1"-"9", "A"-"F"; 0 for
// every other character.
int mapCharacterToBin(char c) noexcept;
// The bin of a key: 0 for none; for a character column the sum of its bytes
// as signed values modulo 256 (0 when negative); else 16 x the first
// character's digit value plus the second's.
int valueBin(const char* key, bool characterType) noexcept;

class UniqueIndexData : public QVObject {
public:
    static constexpr int kBins = 256;

    UniqueIndexData();
    // Every bin made; above 10000, each bin gets room for n / 256 entries.
    explicit UniqueIndexData(uint32_t n);

    int32_t count() const noexcept;
    void setCharacterType(bool on) noexcept { isCharacterType_ = on; }
    bool isCharacterType() const noexcept { return isCharacterType_; }
    int32_t collectionPosition(const char* key, bool* found) const;
    // Appends to the key's bin; loading only.
    void loadCollectionKey(const char* key, int32_t recordKey);
    const char* collectionKeyAt(int32_t position, int bin) const;
    int32_t locationValueAt(int32_t position, int bin) const;
    int32_t binCount(int bin) const noexcept { return static_cast<int32_t>(keyStorage_[static_cast<size_t>(bin)]->count()); }
    // false (nothing changes) when the key is present.
    bool addRecordLocation(int32_t recordKey, const char* key);
    // false unless the key is present and holds recordKey.
    bool removeRecordLocation(int32_t recordKey, const char* key);
    int32_t valueForUniqueKey(const char* key) const;
    XQList* fillList(XQList* list, const char* pattern) const;
    XQList* fillListIfAbsent(XQList* list, const char* pattern) const;

private:
    XQList* fill(XQList* list, const char* pattern, bool ifAbsent) const;
    int32_t position(int bin, const char* key, bool* found) const;

    std::vector<std::unique_ptr<QVStorage>> keyStorage_;  // one per bin
    std::vector<std::unique_ptr<QVStorage>> valueList_;
    bool isCharacterType_ = false;
};

class UniqueIndexControl : public UniqueFieldIndex {
public:
    UniqueIndexControl() = default;

    void createIndex() override;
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
    // Enters / removes a pair and logs it (no caller in the server).
    bool insertUniqueKey(const char* key, int32_t recordKey);
    void removeUniqueKey(const char* key, int32_t recordKey);

    bool wasLoaded() const noexcept { return wasLoaded_; }
    bool savedSinceModify() const noexcept { return savedSinceModify_; }
    const UniqueIndexData* searchData() const noexcept { return searchData_.get(); }

private:

    Ref<UniqueIndexData> searchData_;
    bool wasLoaded_ = false;
    bool savedSinceModify_ = false;
};

} // namespace qv
