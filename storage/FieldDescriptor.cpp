/*
 * Reads and writes a column's definition as inventory lines and manages the one index object the
 * column may hold. Loading fills the fields directly and makes no index; createIndex or
 * createIndexFrom does that later, choosing the kind from the column's name and index type. Both
 * leave an existing index alone, so a replacement needs the old one released first.
 */
#include "storage/FieldDescriptor.h"

#include "core/Numbers.h"
#include "core/Text.h"
#include "storage/InventoryLines.h"

#include <cstring>

namespace qv {

namespace {
constexpr const char* kNoDefault = "<<NULL>>";
constexpr size_t kLineSize = 256;  // a line of at most 255 characters
} // namespace

FieldDescriptor::FieldDescriptor() = default;
FieldDescriptor::~FieldDescriptor() = default;

bool FieldDescriptor::isRowid() const noexcept { return std::strcmp(fieldName_, "_rowid") == 0; }

void FieldDescriptor::setFieldName(const char* name) { copyLimited(fieldName_, sizeof fieldName_, name ? name : ""); }

bool FieldDescriptor::setDefaultValue(const char* value) {
    if (!value || value[0] == '\n' || std::strcmp(value, " ") == 0) {
        defaultValue_.reset();
        return true;
    }
    // 254 characters and the newline make 255, the most that a kLineSize buffer holds beside its
    // terminating zero.
    if (std::strchr(value, '\n') || std::strlen(value) > kMaxDefault) return false;
    defaultValue_ = std::string(value);
    return true;
}

Ref<FieldDescriptor> FieldDescriptor::createFromInventory(FILE* stream, Table* table) {
    Ref<FieldDescriptor> column = make<FieldDescriptor>();
    char name[kNameSize];
    int32_t type = 0, location = 0, indexType = 0, notNull = 0, generate = 0, length = 0;
    char line[kLineSize];
    if (!readWordLine(stream, name, sizeof name)) return nullptr;
    if (!readIntLine(stream, &type) || !readIntLine(stream, &location) || !readIntLine(stream, &indexType) ||
        !readIntLine(stream, &notNull) || !readIntLine(stream, &generate) || !readIntLine(stream, &length)) {
        return nullptr;
    }
    column->setFieldName(name);
    column->fieldType_ = static_cast<char>(type);
    column->fieldLocation_ = location;
    column->indexType_ = indexType;
    column->notNull_ = static_cast<char>(notNull);
    column->generateValues_ = static_cast<char>(generate);
    // Set directly, not through setLength, so a stored 0 stays 0 and does not become 256.
    column->length_ = length;
    if (!readWholeLine(stream, line, sizeof line)) return nullptr;
    column->rowSeed_ = qv::atoll(line);
    column->tableObject_ = table;
    if (!readWholeLine(stream, line, sizeof line)) return nullptr;
    // An empty line is not the marker: it gives a default of empty text, which differs from no
    // default.
    if (std::strcmp(line, kNoDefault) == 0) {
        column->defaultValue_.reset();
    } else {
        column->defaultValue_ = std::string(line);
    }
    return column;
}

bool FieldDescriptor::saveInventoryToFile(FILE* stream) const {
    if (!stream) return false;
    char seed[kLongLongTextSize];
    int written = std::fprintf(stream, "%s\n%d\n%d\n%d\n%d\n%d\n%d\n%s\n%s\n", fieldName_,
                               static_cast<int>(static_cast<unsigned char>(fieldType_)), fieldLocation_, indexType_,
                               static_cast<int>(notNull_), static_cast<int>(generateValues_), length_,
                               lltoa(rowSeed_, seed), defaultValue_ ? defaultValue_->c_str() : kNoDefault);
    return written > 0;
}

void FieldDescriptor::createIndex() {
    if (fieldIndex_) return;
    bool unique = isRowid() || indexType_ == 1;
    // Any type but 1 ends as 2 here, so a column of type 0 without the name "_rowid" becomes 2.
    indexType_ = unique ? 1 : 2;
    Ref<FieldIndex> index = FieldIndex::make(unique);
    if (!index) return;
    fieldIndex_ = index;
    // The index finds its table and column place through this object, so it is set before the
    // build.
    index->setFieldObject(this);
    index->setFieldType(fieldType_);
    index->createIndex();
}

bool FieldDescriptor::createIndexFrom(const FieldIndex::RowFeed& feed, int32_t rows) {
    if (fieldIndex_) return false;
    bool unique = isRowid() || indexType_ == 1;
    Ref<FieldIndex> index = FieldIndex::make(unique);
    if (!index) return false;
    index->setFieldObject(this);
    index->setFieldType(fieldType_);
    // The column takes the index and its type only after the build succeeds; a refusal leaves both
    // as they were, and createIndex can still run.
    if (!index->createIndexFrom(feed, rows)) return false;
    indexType_ = unique ? 1 : 2;
    fieldIndex_ = index;
    return true;
}

// indexType_ stays, so a later createIndex makes the same kind again.
void FieldDescriptor::dropIndex() {
    if (!fieldIndex_) return;
    fieldIndex_->dropIndex();
    fieldIndex_.reset();
}

void FieldDescriptor::rebuildIndexes() {
    if (!fieldIndex_) return;
    // Without this release createIndex would return at once. The index's own dropIndex is not
    // called here.
    fieldIndex_.reset();
    createIndex();
}

} // namespace qv
