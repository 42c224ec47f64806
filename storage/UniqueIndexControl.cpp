#include "storage/UniqueIndexControl.h"
#include "storage/IndexFile.h"

#include "core/Bytes.h"
#include "core/Files.h"
#include "core/Like.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/IndexData.h"
#include "storage/IndexKey.h"
#include "storage/StaticRecord.h"
#include "storage/Table.h"
#include "storage/XQList.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {

namespace {
constexpr int kLineSize = 512;
constexpr uint32_t kSizedAbove = 10000;

} // namespace

int mapCharacterToBin(char c) noexcept {
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

int valueBin(const char* key, bool characterType) noexcept {
    if (!key) return 0;
    if (characterType) {
        int sum = 0;
        for (size_t i = 0; i < kKeySlot && key[i]; ++i) sum += static_cast<signed char>(key[i]);
        return sum < 0 ? 0 : sum % 256;
    }
    int bin = 16 * mapCharacterToBin(key[0]);
    if (key[0]) bin += mapCharacterToBin(key[1]);
    return bin;
}

// --- UniqueIndexData ---------------------------------------------------------

UniqueIndexData::UniqueIndexData() : UniqueIndexData(0) {}

UniqueIndexData::UniqueIndexData(uint32_t n)
{
    uint32_t room = n > kSizedAbove ? n / kBins : 4;
    keyStorage_.reserve(kBins);
    valueList_.reserve(kBins);
    for (int b = 0; b < kBins; ++b) {
        keyStorage_.push_back(std::make_unique<QVStorage>(room, static_cast<uint32_t>(kKeySlot)));
        valueList_.push_back(std::make_unique<QVStorage>(room, static_cast<uint32_t>(sizeof(int32_t))));
    }
}

int32_t UniqueIndexData::count() const noexcept {
    int32_t n = 0;
    for (int b = 0; b < kBins; ++b) n += binCount(b);
    return n;
}

const char* UniqueIndexData::collectionKeyAt(int32_t position, int bin) const {
    if (bin < 0 || bin >= kBins || position < 0) return nullptr;
    return static_cast<const char*>(keyStorage_[static_cast<size_t>(bin)]->elementAt(static_cast<uint32_t>(position)));
}

int32_t UniqueIndexData::locationValueAt(int32_t position, int bin) const {
    if (bin < 0 || bin >= kBins || position < 0) return -1;
    const void* p = valueList_[static_cast<size_t>(bin)]->elementAt(static_cast<uint32_t>(position));
    int32_t v = -1;
    if (p) std::memcpy(&v, p, sizeof v);
    return v;
}

int32_t UniqueIndexData::position(int bin, const char* key, bool* found) const {
    *found = false;
    int32_t lo = 0, hi = binCount(bin);
    // The common case, rising row ids, appends: compare with the last first.
    if (hi > 0) {
        int c = std::strncmp(key, collectionKeyAt(hi - 1, bin), kKeySlot);
        if (c > 0) return hi;
        if (c == 0) {
            *found = true;
            return hi - 1;
        }
    }
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = std::strncmp(key, collectionKeyAt(mid, bin), kKeySlot);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

int32_t UniqueIndexData::collectionPosition(const char* key, bool* found) const {
    return position(valueBin(key, isCharacterType_), key, found);
}

void UniqueIndexData::loadCollectionKey(const char* key, int32_t recordKey) {
    int bin = valueBin(key, isCharacterType_);
    char slot[kKeySlot];
    slotFromKey(key, slot);
    keyStorage_[static_cast<size_t>(bin)]->addElement(slot);
    valueList_[static_cast<size_t>(bin)]->addElement(&recordKey);
}

bool UniqueIndexData::addRecordLocation(int32_t recordKey, const char* key) {
    int bin = valueBin(key, isCharacterType_);
    bool found = false;
    int32_t p = position(bin, key, &found);
    if (found) return false;
    char slot[kKeySlot];
    slotFromKey(key, slot);
    keyStorage_[static_cast<size_t>(bin)]->insertElement(slot, static_cast<uint32_t>(p));
    valueList_[static_cast<size_t>(bin)]->insertElement(&recordKey, static_cast<uint32_t>(p));
    return true;
}

bool UniqueIndexData::removeRecordLocation(int32_t recordKey, const char* key) {
    int bin = valueBin(key, isCharacterType_);
    bool found = false;
    int32_t p = position(bin, key, &found);
    if (!found || locationValueAt(p, bin) != recordKey) return false;
    keyStorage_[static_cast<size_t>(bin)]->removeElementAt(static_cast<uint32_t>(p));
    valueList_[static_cast<size_t>(bin)]->removeElementAt(static_cast<uint32_t>(p));
    return true;
}

int32_t UniqueIndexData::valueForUniqueKey(const char* key) const {
    if (!key) return -1;
    int bin = valueBin(key, isCharacterType_);
    bool found = false;
    int32_t p = position(bin, key, &found);
    return found ? locationValueAt(p, bin) : -1;
}

XQList* UniqueIndexData::fill(XQList* list, const char* pattern, bool ifAbsent) const {
    if (!list || !pattern) return nullptr;
    char prefix[kKeySlot + 1];
    auto add = [&](int32_t r) {
        if (ifAbsent) list->addLocationIfAbsent(r);
        else list->addLocation(r);
    };
    if (!cutPattern(pattern, prefix)) {
        int32_t r = valueForUniqueKey(prefix);
        if (r == -1) return nullptr;
        add(r);
        return list;
    }
    char like[kKeySlot + 2];
    std::snprintf(like, sizeof like, "%s*", prefix);
    char key[kKeySlot + 1];
    for (int b = 0; b < kBins; ++b) {
        for (int32_t i = 0; i < binCount(b); ++i) {
            keyFromSlot(collectionKeyAt(i, b), key);
            if (XQlikecmp(key, like) == 0) add(locationValueAt(i, b));
        }
    }
    return list->count() > 0 ? list : nullptr;
}

XQList* UniqueIndexData::fillList(XQList* list, const char* pattern) const { return fill(list, pattern, false); }
XQList* UniqueIndexData::fillListIfAbsent(XQList* list, const char* pattern) const {
    return fill(list, pattern, true);
}

// --- UniqueIndexControl ------------------------------------------------------


void UniqueIndexControl::createIndex() {
    ServerObject::setIndexesDirty(true);
    savedSinceModify_ = false;
    if (!IndexControl::willForceRebuild() && loadIndex()) return;
    Table* table = fieldObject_ ? fieldObject_->tableObject() : nullptr;
    StaticList* list = table ? table->getElementList() : nullptr;
    searchData_ = qv::make<UniqueIndexData>(list ? static_cast<uint32_t>(list->count()) : 0u);
    char line[200];
    if (fieldType_ == 'C') {
        searchData_->setCharacterType(true);
        std::snprintf(line, sizeof line, "%s is a unique character index. First 10 chars must be unique.",
                      columnName());
        ServerObject::logMessage(line);
    }
    IndexControl::forEachRow(*this, [this](const char* key, int32_t r) {
        if (searchData_->addRecordLocation(r, key)) return;
        // Said, not silent: the row stays out of this index until it is
        // rebuilt without the other row.
        char text[200];
        std::snprintf(text, sizeof text, "unique index of %s: record %d left out, its key is taken", columnName(), r);
        ServerObject::logMessage(text);
    });
    std::snprintf(line, sizeof line, "unique index rebuilt for %s", columnName());
    ServerObject::logMessage(line);
    wasLoaded_ = false;
    savedSinceModify_ = false;
}

bool UniqueIndexControl::loadIndex() {
    if (ServerObject::isNormalOperation()) return false;
    int32_t announced = 0;
    FILE* f = openIndexFileForLoad(fieldObject_, &announced);
    if (!f) return false;
    char line[kLineSize];
    char key[kKeySize];
    Ref<UniqueIndexData> data = qv::make<UniqueIndexData>(static_cast<uint32_t>(announced));
    if (fieldType_ == 'C') {
        data->setCharacterType(true);
        char text[200];
        std::snprintf(text, sizeof text,
                      "load index: %s is a unique character index. First 10 chars must be unique.", columnName());
        ServerObject::logMessage(text);
    }
    int32_t i = 0;
    for (; i < announced; ++i) {
        if (!QV_fgets_nocr(line, sizeof line, f)) break;
        keyOfLine(line, key);
        int32_t r = 0;
        if (!QV_fgets_nocr(line, sizeof line, f) || !recordKeyLine(line, &r)) break;
        // Each bin must ascend: a key at or below its bin's last one
        // means another sort order or a damaged file.
        int bin = valueBin(key, data->isCharacterType());
        int32_t n = data->binCount(bin);
        if (n > 0 && std::strncmp(data->collectionKeyAt(n - 1, bin), key, kKeySlot) >= 0) break;
        data->loadCollectionKey(key, r);
    }
    bool ended = closeIndexFileAfterLoad(f);
    if (i != announced || !ended) return false;
    searchData_ = data;
    wasLoaded_ = true;
    return true;
}

bool UniqueIndexControl::storeIndex() {
    if (!searchData_) searchData_ = qv::make<UniqueIndexData>();
    char key[kKeySize];
    bool allFit = true;
    for (int b = 0; b < UniqueIndexData::kBins && allFit; ++b) {
        for (int32_t i = 0; i < searchData_->binCount(b) && allFit; ++i) {
            keyFromSlot(searchData_->collectionKeyAt(i, b), key);
            allFit = keyFitsFile(key);
        }
    }
    if (!indexKeysFitLines(fieldObject_, columnName(), allFit)) {
        savedSinceModify_ = true;
        return true;
    }
    FILE* f = createIndexFileForStore(fieldObject_, searchData_->count());
    if (!f) return false;
    for (int b = 0; b < UniqueIndexData::kBins; ++b) {
        for (int32_t i = 0; i < searchData_->binCount(b); ++i) {
            keyFromSlot(searchData_->collectionKeyAt(i, b), key);
            writeIndexKeyLine(f, key);
            std::fprintf(f, "%d\n", searchData_->locationValueAt(i, b));
        }
    }
    if (!closeIndexFileAfterStore(f)) return false;
    savedSinceModify_ = true;
    return true;
}

bool UniqueIndexControl::storeIndexIfModified() { return savedSinceModify_ ? true : storeIndex(); }

bool UniqueIndexControl::insertRecord(staticRecord* record) {
    char key[kKeySize];
    getIndexValueOf(record, key);
    if (!searchData_) searchData_ = qv::make<UniqueIndexData>();
    if (!searchData_->addRecordLocation(record->keyNumber(), key)) return false;
    savedSinceModify_ = false;
    IndexControl::indexLog("INSERT", key, record->keyNumber(), fieldObject_);
    return true;
}

void UniqueIndexControl::removeRecord(staticRecord* record) {
    char key[kKeySize];
    getIndexValueOf(record, key);
    removeKey(key, record->keyNumber());
}

bool UniqueIndexControl::store(staticRecord* record, const char* key) {
    if (!searchData_) searchData_ = qv::make<UniqueIndexData>();
    bool entered = searchData_->addRecordLocation(record->keyNumber(), key);
    savedSinceModify_ = false;
    // Logged also when refused: a replay refuses it again.
    IndexControl::indexLog("INSERT", key, record->keyNumber(), fieldObject_);
    return entered;
}

void UniqueIndexControl::removeKey(const char* key, int32_t recordKey) {
    if (searchData_) searchData_->removeRecordLocation(recordKey, key);
    savedSinceModify_ = false;
    IndexControl::indexLog("REMOVE", key, recordKey, fieldObject_);
}

bool UniqueIndexControl::insertUniqueKey(const char* key, int32_t recordKey) {
    if (!searchData_) searchData_ = qv::make<UniqueIndexData>();
    bool entered = searchData_->addRecordLocation(recordKey, key);
    savedSinceModify_ = false;
    IndexControl::indexLog("INSERT", key, recordKey, fieldObject_);
    return entered;
}

void UniqueIndexControl::removeUniqueKey(const char* key, int32_t recordKey) { removeKey(key, recordKey); }

XQList* UniqueIndexControl::findString(const char* pattern, XQList* list) {
    return searchData_ ? searchData_->fillList(list, pattern) : nullptr;
}

XQList* UniqueIndexControl::findStringOr(const char* pattern, XQList* list) {
    return searchData_ ? searchData_->fillListIfAbsent(list, pattern) : nullptr;
}

void UniqueIndexControl::dropIndex() { QV_removeFile(indexFilePath(fieldObject_).c_str()); }

FieldIndex* UniqueIndexControl::loadCommandFromLog(char* text) {
    if (!wasLoaded_) return this;
    char* command = nullptr;
    char* key = nullptr;
    int32_t r = 0;
    if (!text || !IndexControl::splitLogLine(text, &command, &key, &r)) return nullptr;
    char nullKey[] = "\n";
    if (isNullKeyLine(key)) key = nullKey;
    if (!searchData_) searchData_ = qv::make<UniqueIndexData>();
    if (std::strcmp(command, "INSERT") == 0) searchData_->addRecordLocation(r, key);
    else if (std::strcmp(command, "REMOVE") == 0) searchData_->removeRecordLocation(r, key);
    else return nullptr;
    savedSinceModify_ = false;
    return this;
}

void UniqueIndexControl::generatedKeyStringFor(int64_t value, char key[kKeySize]) {
    unsigned char bytes[32];
    switch (fieldType_) {
    case 'C': case 'D': case 'O': case 'T': {
        std::string text = std::to_string(value);
        std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%s", text.c_str());
        break;
    }
    case '!': case 'F': putLEDouble(bytes, static_cast<double>(value)); break;
    case 'I': case 'L': putLE32s(bytes, static_cast<int32_t>(value)); break;
    default: putLE64s(bytes, value); break;
    }
    getStringValueOf(bytes, key);
}

int32_t UniqueIndexControl::valueForUniqueKey(const char* key) {
    return searchData_ ? searchData_->valueForUniqueKey(key) : -1;
}

} // namespace qv
