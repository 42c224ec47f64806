#include "sql/tempRecord.h"

#include "core/Bytes.h"
#include "core/Collation.h"
#include "sql/CalcColumn.h"
#include "sql/InfoRoot.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

namespace qv {

RecordPin::RecordPin(StaticList* list, int32_t key) {
    if (list && key >= 0) rec_ = list->findRecord(key);
}

RecordPin& RecordPin::operator=(RecordPin&& o) noexcept {
    if (this != &o) {
        reset();
        rec_ = o.rec_;
        o.rec_ = nullptr;
    }
    return *this;
}

void RecordPin::reset() noexcept {
    if (rec_) rec_->unlock();
    rec_ = nullptr;
}

// --- tempRecord ----------------------------------------------------------------

tempRecord::tempRecord(InfoRoot* root) noexcept { initWithInfoRoot(root); }

tempRecord* tempRecord::initWithInfoRoot(InfoRoot* root) noexcept {
    infoRoot_ = root;
    for (int32_t& r : recs_) r = -1;
    viewed_ = 0;
    sortKey_.clear();
    return this;
}

tempRecord* tempRecord::addRecord(int32_t slot, staticRecord* rec) noexcept {
    return setRecordLocation(slot, rec ? rec->keyNumber() : -1);
}

tempRecord* tempRecord::setRecordLocation(int32_t slot, int32_t key) noexcept {
    if (slot < 0 || slot >= kSlots) return nullptr;
    recs_[slot] = key;
    return this;
}

int32_t tempRecord::getRecordLocation(int32_t slot) const noexcept {
    return slot >= 0 && slot < kSlots ? recs_[slot] : -1;
}

StaticList* tempRecord::listOf(int32_t slot) const {
    if (!infoRoot_ || getRecordLocation(slot) < 0) return nullptr;
    Table* table = infoRoot_->getTable(slot);
    return table ? table->elementList() : nullptr;
}

staticRecord* tempRecord::getRecord(int32_t slot) const {
    StaticList* list = listOf(slot);
    if (!list) return nullptr;
    staticRecord* rec = list->findRecord(recs_[slot]);
    if (rec) rec->unlock();
    return rec;
}

const record* tempRecord::readRow(int32_t slot, RecordPin& hold) const {
    if (hasView(slot) && recs_[slot] >= 0) return views_[slot];
    hold = pin(slot);
    return hold.get();
}

const unsigned char* tempRecord::getField(int32_t slot, int32_t field) {
    if (hasView(slot) && recs_[slot] >= 0 && field >= 0) {
        Table* table = infoRoot_->getTable(slot);
        return field < table->numFields() ? views_[slot]->getField(field) : nullptr;
    }
    staticRecord* rec = getRecord(slot);
    if (!rec || field < 0) return nullptr;
    Table* table = infoRoot_->getTable(slot);
    if (field >= table->numFields()) return nullptr;
    return rec->getField(field);
}

const unsigned char* tempRecord::getNNField(int32_t slot, int32_t field) {
    static const unsigned char kEmpty[1] = {0};
    const unsigned char* value = getField(slot, field);
    return value ? value : kEmpty;
}

RecordPin tempRecord::pin(int32_t slot) const { return RecordPin(listOf(slot), getRecordLocation(slot)); }

tempRecord* tempRecord::lock(int32_t slot) {
    StaticList* list = listOf(slot);
    if (!list) return nullptr;
    return list->findRecord(recs_[slot]) ? this : nullptr;
}

tempRecord* tempRecord::unlock(int32_t slot) {
    StaticList* list = listOf(slot);
    if (!list) return nullptr;
    staticRecord* rec = list->findRecord(recs_[slot]);
    if (!rec) return nullptr;
    rec->unlock();  // the fetch's own lock
    rec->unlock();  // the lock given back
    return this;
}

tempRecord* tempRecord::lockAll() {
    for (int32_t s = 0; s < kSlots; ++s) lock(s);
    return this;
}

tempRecord* tempRecord::unlockAll() {
    for (int32_t s = 0; s < kSlots; ++s) unlock(s);
    return this;
}

staticRecord* tempRecord::updateUsing(ValueList* list) {
    RecordPin row = pin(0);
    return row ? row.get()->updateUsing(list) : nullptr;
}

void tempRecord::deleteRow(ValueList* list) {
    RecordPin row = pin(0);
    if (!row) return;
    // The delete gives every lock of the record back, the pin's included.
    staticRecord* rec = row.get();
    (void)row.release();
    rec->deleteRecord(list);
}

namespace {

template <class T>
int order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Texts by collation, equal-collating ones by their bytes.
int textOrder(const char* a, const char* b) {
    const int c = XQsortCmp(a, b, 256);
    if (c != 0) return c < 0 ? -1 : 1;
    return order(std::strcmp(a, b), 0);
}

int storedOrder(char type, const unsigned char* a, const unsigned char* b) {
    // NULL (and an empty slot, which reads as NULL) before every value.
    const bool na = !a || isNullValue(type, a);
    const bool nb = !b || isNullValue(type, b);
    if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
    switch (type) {
    case 'C': case 'D': case 'O': case 'T':
        return textOrder(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    case 'I': case 'L': return order(getLE32s(a), getLE32s(b));
    case 'M': case 'Q': return order(getLE64s(a), getLE64s(b));
    case '!': case 'F': return order(getLEDouble(a), getLEDouble(b));
    default: return 0;
    }
}

// Loads the expression from a row with every slot of it pinned, so no value
// is read from a page that could leave the buffer meanwhile.
void loadPinned(CalcColumn* calc, tempRecord& row) {
    RecordPin pins[tempRecord::kSlots];
    for (int32_t s = 0; s < tempRecord::kSlots; ++s) pins[s] = row.pin(s);
    calc->setValuesUsingTempRecord(row);
}

int expressionOrder(CalcColumn* calc, tempRecord& a, tempRecord& b) {
    loadPinned(calc, a);
    switch (calc->naturalType()) {
    case 'C': case 'D': case 'O': case 'T': {
        const std::string left(calc->forceToType('C').text());
        loadPinned(calc, b);
        return textOrder(left.c_str(), calc->forceToType('C').text());
    }
    case 'I': case 'L': {
        const char t = calc->naturalType();
        const int32_t left = calc->forceToType(t).int32();
        loadPinned(calc, b);
        return order(left, calc->forceToType(t).int32());
    }
    case 'M': case 'Q': {
        const int64_t left = calc->forceToType('Q').int64();
        loadPinned(calc, b);
        return order(left, calc->forceToType('Q').int64());
    }
    case '!': case 'F': {
        const double left = calc->forceToType('F').real();
        loadPinned(calc, b);
        return order(left, calc->forceToType('F').real());
    }
    default: return 0;
    }
}

} // namespace

void tempRecord::cacheSortKey(const int32_t* flds, const int32_t* tbls, CalcColumn* const* calcs) {
    sortKey_.clear();
    for (int32_t i = 0; i < kSlots && flds[i] != -1; ++i) {
        if (calcs[i]) {
            sortKey_.push_back('E');
            continue;
        }
        RecordPin hold;
        const record* p = readRow(tbls[i], hold);
        Table* table = infoRoot_ ? infoRoot_->getTable(tbls[i]) : nullptr;
        if (!p || !table || flds[i] < 0 || flds[i] >= table->numFields()) {
            sortKey_.push_back('N');
            continue;
        }
        const char type = table->getType(flds[i]);
        const unsigned char* v = p->getField(flds[i]);
        if (isNullValue(type, v) || valueWidth(type) == 0) {
            sortKey_.push_back(valueWidth(type) == 0 ? 'E' : 'N');
            continue;
        }
        sortKey_.push_back(type);
        sortKey_.append(reinterpret_cast<const char*>(v), static_cast<size_t>(valueLength(type, v)));
    }
}

namespace {

// The bytes a cached value takes after its type code.
size_t cachedWidth(char type, const char* p) {
    switch (type) {
    case 'N': case 'E': return 0;
    case 'I': case 'L': return 4;
    case 'M': case 'Q': case '!': case 'F': return 8;
    default: return std::strlen(p) + 1;
    }
}

// Compares the cached values at a and b (advanced past them); 2 when one
// of them is an expression key that must be evaluated. Cached values are
// never NULL ('N' stands for NULL and for an empty slot).
int cachedOrder(const char*& a, const char*& b) {
    const char ta = *a++;
    const char tb = *b++;
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    int c = 0;
    if (ta == 'E' || tb == 'E') {
        c = 2;
    } else if (ta == 'N' || tb == 'N') {
        c = ta == tb ? 0 : (ta == 'N' ? -1 : 1);
    } else {
        switch (ta) {
        case 'I': case 'L': c = order(getLE32s(x), getLE32s(y)); break;
        case 'M': case 'Q': c = order(getLE64s(x), getLE64s(y)); break;
        case '!': case 'F': c = order(getLEDouble(x), getLEDouble(y)); break;
        default: c = textOrder(a, b); break;
        }
    }
    a += cachedWidth(ta, a);
    b += cachedWidth(tb, b);
    return c;
}

} // namespace

char tempRecord::relativePos(tempRecord& other, const int32_t* flds, const int32_t* tbls, CalcColumn* const* calcs,
                             const int32_t* desc) {
    if (!sortKey_.empty() && !other.sortKey_.empty()) {
        const char* a = sortKey_.c_str();
        const char* b = other.sortKey_.c_str();
        for (int32_t i = 0; i < kSlots && flds[i] != -1; ++i) {
            int c = cachedOrder(a, b);
            if (c == 2) c = calcs[i] ? expressionOrder(calcs[i], *this, other) : 0;
            if (c != 0) {
                if (desc[i]) c = -c;
                return c < 0 ? '<' : '>';
            }
        }
        return '=';
    }
    for (int32_t i = 0; i < kSlots && flds[i] != -1; ++i) {
        const int32_t slot = tbls[i];
        RecordPin mine = pin(slot);
        RecordPin theirs = other.pin(slot);
        int c = 0;
        if (calcs[i]) {
            c = expressionOrder(calcs[i], *this, other);
        } else {
            Table* table = infoRoot_ ? infoRoot_->getTable(slot) : nullptr;
            if (table && flds[i] >= 0 && flds[i] < table->numFields()) {
                c = storedOrder(table->getType(flds[i]), mine ? mine.get()->getField(flds[i]) : nullptr,
                                theirs ? theirs.get()->getField(flds[i]) : nullptr);
            }
        }
        if (c != 0) {
            if (desc[i]) c = -c;
            return c < 0 ? '<' : '>';
        }
    }
    return '=';
}

// --- sList ---------------------------------------------------------------------

namespace {

// A row's leading numeric keys as unsigned words that order as the keys
// do (direction applied), so most comparisons of the ranking sort read no
// row. cls orders first: NULL before values ascending, after them
// descending.
struct RankEntry {
    uint64_t word[2];
    uint8_t cls[2];
    uint32_t op;  // the row's index in the placing sequence
};

constexpr size_t kWordKeys = 2;

// The key's word, or false when the cached value is no number (a text, an
// expression) or a double NaN, which orders against nothing.
bool numericWord(const char*& p, bool desc, uint8_t& cls, uint64_t& word) {
    const char type = *p++;
    const auto* v = reinterpret_cast<const unsigned char*>(p);
    constexpr uint64_t kSign = uint64_t{1} << 63;
    switch (type) {
    case 'N':
        cls = desc ? 2 : 0;
        word = 0;
        return true;
    case 'I': case 'L':
        word = static_cast<uint64_t>(static_cast<int64_t>(getLE32s(v))) ^ kSign;
        break;
    case 'M': case 'Q':
        word = static_cast<uint64_t>(getLE64s(v)) ^ kSign;
        break;
    case '!': case 'F': {
        double d = getLEDouble(v);
        if (d != d) return false;
        if (d == 0) d = 0;  // -0.0 and 0.0 are equal keys
        uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        word = (bits & kSign) ? ~bits : bits | kSign;
        break;
    }
    default:
        return false;
    }
    p += cachedWidth(type, p);
    cls = 1;
    if (desc) word = ~word;
    return true;
}

// Sorts entries stably by their first words keys (class, then word, key by
// key), the order std::stable_sort gives with that comparison: a
// least-significant-digit radix sort over the bytes, skipping the bytes
// every entry shares (an int32 key's word varies in its low bytes only).
void sortByWords(std::vector<RankEntry>& entries, size_t words) {
    const size_t n = entries.size();
    if (n < 2 || words == 0) return;
    // A digit: byte b (0-7) of word k, or its class (b == 8).
    struct Digit {
        size_t key;
        int byte;
    };
    const auto digitOf = [](const RankEntry& e, const Digit& d) -> size_t {
        return d.byte == 8 ? e.cls[d.key] : static_cast<size_t>((e.word[d.key] >> (8 * d.byte)) & 0xff);
    };
    uint64_t wordDiffers[kWordKeys] = {};
    uint8_t clsDiffers[kWordKeys] = {};
    const RankEntry& head = entries[0];
    for (const RankEntry& e : entries)
        for (size_t k = 0; k < words; ++k) {
            wordDiffers[k] |= e.word[k] ^ head.word[k];
            clsDiffers[k] |= static_cast<uint8_t>(e.cls[k] ^ head.cls[k]);
        }
    // Least significant first: the last key's bytes, low to high, then its
    // class, then the key before it.
    std::vector<Digit> digits;
    for (size_t k = words; k-- > 0;) {
        for (int b = 0; b < 8; ++b)
            if ((wordDiffers[k] >> (8 * b)) & 0xff) digits.push_back({k, b});
        if (clsDiffers[k]) digits.push_back({k, 8});
    }
    if (digits.empty()) return;
    std::vector<std::array<uint32_t, 256>> counts(digits.size());
    for (auto& c : counts) c.fill(0);
    for (const RankEntry& e : entries)
        for (size_t d = 0; d < digits.size(); ++d) ++counts[d][digitOf(e, digits[d])];
    std::vector<RankEntry> spare(n);
    RankEntry* from = entries.data();
    RankEntry* to = spare.data();
    for (size_t d = 0; d < digits.size(); ++d) {
        uint32_t start[256];
        uint32_t sum = 0;
        for (size_t v = 0; v < 256; ++v) {
            start[v] = sum;
            sum += counts[d][v];
        }
        for (size_t i = 0; i < n; ++i) to[start[digitOf(from[i], digits[d])]++] = from[i];
        std::swap(from, to);
    }
    if (from != entries.data()) std::copy(from, from + n, entries.data());
}

// The place the bisection of a sorted list of size rows gives a row that
// ranks above below rows and equal to equal ones: the comparison at a
// position is decided by which of those runs the position lies in.
size_t bisectionPlace(size_t size, size_t below, size_t equal) {
    if (size == 0 || below == 0) return 0;
    size_t lo = 0;
    size_t hi = size;
    for (;;) {
        if (hi <= lo + 1) return hi;
        const size_t mid = lo + (hi - lo) / 2;
        if (mid < below) lo = mid;
        else if (mid < below + equal) return mid;
        else hi = mid;
    }
}

// A Fenwick tree of counts.
class Counts {
public:
    explicit Counts(size_t n, int32_t initial = 0) : tree_(n + 1, 0) {
        for (size_t i = 1; i <= n; ++i) {
            tree_[i] += initial;
            const size_t up = i + (i & (~i + 1));
            if (up <= n) tree_[up] += tree_[i];
        }
    }
    void add(size_t i, int32_t d) {
        for (++i; i < tree_.size(); i += i & (~i + 1)) tree_[i] += d;
    }
    // The sum over [0, i).
    int64_t below(size_t i) const {
        int64_t s = 0;
        for (; i > 0; i -= i & (~i + 1)) s += tree_[i];
        return s;
    }
    // The smallest index whose prefix sum through it reaches k (k >= 1).
    size_t find(int64_t k) const {
        size_t index = 0;
        size_t step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (index + step < tree_.size() && tree_[index + step] < k) {
                index += step;
                k -= tree_[index];
            }
        }
        return index;
    }

private:
    std::vector<int64_t> tree_;
};

} // namespace

sList::~sList() { freeObjects(); }

tempRecord* sList::makeRow(InfoRoot* root) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
        RowBlock block;
        block.capacity = blocks_.empty() ? kFirstBlockRows : std::min(kBlockRows, blocks_.back().capacity * 2);
        block.bytes.reset(new unsigned char[block.capacity * sizeof(tempRecord)]);  // rows construct their own bytes
        blocks_.push_back(std::move(block));
    }
    RowBlock& block = blocks_.back();
    void* at = block.bytes.get() + block.used * sizeof(tempRecord);
    ++block.used;
    return new (at) tempRecord(root);
}

