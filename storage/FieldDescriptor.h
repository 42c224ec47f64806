// One column of a table: name, column type code, declared length, NOT NULL,
// index type, default value, whether it receives generated values, and its
// 64-bit row seed, with the column's index object.
//
// Column type codes: '!' date-time (double), 'C' text, 'D' date as text,
// 'F' double, 'I' 32-bit int, 'L' 32-bit long, 'M' money (64-bit count of
// hundredths), 'O' blob key as text, 'Q' 64-bit integer, 'T' time as text.
//
// The column named "_rowid" always answers NOT NULL, unique index and
// generated values, whatever its fields hold; the inventory lines keep the
// fields as they are.
//
// Inventory lines (nine per column, each ending with a newline): name; type
// code as its character number; column number; index type; NOT NULL (0/1);
// generate-values (0/1); length; row seed in decimal; default text or
// "<<NULL>>".
#pragma once

#include "core/QVObject.h"
#include "storage/FieldIndex.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace qv {

class Table;

class FieldDescriptor : public QVObject {
public:
    static constexpr size_t kNameSize = 50;     // at most 49 characters
    static constexpr size_t kMaxDefault = 254;  // one inventory line
    static constexpr int32_t kDefaultLength = 256;

    // No name, no type, no default, row seed 0, everything else 0.
    FieldDescriptor();
    ~FieldDescriptor() override;

    // A column read from its nine inventory lines, owned by table; nullptr
    // when a line is missing.
    static Ref<FieldDescriptor> createFromInventory(FILE* stream, Table* table);
    // Writes the nine lines; false when the stream refused them.
    bool saveInventoryToFile(FILE* stream) const;

    // Copies at most 49 characters.
    void setFieldName(const char* name);
    const char* fieldName() const noexcept { return fieldName_; }
    void setFieldType(char type) noexcept { fieldType_ = type; }
    char fieldType() const noexcept { return fieldType_; }
    // 0 gives 256.
    void setLength(int32_t length) noexcept { length_ = length == 0 ? kDefaultLength : length; }
    int32_t length() const noexcept { return length_; }
    void setNotNull(char flag) noexcept { notNull_ = flag; }
    char notNull() const noexcept { return isRowid() ? 1 : notNull_; }
    // Setting the type makes no index (createIndex does).
    void setIndexType(int32_t type) noexcept { indexType_ = type; }
    int32_t indexType() const noexcept { return isRowid() ? 1 : indexType_; }
    void setGenerateValues(char flag) noexcept { generateValues_ = flag; }
    char generateValues() const noexcept { return isRowid() ? 1 : generateValues_; }

    // nullptr, a text that starts with a newline (the NULL text) and a text
    // of one blank leave the column without default; any other text, the
    // empty one included, becomes the default. A text that holds a line
    // break further on, or is longer than 254 characters, cannot stand on
    // its inventory line: it is refused (false) and the column keeps what
    // it had.
    bool setDefaultValue(const char* value);
    // The default text, or nullptr when the column has none.
    const char* defaultValue() const noexcept { return defaultValue_ ? defaultValue_->c_str() : nullptr; }

    void setRowSeed(int64_t seed) noexcept { rowSeed_ = seed; }
    // Advances the seed by one and answers the new value. The table's mutex
    // guards it (Table::uniqueRowIDForColumn).
    int64_t rowSeed() noexcept { return ++rowSeed_; }
    // The seed as it stands, without advancing it.
    int64_t currentRowSeed() const noexcept { return rowSeed_; }

    void setTableObject(Table* table) noexcept { tableObject_ = table; }
    Table* tableObject() const noexcept { return tableObject_; }
    void setFieldLocation(int32_t column) noexcept { fieldLocation_ = column; }
    int32_t fieldLocation() const noexcept { return fieldLocation_; }

    // The column's index object, nullptr when it has none.
    FieldIndex* fieldIndex() const noexcept { return fieldIndex_.get(); }
    // Nothing when the column has an index already. Else "_rowid" and
    // columns of index type 1 get a unique index (type 1), the others one
    // allowing duplicates (type 2), built from its file or from the rows.
    void createIndex();
    // Makes the column's index and builds it from feed
    // (FieldIndex::createIndexFrom); false, with no index made, when the
    // column has one already or its kind of index cannot (createIndex then
    // builds it from the table's rows).
    bool createIndexFrom(const FieldIndex::RowFeed& feed, int32_t rows);
    // Drops the index with its file.
    void dropIndex();
    // Makes the index again, by the present index type.
    void rebuildIndexes();

    bool isRowid() const noexcept;

private:
    char fieldName_[kNameSize] = "";
    char fieldType_ = 0;
    Ref<FieldIndex> fieldIndex_;
    int32_t indexType_ = 0;
    char notNull_ = 0;
    char generateValues_ = 0;
    int32_t fieldLocation_ = 0;
    int32_t length_ = 0;
    Table* tableObject_ = nullptr;
    std::optional<std::string> defaultValue_;
    int64_t rowSeed_ = 0;
};

} // namespace qv
