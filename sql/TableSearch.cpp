#include "sql/TableSearch.h"

#include "sql/CalcColumn.h"
#include "sql/InfoRoot.h"
#include "sql/InfoSrch.h"
#include "sql/RowMatch.h"
#include "core/Bytes.h"
#include "storage/FieldIndex.h"
#include "storage/IndexKey.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/TableCursor.h"
#include "storage/Table.h"
#include "storage/XQList.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

namespace {

// A scrap list of the root's pool, handed back when the handle goes unless
// it was kept.
class Scrap {
public:
    explicit Scrap(InfoRoot& root) : root_(root), list_(nullptr) {}
    Scrap(InfoRoot& root, StaticList* map) : root_(root), list_(root.scrapListWithMap(map)) {}
    ~Scrap() { if (list_) root_.releaseScrap(list_); }
    Scrap(const Scrap&) = delete;
    Scrap& operator=(const Scrap&) = delete;
    XQList* get() const noexcept { return list_; }
    XQList* keep() noexcept { XQList* l = list_; list_ = nullptr; return l; }
    void swap(Scrap& other) noexcept { std::swap(list_, other.list_); }
    explicit operator bool() const noexcept { return list_ != nullptr; }

private:
    InfoRoot& root_;
    XQList* list_;
};

class NoRow final : public JoinedRow {
public:
    const unsigned char* getField(int32_t, int32_t) override { return nullptr; }
};

enum class Narrow { Nothing, Candidates, Empty };

bool patternNarrows(const char* key) {
    return key[0] != '?' && key[0] != '*' && key[0] != '%' && key[0] != '_';
}

bool isRange(int32_t action) {
    return action == act::Less || action == act::LessEqual || action == act::Greater || action == act::GreaterEqual;
}

// The candidates of a range entry on a 32-bit integer column whose index
// walks its keys in number order. The row test compares the stored values
// as they are, the NULL sentinel (the least 32-bit value) included, so a
// range open below holds the NULL rows too. The candidates are put in
// record-key order, the order a scan of the table meets them in: into
// ordered (s is left empty) when the caller walks them as they are; a
// caller that only intersects with them (ordered nil) gets them in s as
// the index answered them, their order being the other list's.
Narrow rangeCandidates(Table& table, const InfoSrch& list, int32_t e, const OrClass* chain, XQList* s,
                       std::vector<int32_t>* ordered) {
    const int32_t field = list.getFieldMatch(e);
    FieldIndex* index = field >= 0 && field < table.numFields() ? table.fieldIndex(field) : nullptr;
    const char type = list.getFtype(e);
    if (!index || !index->walksNumerically() || (type != 'I' && type != 'L') || table.getType(field) != type)
        return Narrow::Nothing;
    const unsigned char* value = list.getField(e);
    if (!value) return Narrow::Nothing;
    const int64_t v = getLE32s(value);
    // A negated range is the other side of it (">=" is filed as a negated
    // "<"): the row test's answer on a 32-bit column is always known.
    int32_t action = list.getFActions(e);
    if (list.isNegated(e)) {
        switch (action) {
        case act::Less: action = act::GreaterEqual; break;
        case act::LessEqual: action = act::Greater; break;
        case act::Greater: action = act::LessEqual; break;
        default: action = act::Less; break;
        }
    }
    int64_t low = INT32_MIN, high = INT32_MAX;
    switch (action) {
    case act::Less: high = v - 1; break;
    case act::LessEqual: high = v; break;
    case act::Greater: low = v + 1; break;
    default: low = v; break;
    }
    if (low > high) return Narrow::Empty;
    const bool nulls = low == INT32_MIN;
    if (nulls) ++low;  // the sentinel's key stands outside the number order
    if (low <= high) {
        int32_t first = 0, last = 0;
        if (!keyNumberBounds(type, static_cast<double>(low), static_cast<double>(high), &first, &last))
            return Narrow::Nothing;
        index->findNumberRange(first, last, s);
    }
    if (nulls) {
        unsigned char null[8] = {};
        writeNullValue(type, null);
        char key[FieldIndex::kKeySize];
        index->getStringValueOf(null, key);
        index->findString(key, s);
    }
    if (chain) chain->orValueList(s, list, table.fieldNames());
    const int32_t n = s->count();
    if (n == 0) return Narrow::Empty;
    if (!ordered) return Narrow::Candidates;
    std::vector<int32_t>& keys = *ordered;
    keys.clear();
    keys.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) keys.push_back(s->locationAt(i));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    s->empty();
    return Narrow::Candidates;
}

