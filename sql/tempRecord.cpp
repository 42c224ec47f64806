#include "sql/tempRecord.h"

#include "core/Bytes.h"
#include "core/Collation.h"
#include "sql/CalcColumn.h"
#include "sql/InfoRoot.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"

#include <cstring>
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
    for (const record*& v : views_) v = nullptr;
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
    if (slot >= 0 && slot < kSlots && views_[slot] && recs_[slot] >= 0) return views_[slot];
    hold = pin(slot);
    return hold.get();
}

const unsigned char* tempRecord::getField(int32_t slot, int32_t field) {
    if (slot >= 0 && slot < kSlots && views_[slot] && recs_[slot] >= 0 && field >= 0) {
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

void sList::rebuildSizes() {
    const size_t n = blocks_.size();
    fenwick_.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        fenwick_[i] += static_cast<int32_t>(blocks_[i - 1].size());
        const size_t up = i + (i & (~i + 1));
        if (up <= n) fenwick_[up] += fenwick_[i];
    }
}

void sList::locate(size_t position, size_t& block, size_t& offset) const {
    // The largest prefix of whole blocks that ends at or before position.
    size_t index = 0;
    auto rest = static_cast<int32_t>(position);
    size_t step = 1;
    while (step * 2 <= blocks_.size()) step *= 2;
    for (; step > 0; step /= 2) {
        if (index + step <= blocks_.size() && fenwick_[index + step] <= rest) {
            index += step;
            rest -= fenwick_[index];
        }
    }
    block = index;
    offset = static_cast<size_t>(rest);
}

tempRecord* sList::at(size_t position) const {
    size_t block = 0, offset = 0;
    locate(position, block, offset);
    return blocks_[block][offset];
}

void sList::insertAt(size_t position, std::unique_ptr<tempRecord> row) {
    tempRecord* r = row.get();
    owned_.push_back(std::move(row));
    flatValid_ = false;
    if (blocks_.empty()) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
        rebuildSizes();
    }
    size_t block = 0, offset = 0;
    if (position + 1 >= size()) {
        // Appending: the end of the last block.
        block = blocks_.size() - 1;
        offset = blocks_[block].size();
    } else {
        locate(position, block, offset);
    }
    std::vector<tempRecord*>& b = blocks_[block];
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(offset), r);
    if (b.size() > kBlock) {
        std::vector<tempRecord*> upper(b.begin() + static_cast<std::ptrdiff_t>(kBlock / 2), b.end());
        b.resize(kBlock / 2);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block + 1), std::move(upper));
        rebuildSizes();
        return;
    }
    for (size_t i = block + 1; i <= blocks_.size(); i += i & (~i + 1)) ++fenwick_[i];
}

tempRecord* sList::objectAt(int32_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= size()) return nullptr;
    if (!flatValid_) {
        flat_.clear();
        flat_.reserve(size());
        for (const auto& b : blocks_) flat_.insert(flat_.end(), b.begin(), b.end());
        flatValid_ = true;
    }
    return flat_[static_cast<size_t>(i)];
}

void sList::freeObjects() {
    flat_.clear();
    blocks_.clear();
    fenwick_.clear();
    owned_.clear();
    flatValid_ = true;
}

sList* sList::insert(std::unique_ptr<tempRecord> row, InfoRoot* root) {
    if (!root || root->getFldOrder()[0] == -1) {
        addObject(std::move(row));
        return this;
    }
    const int32_t* flds = root->getFldOrder();
    const int32_t* tbls = root->getTblOrder();
    CalcColumn* const* calcs = root->getCalcFunction();
    const int32_t* desc = root->getDescOrder();
    // The new row's first-key record stays pinned while its key is copied
    // (a row met through the cursor reads its view instead).
    RecordPin held;
    if (!row->hasView(tbls[0])) held = row->pin(tbls[0]);
    row->cacheSortKey(flds, tbls, calcs);
    if (size() == 0) {
        addObject(std::move(row));
        return this;
    }
    tempRecord& r = *row;
    const char first = r.relativePos(*at(0), flds, tbls, calcs, desc);
    if (first == '<' || first == '=') {
        insertAt(0, std::move(row));
        return this;
    }
    size_t lo = 0;
    size_t hi = size();
    for (;;) {
        if (hi <= lo + 1) {
            insertAt(hi, std::move(row));
            return this;
        }
        const size_t mid = lo + (hi - lo) / 2;
        const char c = r.relativePos(*at(mid), flds, tbls, calcs, desc);
        if (c == '=') {
            insertAt(mid, std::move(row));
            return this;
        }
        if (c == '>') lo = mid;
        else hi = mid;
    }
}

} // namespace qv