void sList::dropMade(tempRecord* row) {
    // Only the last row made can be given back.
    row->~tempRecord();
    --blocks_.back().used;
}

void sList::keepMade(tempRecord* row, InfoRoot* root) { keep(row, root); }

sList* sList::insert(std::unique_ptr<tempRecord> row, InfoRoot* root) {
    tempRecord* r = row.get();
    adopted_.push_back(std::move(row));
    keep(r, root);
    return this;
}

void sList::keep(tempRecord* row, InfoRoot* root) {
    if (!root || root->getFldOrder()[0] == -1) {
        rows_.push_back(row);
        bisect_.push_back(0);
        return;
    }
    root_ = root;
    const int32_t* tbls = root->getTblOrder();
    // The new row's first-key record stays pinned while its key is copied
    // (a row met through the cursor reads its view instead).
    RecordPin held;
    if (!row->hasView(tbls[0])) held = row->pin(tbls[0]);
    row->cacheSortKey(root->getFldOrder(), tbls, root->getCalcFunction());
    rows_.push_back(row);
    bisect_.push_back(1);
}

void sList::addObject(std::unique_ptr<tempRecord> row) {
    rows_.push_back(row.get());
    adopted_.push_back(std::move(row));
    bisect_.push_back(0);
}

void sList::place() const {
    const size_t n = rows_.size();
    if (placed_ == n) return;
    bool anyBisect = false;
    for (size_t i = placed_; i < n; ++i) anyBisect = anyBisect || bisect_[i];
    if (!anyBisect || !root_) {
        for (size_t i = placed_; i < n; ++i) order_.push_back(rows_[i]);
        placed_ = n;
        return;
    }
    const int32_t* flds = root_->getFldOrder();
    const int32_t* tbls = root_->getTblOrder();
    CalcColumn* const* calcs = root_->getCalcFunction();
    const int32_t* desc = root_->getDescOrder();
    size_t keys = 0;
    while (keys < static_cast<size_t>(tempRecord::kSlots) && flds[keys] != -1) ++keys;

    // The placing sequence: the rows already laid out (their order is the
    // list's), then the new rows in arrival order.
    std::vector<tempRecord*> ops(order_);
    for (size_t i = placed_; i < n; ++i) ops.push_back(rows_[i]);
    std::vector<RankEntry> entries(ops.size());
    size_t words = std::min(keys, kWordKeys);
    for (size_t j = 0; j < ops.size(); ++j) {
        RankEntry& e = entries[j];
        e.op = static_cast<uint32_t>(j);
        const std::string& cached = ops[j]->cachedSortKey();
        const char* p = cached.c_str();
        size_t k = 0;
        if (!cached.empty())
            for (; k < words && numericWord(p, desc[k] != 0, e.cls[k], e.word[k]); ++k) {}
        words = std::min(words, k);
    }
    const bool rest = words < keys;
    const auto compare = [&](const RankEntry& a, const RankEntry& b) -> int {
        for (size_t k = 0; k < words; ++k) {
            if (a.cls[k] != b.cls[k]) return a.cls[k] < b.cls[k] ? -1 : 1;
            if (a.word[k] != b.word[k]) return a.word[k] < b.word[k] ? -1 : 1;
        }
        if (!rest) return 0;
        const char c = ops[a.op]->relativePos(*ops[b.op], flds, tbls, calcs, desc);
        return c == '<' ? -1 : (c == '>' ? 1 : 0);
    };
    const auto less = [&](const RankEntry& a, const RankEntry& b) { return compare(a, b) < 0; };
    if (words == 0) {
        std::stable_sort(entries.begin(), entries.end(), less);
    } else {
        // By the words first; the rows equal in them are then ranked by the
        // rest of their keys, each run on its own (both steps stable).
        sortByWords(entries, words);
        if (rest) {
            const auto sameWords = [&](const RankEntry& a, const RankEntry& b) {
                for (size_t k = 0; k < words; ++k)
                    if (a.cls[k] != b.cls[k] || a.word[k] != b.word[k]) return false;
                return true;
            };
            for (size_t first = 0; first < entries.size();) {
                size_t end = first + 1;
                while (end < entries.size() && sameWords(entries[first], entries[end])) ++end;
                if (end - first > 1)
                    std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(first),
                                     entries.begin() + static_cast<std::ptrdiff_t>(end), less);
                first = end;
            }
        }
    }
    // Equal rows form one run of the sorted entries, in placing order (the
    // sort is stable).
    std::vector<uint32_t> rank(ops.size());
    std::vector<size_t> runStart{0};
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && compare(entries[i - 1], entries[i]) != 0) runStart.push_back(i);
        rank[entries[i].op] = static_cast<uint32_t>(runStart.size() - 1);
    }
    const size_t ranks = runStart.size();
    runStart.push_back(entries.size());
    std::vector<tempRecord*> laid(ops.size());
    if (ranks == ops.size()) {
        // No two rows equal: the sorted order is the order.
        for (size_t i = 0; i < entries.size(); ++i) laid[i] = ops[entries[i].op];
        order_ = std::move(laid);
        placed_ = n;
        return;
    }

    // A row lands among the rows equal to it at the offset the bisection of
    // the list as it stood gives it; rows that rank below or above it never
    // come between equal rows, so each run is resolved on its own. The rows
    // laid out before (their order is the list's) and rows kept without
    // keys take the end of their run.
    std::vector<uint32_t> offset(ops.size());
    Counts byRank(ranks);
    std::vector<uint32_t> seen(ranks, 0);
    const size_t laidOut = order_.size();
    for (size_t j = 0; j < ops.size(); ++j) {
        const uint32_t r = rank[j];
        const bool keyed = j >= laidOut && bisect_[placed_ + (j - laidOut)];
        uint32_t o = seen[r];
        if (keyed && o > 0) {
            const auto below = static_cast<size_t>(byRank.below(r));
            o = static_cast<uint32_t>(bisectionPlace(j, below, seen[r]) - below);
        }
        offset[j] = o;
        byRank.add(r, 1);
        ++seen[r];
    }
    std::vector<uint32_t> run;
    for (size_t r = 0; r < ranks; ++r) {
        const size_t first = runStart[r], size = runStart[r + 1] - first;
        if (size <= 64) {
            // Short runs: the insertions done as they came.
            run.clear();
            for (size_t i = first; i < first + size; ++i) {
                const uint32_t op = entries[i].op;
                run.insert(run.begin() + offset[op], op);
            }
            for (size_t i = 0; i < size; ++i) laid[first + i] = ops[run[i]];
            continue;
        }
        // Long runs from the last row back: a row inserted at offset o ends
        // in the (o+1)-th place no later row took.
        Counts free(size, 1);
        for (size_t i = first + size; i-- > first;) {
            const uint32_t op = entries[i].op;
            const size_t at = free.find(static_cast<int64_t>(offset[op]) + 1);
            laid[first + at] = ops[op];
            free.add(at, -1);
        }
    }
    order_ = std::move(laid);
    placed_ = n;
}

tempRecord* sList::objectAt(int32_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= rows_.size()) return nullptr;
    // A list without keys is in arrival order.
    if (!root_) return rows_[static_cast<size_t>(i)];
    place();
    return order_[static_cast<size_t>(i)];
}

void sList::freeObjects() {
    root_ = nullptr;
    // The list of a search that keeps no row (EXISTS, a visiting search)
    // has nothing to free.
    if (rows_.empty() && adopted_.empty() && blocks_.empty()) return;
    order_.clear();
    placed_ = 0;
    rows_.clear();
    adopted_.clear();
    for (RowBlock& block : blocks_)
        for (size_t i = 0; i < block.used; ++i)
            reinterpret_cast<tempRecord*>(block.bytes.get() + i * sizeof(tempRecord))->~tempRecord();
    blocks_.clear();
    bisect_.clear();
}

} // namespace qv