// The candidate list of one entry into s: Nothing when the entry cannot
// narrow, Empty when no row can meet it. A range's candidates go to
// ordered instead when it is given (see rangeCandidates).
Narrow entryCandidates(Table& table, const InfoSrch& list, int32_t e, tempRecord* joined, InfoRoot& root, XQList* s,
                       std::vector<int32_t>* ordered) {
    const int32_t type = list.getSrchType(e);
    const OrClass* chain = list.getOrCondition(e);
    const QVList& fields = table.fieldNames();
    if (type == 1 && isRange(list.getFActions(e)) && (!chain || chain->canUseIndex(list, fields)))
        return rangeCandidates(table, list, e, chain, s, ordered);
    if (list.isNegated(e)) return Narrow::Nothing;
    if (chain && !chain->canUseIndex(list, fields)) return Narrow::Nothing;
    if (type == 5) {
        CalcColumn* formula = list.getFormula(e);
        if (!formula) return Narrow::Nothing;
        NoRow none;
        JoinedRow& row = joined ? static_cast<JoinedRow&>(*joined) : none;
        if (!formula->getFieldIndexUsing(row, list.level(), root, s)) return Narrow::Nothing;
        if (chain) chain->orValueList(s, list, fields);
        return s->count() > 0 ? Narrow::Candidates : Narrow::Empty;
    }
    if (type != 1 && type != 3) return Narrow::Nothing;
    const int32_t action = list.getFActions(e);
    if (action != act::Equal && action != act::Like) return Narrow::Nothing;
    const int32_t field = list.getFieldMatch(e);
    FieldIndex* index = field >= 0 ? table.fieldIndex(field) : nullptr;
    if (!index) return Narrow::Nothing;
    const char columnType = list.getFtype(e);
    if (action == act::Like && columnType == 'O') return Narrow::Nothing;
    char key[FieldIndex::kKeySize];
    if (type == 3) {
        int32_t slot2 = 0, field2 = 0;
        list.getConnection(e, &slot2, &field2);
        RecordPin hold;
        const record* other = joined ? joined->readRow(slot2, hold) : nullptr;
        // A join against an empty slot is never met: no row is a candidate.
        if (!other) return Narrow::Empty;
        index->getStringValueOf(other->getField(field2), key);
    } else {
        index->getStringValueOf(list.getField(e), key);
    }
    if (action == act::Like && !patternNarrows(key)) return Narrow::Nothing;
    index->findString(key, s);
    if (chain) chain->orValueList(s, list, fields);
    return s->count() > 0 ? Narrow::Candidates : Narrow::Empty;
}

} // namespace

std::unique_ptr<TableCursor> TableSearch::rowCursor(Table& table, XQList* candidates) {
    StaticList* records = table.elementList();
    if (!candidates) return std::make_unique<TableCursor>(records);
    std::vector<int32_t> keys;
    const int32_t n = candidates->count();
    keys.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) keys.push_back(candidates->locationAt(i));
    return std::make_unique<TableCursor>(records, std::move(keys));
}

TableAnswer TableSearch::searchUsing(Table& table, InfoSrch* list, tempRecord* joined, InfoRoot& root) {
    return searchUsing(table, list, joined, root, RowSink());
}

TableAnswer TableSearch::searchUsing(Table& table, InfoSrch* list, tempRecord* joined, InfoRoot& root,
                                     const RowSink& each) {
    TableAnswer answer;
    StaticList* records = table.elementList();
    if (!records) return answer;
    // Whether a missing row keeps the combination does not depend on the
    // order of the conditions nor on which of them narrowed.
    const bool outer = list && list->hasOuterJoin();
    const TableAnswer::Kind nothing = outer ? TableAnswer::OuterMark : TableAnswer::None;

    Scrap candidates(root);  // unset until an entry narrows
    // A range that narrows first hands its keys, in scan order, straight to
    // the cursor; they become the candidate list only when a later entry
    // narrows too.
    std::vector<int32_t> rangeKeys;
    bool inRangeKeys = false;
    bool narrowed = false;
    if (list) {
        for (int32_t e = 0, n = list->maxflds(); e < n; ++e) {
            Scrap s(root, records);
            const Narrow result =
                entryCandidates(table, *list, e, joined, root, s.get(), narrowed ? nullptr : &rangeKeys);
            if (result == Narrow::Nothing) continue;
            if (result == Narrow::Empty) {
                answer.kind = nothing;
                return answer;
            }
            if (!narrowed) {
                inRangeKeys = !rangeKeys.empty();
                if (!inRangeKeys) candidates.swap(s);
                narrowed = true;
                continue;
            }
            if (inRangeKeys) {
                Scrap keys(root, records);
                for (int32_t k : rangeKeys) keys.get()->addLocation(k);
                candidates.swap(keys);
                inRangeKeys = false;
            }
            candidates.get()->intersectWith(s.get());
            if (candidates.get()->count() == 0) {
                answer.kind = nothing;
                return answer;
            }
        }
    }

    // Rows are tested as views in their pinned pages; only the answer is
    // fetched as a record object (one row: pinned by key for the levels
    // below; many: their keys, fetched by key one at a time by the caller).
    std::unique_ptr<TableCursor> cursor =
        inRangeKeys ? std::make_unique<TableCursor>(records, std::move(rangeKeys))
                    : rowCursor(table, narrowed ? candidates.get() : nullptr);
    int32_t firstKey = -1;
    XQList* found = nullptr;
    bool delivered = false;
    while (const RowView* view = cursor->next()) {
        if (list && !RowTest::checkUsing(const_cast<RowView&>(*view), list, joined)) continue;
        if (each) {
            each(*view);
            delivered = true;
            continue;
        }
        if (!found && firstKey < 0) {
            firstKey = view->keyNumber();
            continue;
        }
        if (!found) {
            found = root.scrapListWithMap(records);
            found->addLocation(firstKey);
        }
        found->addLocation(view->keyNumber());
    }
    cursor.reset();
    if (each) {
        answer.kind = delivered ? TableAnswer::None : nothing;
        return answer;
    }
    RecordPin first;
    if (!found && firstKey >= 0) first = RecordPin(records, firstKey);
    if (found) {
        answer.kind = TableAnswer::Many;
        answer.many = found;
    } else if (first) {
        answer.kind = TableAnswer::One;
        answer.one = std::move(first);
    } else {
        answer.kind = nothing;
    }
    return answer;
}

} // namespace qv
