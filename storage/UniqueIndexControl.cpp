/*
 * Keeps a map from index key to one record key in memory, and saves, reloads and rebuilds it.
 * Building starts with createIndex, which takes the index file if loadIndex accepts it and
 * otherwise feeds the table's rows to buildFrom. Later inserts and removals go through the control
 * to UniqueIndexData and on to the index log, and clear savedSinceModify_ so that the next
 * storeIndexIfModified writes the file again. The data sits either in 256 sorted bins or in runs
 * of numbers, and a key the runs cannot hold moves everything to the bins. Numeric pairs read from
 * a file wait in loading_ and are invisible to lookups until finishLoad has run.
 */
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
#include "storage/XQList.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {

namespace {
constexpr int kLineSize = 512;
// Row counts up to this one give each bin room for 4 entries; 10001 rows give 10001 / 256 = 39.
constexpr uint32_t kSizedAbove = 10000;

} // namespace

// The digit 0, lower-case letters and the terminator all give 0, so the result stays within 0 to
// 15 and two of them make a bin from 0 to 255.
int mapCharacterToBin(char c) noexcept {
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The hexadecimal key "1A3" goes to bin 16 * 1 + 10 = 26, and the one-digit key "A" to 160, its
// missing second digit counting as 0. The character key "AB" goes to 65 + 66 = 131. The file's
// order rests on this rule, so changing it makes loadIndex misjudge files already written.
int valueBin(const char* key, bool characterType) noexcept {
    if (!key) return 0;
    if (characterType) {
        int sum = 0;
        for (size_t i = 0; i < kKeySlot && key[i]; ++i) sum += static_cast<signed char>(key[i]);
        // The remainder of a negative sum would be negative or zero in C++ and could not index the
        // bins, so negative sums share bin 0.
        return sum < 0 ? 0 : sum % 256;
    }
    int bin = 16 * mapCharacterToBin(key[0]);
    // The second character is read only when the first is not the terminator; an empty key has
    // nothing behind it.
    if (key[0]) bin += mapCharacterToBin(key[1]);
    return bin;
}

// --- UniqueIndexData ---------------------------------------------------------

namespace {
constexpr size_t kKeyText = FieldIndex::kKeySize;
// The NULL key is the text of a single newline.
bool isNullKey(const char* key) noexcept { return key && key[0] == '\n' && key[1] == '\0'; }
} // namespace

UniqueIndexData::UniqueIndexData() : UniqueIndexData(0) {}

UniqueIndexData::UniqueIndexData(uint32_t n) : room_(n > kSizedAbove ? n / kBins : 4) { makeBins(); }

// Does nothing when bins exist, so callers need not check. A key and its record key share the same
// position in the two storages of a bin, and every insertion or removal must touch both.
void UniqueIndexData::makeBins() {
    if (!keyStorage_.empty()) return;
    keyStorage_.reserve(kBins);
    valueList_.reserve(kBins);
    for (int b = 0; b < kBins; ++b) {
        keyStorage_.push_back(std::make_unique<QVStorage>(room_, static_cast<uint32_t>(kKeySlot)));
        valueList_.push_back(std::make_unique<QVStorage>(room_, static_cast<uint32_t>(sizeof(int32_t))));
    }
}

// The request is ignored once anything is entered or waiting in loading_, because the switch drops
// or creates storage without carrying pairs across. becomeText is the way over for a filled index.
void UniqueIndexData::setNumericType(bool on) noexcept {
    if (on == numeric_ || count() > 0 || !loading_.empty()) return;
    numeric_ = on;
    if (on) {
        // The bins' room would be most of the heap of a large table.
        keyStorage_.clear();
        valueList_.clear();
    } else {
        makeBins();
    }
}

// Pairs still waiting in loading_ are not counted, so in the numeric form the result is complete
// only after finishLoad.
int32_t UniqueIndexData::count() const noexcept {
    if (numeric_) return static_cast<int32_t>(numbers_) + (nullRecord_ >= 0 ? 1 : 0);
    int32_t n = 0;
    for (int b = 0; b < kBins; ++b) n += binCount(b);
    return n;
}

// The numeric form has released its bins, hence the test before indexing.
int32_t UniqueIndexData::binCount(int bin) const noexcept {
    return keyStorage_.empty() ? 0 : static_cast<int32_t>(keyStorage_[static_cast<size_t>(bin)]->count());
}

const char* UniqueIndexData::collectionKeyAt(int32_t position, int bin) const {
    if (bin < 0 || bin >= kBins || position < 0 || keyStorage_.empty()) return nullptr;
    return static_cast<const char*>(keyStorage_[static_cast<size_t>(bin)]->elementAt(static_cast<uint32_t>(position)));
}

int32_t UniqueIndexData::locationValueAt(int32_t position, int bin) const {
    if (bin < 0 || bin >= kBins || position < 0 || valueList_.empty()) return -1;
    const void* p = valueList_[static_cast<size_t>(bin)]->elementAt(static_cast<uint32_t>(position));
    int32_t v = -1;
    if (p) std::memcpy(&v, p, sizeof v);
    return v;
}

// Returns where the key is, or where it must be inserted to keep the bin sorted. With "1A1" and
// "1A3" in bin 26, a search for "1A2" ends at 1 with found false. Comparison stops after kKeySlot
// characters, so longer keys with the same beginning count as one key.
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

// The numeric form ------------------------------------------------------------

size_t UniqueIndexData::runOf(uint32_t number) const noexcept {
    // Runs are sorted by first, so the only run that can hold number is the one just before the
    // first run starting above it.
    const size_t next = runs_.lowerBound([number](const Run& r) { return r.first <= number; });
    if (next == 0) return runs_.size();
    const Run& run = runs_[next - 1];
    // The subtraction cannot wrap, since run.first is not above number, and it avoids first +
    // length, which can overflow 32 bits. A run from 10 of length 5 holds 14 (4 < 5) but not 15.
    return number - run.first < run.length ? next - 1 : runs_.size();
}

// In the text form the number is turned into its key text and searched in the bins, so callers get
// an answer in either form.
int32_t UniqueIndexData::valueForNumber(uint32_t number) const {
    if (!numeric_) {
        char key[kKeyText];
        hexKey(number, key);
        return valueForUniqueKey(key);
    }
    size_t i = runOf(number);
    if (i == runs_.size()) return -1;
    const Run& run = runs_[i];
    // Record keys rise in step with the numbers: in a run from 100 with record 7, number 103 has
    // record 10.
    return run.record + static_cast<int32_t>(number - run.first);
}

// Extends a neighbouring run when both the number and the record key continue it, and otherwise
// starts a new run. Adding 8 beside a run that ends at 7 still makes a separate run if the record
// keys are not consecutive.
bool UniqueIndexData::addNumber(uint32_t number, int32_t recordKey) {
    // The first run after number; the run before it holds number, if any does.
    const size_t i = runs_.lowerBound([number](const Run& r) { return r.first <= number; });
    if (i > 0 && number - runs_[i - 1].first < runs_[i - 1].length) return false;
    // 64-bit sums: a run may end at the last number or record key.
    auto follows = [](const Run& r, uint32_t v, int32_t rk) {
        return uint64_t{r.first} + r.length == v && int64_t{r.record} + r.length == rk;
    };
    bool joinsPrevious = i > 0 && follows(runs_[i - 1], number, recordKey);
    bool joinsNext = i < runs_.size() && uint64_t{number} + 1 == runs_[i].first &&
                     int64_t{recordKey} + 1 == runs_[i].record;
    // The new number closes a gap. With runs {5, 2, 50} and {8, 1, 53}, adding 7 with record 52
    // leaves the single run {5, 4, 50}.
    if (joinsPrevious && joinsNext) {
        // The next run's length must be added before that run is erased.
        runs_.at(i - 1).length += 1 + runs_[i].length;
        runs_.erase(i);
    } else if (joinsPrevious) {
        ++runs_.at(i - 1).length;
    } else if (joinsNext) {
        const Run& next = runs_[i];
        runs_.replace(i, Run{number, next.length + 1, recordKey});
    } else {
        runs_.insert(i, Run{number, 1, recordKey});
    }
    ++numbers_;
    return true;
}

// Takes one number out by dropping, shortening or splitting its run. Nothing changes when the
// number is absent or belongs to another record key.
bool UniqueIndexData::removeNumber(uint32_t number, int32_t recordKey) {
    size_t i = runOf(number);
    if (i == runs_.size()) return false;
    // A copy, because the branches below change or erase the run in place while still needing its
    // old values.
    const Run r = runs_[i];
    uint32_t offset = number - r.first;
    if (r.record + static_cast<int32_t>(offset) != recordKey) return false;
    if (r.length == 1) {
        runs_.erase(i);
    } else if (offset == 0) {
        runs_.replace(i, Run{r.first + 1, r.length - 1, r.record + 1});
    } else if (offset == r.length - 1) {
        --runs_.at(i).length;
    } else {
        // Removal from the middle splits the run. Taking 12 out of {10, 5, 100} gives offset 2, so
        // {10, 2, 100} stays and {13, 2, 103} is inserted behind it.
        Run after{number + 1, r.length - offset - 1, r.record + static_cast<int32_t>(offset) + 1};
        runs_.at(i).length = offset;
        runs_.insert(i + 1, after);
    }
    --numbers_;
    return true;
}

// Costs a pass over all keys and happens at most once per filled index, as nothing here turns a
// filled text form back into runs.
void UniqueIndexData::becomeText() {
    if (!numeric_) return;
    // Waiting pairs are settled first, so that count() gives the right reservation and repeated
    // numbers are already gone.
    finishLoad();
    std::vector<std::pair<std::string, int32_t>> pairs;
    pairs.reserve(static_cast<size_t>(count()));
    forEachKey([&](const char* key, int32_t r) {
        pairs.emplace_back(key, r);
        return true;
    });
    // The flag must be off before the pairs are entered again; otherwise loadCollectionKey would
    // put them back into loading_ instead of the bins.
    numeric_ = false;
    runs_.clear();
    runs_.shrink();
    numbers_ = 0;
    nullRecord_ = -1;
    makeBins();
    // File order: each bin ascends, so every pair appends.
    for (auto& [key, r] : pairs) loadCollectionKey(key.c_str(), r);
}

void UniqueIndexData::finishLoad() {
    if (loading_.empty()) return;
    // File order is not numeric order: "100" comes before "11" because its bin is lower. Sorting
    // lets the loop append runs or lengthen the last one without searching for a place. That
    // relies on any runs already held lying below the numbers being settled.
    std::sort(loading_.begin(), loading_.end());
    for (auto& [number, r] : loading_) {
        // A number read twice (two key texts cannot name one number, so
        // only a damaged file) keeps its first record, as the text form's
        // ascending check keeps the first line.
        if (runs_.size() != 0 && runOf(number) != runs_.size()) continue;
        Run* last = runs_.size() == 0 ? nullptr : &runs_.at(runs_.size() - 1);
        if (last && uint64_t{last->first} + last->length == number && int64_t{last->record} + last->length == r) {
            ++last->length;
        } else {
            runs_.pushBack(Run{number, 1, r});
        }
        ++numbers_;
    }
    loading_.clear();
    loading_.shrink_to_fit();
    runs_.shrink();
}

// Both forms -----------------------------------------------------------------

void UniqueIndexData::loadCollectionKey(const char* key, int32_t recordKey) {
    uint32_t number = 0;
    // The NULL key has no number, so it never reaches loading_; the first record key read for it
    // stays.
    if (numeric_ && isNullKey(key)) {
        if (nullRecord_ < 0) nullRecord_ = recordKey;
        return;
    }
    if (numeric_ && numberOfKey(key, &number)) {
        loading_.emplace_back(number, recordKey);
        return;
    }
    // Reached by a text form, for which this call does nothing, or by a numeric form given a key
    // that is no number. The pair is then appended without comparison, so the caller must supply
    // each bin's keys in ascending order and without repeats.
    becomeText();
    int bin = valueBin(key, isCharacterType_);
    char slot[kKeySlot];
    slotFromKey(key, slot);
    keyStorage_[static_cast<size_t>(bin)]->addElement(slot);
    valueList_[static_cast<size_t>(bin)]->addElement(&recordKey);
}

bool UniqueIndexData::addRecordLocation(int32_t recordKey, const char* key) {
    if (numeric_) {
        // Pairs still waiting would be missed by the duplicate test, so they are settled before
        // the key is looked at.
        finishLoad();
        uint32_t number = 0;
        if (isNullKey(key)) {
            if (nullRecord_ >= 0) return false;
            nullRecord_ = recordKey;
            return true;
        }
        if (numberOfKey(key, &number)) return addNumber(number, recordKey);
        // One key that is no canonical number converts the whole index, after which the key is
        // entered through the bins below.
        becomeText();
    }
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

// The record key must match as well as the key. A row refused for a taken key can therefore be
// removed later without taking away the entry of the row that holds the key.
bool UniqueIndexData::removeRecordLocation(int32_t recordKey, const char* key) {
    if (numeric_) {
        finishLoad();
        uint32_t number = 0;
        if (isNullKey(key)) {
            // The first test matters for a recordKey of -1, which would otherwise equal the marker
            // for no NULL entry.
            if (nullRecord_ < 0 || nullRecord_ != recordKey) return false;
            nullRecord_ = -1;
            return true;
        }
        // A key the numeric form cannot hold is not there.
        return numberOfKey(key, &number) && removeNumber(number, recordKey);
    }
    int bin = valueBin(key, isCharacterType_);
    bool found = false;
    int32_t p = position(bin, key, &found);
    if (!found || locationValueAt(p, bin) != recordKey) return false;
    keyStorage_[static_cast<size_t>(bin)]->removeElementAt(static_cast<uint32_t>(p));
    valueList_[static_cast<size_t>(bin)]->removeElementAt(static_cast<uint32_t>(p));
    return true;
}

// A key that is no number answers -1 in the numeric form without converting it, since such a form
// cannot contain it.
int32_t UniqueIndexData::valueForUniqueKey(const char* key) const {
    if (!key) return -1;
    if (numeric_) {
        if (isNullKey(key)) return nullRecord_;
        uint32_t number = 0;
        return numberOfKey(key, &number) ? valueForNumber(number) : -1;
    }
    int bin = valueBin(key, isCharacterType_);
    bool found = false;
    int32_t p = position(bin, key, &found);
    return found ? locationValueAt(p, bin) : -1;
}

bool UniqueIndexData::forEachKey(const std::function<bool(const char*, int32_t)>& visit) const {
    char key[kKeyText];
    if (!numeric_) {
        for (int b = 0; b < kBins; ++b) {
            for (int32_t i = 0; i < binCount(b); ++i) {
                // The text handed to visit lies in a local buffer that the next key overwrites, so
                // a visitor that keeps keys must copy them, as becomeText does.
                keyFromSlot(collectionKeyAt(i, b), key);
                if (!visit(key, locationValueAt(i, b))) return false;
            }
        }
        return true;
    }
    // The file's order: bins by the bin rule, byte order within a bin. The
    // texts of one bin share their first two digits, so a bin's numbers are
    // gathered and sorted as texts.
    struct Entry {
        char text[kKeyText];
        int32_t record;
    };
    // The numeric form copies every key here before the first visit, so a visitor that stops early
    // saves visits but not this memory.
    std::vector<std::vector<Entry>> bins(kBins);
    auto enter = [&](const char* text, int32_t r) {
        Entry e{};
        std::snprintf(e.text, sizeof e.text, "%s", text);
        e.record = r;
        // The bin rule for hexadecimal keys applies here whatever isCharacterType_ says, as these
        // texts come from numbers or the NULL key.
        bins[static_cast<size_t>(valueBin(text, false))].push_back(e);
    };
    // A newline has no digit value, which puts the NULL key in bin 0, and it sorts below all
    // digits there, so it is visited first.
    if (nullRecord_ >= 0) enter("\n", nullRecord_);
    auto visitNumber = [&](uint32_t number, int32_t r) {
        hexKey(number, key);
        enter(key, r);
    };
    runs_.forEachFrom(0, [&](const Run& run) {
        for (uint32_t i = 0; i < run.length; ++i) visitNumber(run.first + i, run.record + static_cast<int32_t>(i));
        return true;
    });
    // The method is const and cannot call finishLoad, so it sorts a copy of the waiting pairs and
    // includes them.
    std::vector<std::pair<uint32_t, int32_t>> pending(loading_);
    std::sort(pending.begin(), pending.end());
    for (auto& [number, r] : pending) visitNumber(number, r);
    for (auto& bin : bins) {
        std::sort(bin.begin(), bin.end(),
                  [](const Entry& a, const Entry& b) { return std::strncmp(a.text, b.text, kKeySlot) < 0; });
        for (const Entry& e : bin) {
            if (!visit(e.text, e.record)) return false;
        }
    }
    return true;
}

XQList* UniqueIndexData::fill(XQList* list, const char* pattern, bool ifAbsent) const {
    if (!list || !pattern) return nullptr;
    char prefix[kKeySlot + 1];
    auto add = [&](int32_t r) {
        if (ifAbsent) list->addLocationIfAbsent(r);
        else list->addLocation(r);
    };
    // When cutPattern answers false, a single key lookup is enough; otherwise every key is walked
    // and compared with the pattern.
    if (!cutPattern(pattern, prefix)) {
        int32_t r = valueForUniqueKey(prefix);
        if (r == -1) return nullptr;
        add(r);
        return list;
    }
    // Room for a prefix of kKeySlot characters, the star and the terminator.
    char like[kKeySlot + 2];
    std::snprintf(like, sizeof like, "%s*", prefix);
    forEachKey([&](const char* key, int32_t r) {
        if (XQlikecmp(key, like) == 0) add(r);
        return true;
    });
    return list->count() > 0 ? list : nullptr;
}

XQList* UniqueIndexData::fillList(XQList* list, const char* pattern) const { return fill(list, pattern, false); }
XQList* UniqueIndexData::fillListIfAbsent(XQList* list, const char* pattern) const {
    return fill(list, pattern, true);
}

// --- UniqueIndexControl ------------------------------------------------------



Ref<UniqueIndexData> UniqueIndexControl::newData(uint32_t n) const {
    // A numeric column passes 0 because the constructor makes bins at once and setNumericType then
    // discards them; sizing them for a large table would be wasted.
    Ref<UniqueIndexData> data = qv::make<UniqueIndexData>(hasNumericKeys(fieldType_) ? 0u : n);
    if (fieldType_ == 'C') data->setCharacterType(true);
    data->setNumericType(hasNumericKeys(fieldType_));
    return data;
}

// Skips building a key text where the number can be derived directly, and otherwise searches with
// the same key that a stored row of this value would have.
int32_t UniqueIndexControl::valueForUniqueValue(int64_t value) {
    if (!searchData_) return -1;
    if (searchData_->isNumericForm() && (fieldType_ == 'Q' || fieldType_ == 'I' || fieldType_ == 'L')) {
        // The key of such a value is the text of its low 32 bits.
        return searchData_->valueForNumber(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    }
    char key[kKeySize];
    generatedKeyStringFor(value, key);
    return searchData_->valueForUniqueKey(key);
}

void UniqueIndexControl::createIndex() {
    ServerObject::setIndexesDirty(true);
    savedSinceModify_ = false;
    // A failed load is not an error: the index is then built from the table's rows.
    if (!IndexControl::willForceRebuild() && loadIndex()) return;
    int32_t rows = 0;
    RowFeed feed = rowsOfTable(&rows);
    buildFrom(feed, rows);
}

// Does not look at the index file, and answers true even if rows were left out for taken keys.
bool UniqueIndexControl::createIndexFrom(const RowFeed& feed, int32_t rows) {
    ServerObject::setIndexesDirty(true);
    savedSinceModify_ = false;
    buildFrom(feed, rows);
    return true;
}

// rows serves only to size the bins; the feed decides how many entries there are. The previous
// data is given up before the first row arrives.
void UniqueIndexControl::buildFrom(const RowFeed& feed, int32_t rows) {
    searchData_ = newData(rows > 0 ? static_cast<uint32_t>(rows) : 0u);
    char line[200];
    if (fieldType_ == 'C') {
        std::snprintf(line, sizeof line, "%s is a unique character index. First 10 chars must be unique.",
                      columnName());
        ServerObject::logMessage(line);
    }
    char key[kKeySize];
    feed([this, &key](const unsigned char* value, int32_t r) {
        getStringValueOf(value, key);
        if (searchData_->addRecordLocation(r, key)) return;
        // Said, not silent: the row stays out of this index until it is
        // rebuilt without the other row.
        char text[200];
        std::snprintf(text, sizeof text, "unique index of %s: record %d left out, its key is taken", columnName(), r);
        ServerObject::logMessage(text);
    });
    std::snprintf(line, sizeof line, "unique index rebuilt for %s", columnName());
    ServerObject::logMessage(line);
    // With this flag off, loadCommandFromLog skips log lines, since the entries were taken from
    // the rows themselves and not from an older file.
    wasLoaded_ = false;
    savedSinceModify_ = false;
}

// Reads into a separate data object and puts it in place only after the whole file has passed, so
// a failed load leaves searchData_ as it was.
bool UniqueIndexControl::loadIndex() {
    if (ServerObject::isNormalOperation()) return false;
    int32_t announced = 0;
    FILE* f = openIndexFileForLoad(fieldObject_, &announced);
    if (!f) return false;
    char line[kLineSize];
    char key[kKeySize];
    Ref<UniqueIndexData> data = newData(static_cast<uint32_t>(announced));
    if (fieldType_ == 'C') {
        char text[200];
        std::snprintf(text, sizeof text,
                      "load index: %s is a unique character index. First 10 chars must be unique.", columnName());
        ServerObject::logMessage(text);
    }
    // The last key of each bin so far, as its slot.
    std::vector<std::array<char, kKeySlot>> lastOf(UniqueIndexData::kBins, std::array<char, kKeySlot>{});
    int32_t i = 0;
    for (; i < announced; ++i) {
        if (!QV_fgets_nocr(line, sizeof line, f)) break;
        keyOfLine(line, key);
        int32_t r = 0;
        // An entry is two lines, the key and then its record key. Stopping at a missing or
        // malformed line leaves i below announced, which fails the load after the loop.
        if (!QV_fgets_nocr(line, sizeof line, f) || !recordKeyLine(line, &r)) break;
        // Each bin must ascend: a key at or below its bin's last one
        // means another sort order or a damaged file.
        int bin = valueBin(key, data->isCharacterType());
        // An empty slot means that the bin has had no key yet, so there is nothing to compare
        // with.
        if (lastOf[bin][0] != '\0' && std::strncmp(lastOf[bin].data(), key, kKeySlot) >= 0) break;
        slotFromKey(key, lastOf[bin].data());
        if (lastOf[bin][0] == '\0') break;  // an empty key is never written
        data->loadCollectionKey(key, r);
    }
    // The loop leaves by break on bad input so that the file is closed here in every case, before
    // the result is judged.
    bool ended = closeIndexFileAfterLoad(f);
    if (i != announced || !ended) return false;
    // Numeric pairs must be settled before the data is published, or lookups would not find them.
    data->finishLoad();
    searchData_ = data;
    wasLoaded_ = true;
    return true;
}

// An index without data is written as an empty one. The keys are walked twice, first to see
// whether all can be written as lines and then to write them.
bool UniqueIndexControl::storeIndex() {
    if (!searchData_) searchData_ = newData();
    // The walk stops at the first key that does not fit, and that stop is what makes allFit false.
    bool allFit = searchData_->forEachKey([](const char* key, int32_t) { return keyFitsFile(key); });
    if (!indexKeysFitLines(fieldObject_, columnName(), allFit)) {
        // No file is written here, yet the index is marked as saved, so storeIndexIfModified does
        // not try again until the next change.
        savedSinceModify_ = true;
        return true;
    }
    // The count written here must equal the number of entries that follow, because loadIndex
    // rejects a file where they differ.
    FILE* f = createIndexFileForStore(fieldObject_, searchData_->count());
    if (!f) return false;
    searchData_->forEachKey([f](const char* key, int32_t r) {
        writeIndexKeyLine(f, key);
        std::fprintf(f, "%d\n", r);
        return true;
    });
    // The index counts as saved only once closing has succeeded; after a failure the next
    // storeIndexIfModified tries again.
    if (!closeIndexFileAfterStore(f)) return false;
    savedSinceModify_ = true;
    return true;
}

bool UniqueIndexControl::storeIndexIfModified() { return savedSinceModify_ ? true : storeIndex(); }

bool UniqueIndexControl::insertRecord(staticRecord* record) {
    char key[kKeySize];
    getIndexValueOf(record, key);
    if (!searchData_) searchData_ = newData();
    if (!searchData_->addRecordLocation(record->keyNumber(), key)) return false;
    savedSinceModify_ = false;
    IndexControl::indexLog("INSERT", key, record->keyNumber(), fieldObject_);
    return true;
}

// The key is computed from the record as it is now, so call this while the record still holds the
// value it was indexed under.
void UniqueIndexControl::removeRecord(staticRecord* record) {
    char key[kKeySize];
    getIndexValueOf(record, key);
    removeKey(key, record->keyNumber());
}

// Unlike insertRecord, a refusal here still clears savedSinceModify_, so the next conditional
// store writes the file.
bool UniqueIndexControl::store(staticRecord* record, const char* key) {
    if (!searchData_) searchData_ = newData();
    bool entered = searchData_->addRecordLocation(record->keyNumber(), key);
    savedSinceModify_ = false;
    // Logged also when refused: a replay refuses it again.
    IndexControl::indexLog("INSERT", key, record->keyNumber(), fieldObject_);
    return entered;
}

// The removal is logged and the index marked as changed even if no matching entry was found.
void UniqueIndexControl::removeKey(const char* key, int32_t recordKey) {
    if (searchData_) searchData_->removeRecordLocation(recordKey, key);
    savedSinceModify_ = false;
    IndexControl::indexLog("REMOVE", key, recordKey, fieldObject_);
}

bool UniqueIndexControl::insertUniqueKey(const char* key, int32_t recordKey) {
    if (!searchData_) searchData_ = newData();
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

// Deletes just the file; the data in memory and the flags remain.
void UniqueIndexControl::dropIndex() { QV_removeFile(indexFilePath(fieldObject_).c_str()); }

// Replays one log line onto an index that came from its file. Returns this when the line was
// applied or skipped, and nullptr when it could not be understood. It changes the data directly
// instead of through store or removeKey, which would log the line again.
FieldIndex* UniqueIndexControl::loadCommandFromLog(char* text) {
    if (!wasLoaded_) return this;
    char* command = nullptr;
    char* key = nullptr;
    int32_t r = 0;
    if (!text || !IndexControl::splitLogLine(text, &command, &key, &r)) return nullptr;
    // The log writes the NULL key in a form of its own, which is turned back into the newline text
    // that the data expects.
    char nullKey[] = "\n";
    if (isNullKeyLine(key)) key = nullKey;
    if (!searchData_) searchData_ = newData();
    // A refused insert is ignored, so replaying one that was refused when logged leaves the same
    // entries.
    if (std::strcmp(command, "INSERT") == 0) searchData_->addRecordLocation(r, key);
    else if (std::strcmp(command, "REMOVE") == 0) searchData_->removeRecordLocation(r, key);
    else return nullptr;
    savedSinceModify_ = false;
    return this;
}

// Lays the value out as the bytes a column of this type would hold and passes them to
// getStringValueOf, which buildFrom also uses for rows. Both paths must agree, or lookups would
// miss rows that are in the index.
void UniqueIndexControl::generatedKeyStringFor(int64_t value, char key[kKeySize]) {
    // The longest decimal text of a 64-bit value has 20 characters, so it fits with its
    // terminator.
    unsigned char bytes[32];
    switch (fieldType_) {
    case 'C': case 'D': case 'O': case 'T': {
        std::string text = std::to_string(value);
        std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%s", text.c_str());
        break;
    }
    case '!': case 'F': putLEDouble(bytes, static_cast<double>(value)); break;
    // These types keep 32 bits, so a larger value loses its upper half before the key is made.
    case 'I': case 'L': putLE32s(bytes, static_cast<int32_t>(value)); break;
    default: putLE64s(bytes, value); break;
    }
    getStringValueOf(bytes, key);
}

int32_t UniqueIndexControl::valueForUniqueKey(const char* key) {
    return searchData_ ? searchData_->valueForUniqueKey(key) : -1;
}

} // namespace qv
