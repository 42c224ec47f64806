/*
 * Collects the tables and conditions of one search and runs it as a nested-loop join. Tables are
 * stored first and take slots in order; the add methods then resolve names against those slots and
 * file each condition at the level of the deepest table it reads. doSearch walks the levels
 * recursively, lets TableSearch find the rows of each, and at the last level keeps the joined row
 * or hands it to a visitor. DISTINCT state and the marks of the last condition live in the object,
 * so it serves one search at a time.
 */
#include "sql/InfoRoot.h"

#include "core/Bytes.h"
#include "core/QVList.h"
#include "core/ServerObject.h"
#include "sql/TableSearch.h"
#include "sql/Variable.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"
#include "storage/XQList.h"

#include <cstdio>
#include <cstring>

namespace qv {

InfoRoot::InfoRoot() {
    // Slots start in the order in which tables are stored, and -1, which is no column, marks a
    // sort key as unset.
    for (int32_t i = 0; i < kMaxTables; ++i) neworder_[i] = i;
    orderFld_.fill(-1);
}

InfoRoot::~InfoRoot() = default;

// Looks the table up by exact name and gives it the next slot. maxtable_ grows only on success, so
// a failed call uses up no slot. The answered pointer is not owned by the caller; tblList_ holds
// the reference.
Table* InfoRoot::storeTable(const char* name, const char* alias, int32_t* status) {
    *status = Filed;
    if (maxtable_ >= kMaxTables) {
        *status = TooManyTables;
        return nullptr;
    }
    if (!name) {
        *status = UnknownTable;
        return nullptr;
    }
    Ref<Table> found;
    ServerObject::lockTableList();
    QVList* tables = ServerObject::tableList();
    if (tables) {
        for (uint32_t i = 0, n = tables->count(); i < n; ++i) {
            auto* t = static_cast<Table*>(tables->objectAt(i));
            if (t && std::strcmp(t->getTableName(), name) == 0) {
                // The reference is taken while the list is still locked; once unlocked, the list
                // might drop the table.
                found = Ref<Table>::retaining(t);
                break;
            }
        }
    }
    ServerObject::unlockTableList();
    if (!tables) std::fputs("InfoRoot: no table list found.\n", stdout);
    if (!found) {
        *status = UnknownTable;
        return nullptr;
    }
    // Without an alias the table's own name serves, so each slot has a name to be found by.
    const char* a = alias && alias[0] ? alias : name;
    auto& slot = tblAlias_[static_cast<size_t>(maxtable_)];
    std::snprintf(slot.data(), slot.size(), "%s", a);
    tblList_[static_cast<size_t>(maxtable_)] = found;
    // The new slot must not start with conditions left from an earlier use.
    srchList_[static_cast<size_t>(maxtable_)].reset();
    ++maxtable_;
    return found.get();
}

// An empty name means the first table. Aliases are searched in a pass of their own before table
// names: with table "a" as "x" in slot 0 and table "b" as "a" in slot 1, the name "a" gives 1.
// Among equal names the lowest slot wins.
int32_t InfoRoot::getTableNum(const char* name) const {
    if (!name) return -1;
    if (!name[0]) return maxtable_ > 0 ? 0 : -1;
    for (int32_t i = 0; i < maxtable_; ++i) {
        if (std::strcmp(tblAlias_[static_cast<size_t>(i)].data(), name) == 0) return i;
    }
    for (int32_t i = 0; i < maxtable_; ++i) {
        if (std::strcmp(tblList_[static_cast<size_t>(i)]->getTableName(), name) == 0) return i;
    }
    return -1;
}

Table* InfoRoot::getTable(int32_t slot) const noexcept {
    return slot >= 0 && slot < maxtable_ ? tblList_[static_cast<size_t>(slot)].get() : nullptr;
}

const char* InfoRoot::getAlias(int32_t slot) const noexcept {
    return slot >= 0 && slot < maxtable_ ? tblAlias_[static_cast<size_t>(slot)].data() : nullptr;
}

// Also nil for a valid slot that has no condition yet, because the lists are made on demand.
InfoSrch* InfoRoot::getInfoSearch(int32_t slot) const noexcept {
    return slot >= 0 && slot < maxtable_ ? srchList_[static_cast<size_t>(slot)].get() : nullptr;
}

void InfoRoot::obtainReadPermissions() {
    // A table stored in two slots is asked twice and released twice, so the calls balance as long
    // as no table is stored between the two methods.
    for (int32_t i = 0; i < maxtable_; ++i) tblList_[static_cast<size_t>(i)]->fobtainReadPermission();
}

void InfoRoot::releaseReadPermissions() {
    for (int32_t i = 0; i < maxtable_; ++i) tblList_[static_cast<size_t>(i)]->releaseReadPermission();
}

// Makes the slot's condition list on first use. The slot is not checked here, so callers must pass
// one below maxtable_.
InfoSrch& InfoRoot::listAt(int32_t slot) {
    auto& list = srchList_[static_cast<size_t>(slot)];
    if (!list) {
        list = std::make_unique<InfoSrch>();
        list->initWithRoot(this);
        list->setLevel(slot);
    }
    return *list;
}

// The caller names the two failure codes, which lets a join report its second side separately.
// out.slot is written even when the call fails.
bool InfoRoot::findColumn(const char* table, const char* field, Column& out, int32_t* status, int32_t tableMissing,
                          int32_t columnMissing) const {
    out.slot = getTableNum(table ? table : "");
    if (out.slot < 0) {
        *status = tableMissing;
        return false;
    }
    Table* t = getTable(out.slot);
    for (int32_t c = 0, n = t->numFields(); c < n; ++c) {
        const char* name = t->getFldName(c);
        if (name && field && std::strcmp(name, field) == 0) {
            out.field = c;
            return true;
        }
    }
    *status = columnMissing;
    return false;
}

// Turns a comparison round for swapped operands: a < b is b > a. Operations other than these two
// pass unchanged, which suffices because rewrite has already replaced "at least" and "at most".
int32_t InfoRoot::invertOperation(int32_t action) noexcept {
    if (action == act::Less) return act::Greater;
    if (action == act::Greater) return act::Less;
    return action;
}

// Reduces the operations to Less, Greater and Equal plus a negation, so x >= 5 becomes NOT x < 5.
// A condition that was already negated loses its negation: NOT x >= 5 becomes x < 5.
void InfoRoot::rewrite(int32_t& action, char& negate) noexcept {
    const auto flip = [&] { negate = negate == 'Y' ? 'N' : 'Y'; };
    switch (action) {
    case act::GreaterEqual: action = act::Less; flip(); break;
    case act::LessEqual: action = act::Greater; flip(); break;
    case act::NotEqual: action = act::Equal; flip(); break;
    default: break;
    }
}

// Builds the field's index on demand. It is an aid only: each way out without an index leaves the
// condition valid.
void InfoRoot::train(int32_t slot, int32_t field, bool isProtected) {
    Table* table = getTable(slot);
    if (!table || field <= 1 || table->fieldIndex(field)) return;
    // A field index is made while nobody reads the table: under its write
    // lock. A caller that holds the table's read permission would wait for
    // itself, so its conditions train nothing.
    if (isProtected) return;
    if (!table->fwantsToWrite(ServerObject::globalObject())) return;
    if (table->fobtainWriteLock()) {
        FieldDescriptor* column = table->getFieldObject(field);
        // Looked up again under the write lock, as another thread may have made the index since
        // the test above.
        if (column && !column->fieldIndex()) {
            column->createIndex();
            IndexControl::setIndexesSavedSinceModify(false);
        }
        table->releaseWriteLock();
    } else {
        // The announced wish to write has to be withdrawn when the lock was not obtained.
        table->cancelWantsToWrite();
    }
}

// A formula can be tested only when every table it reads has a current row, so it belongs to the
// highest slot among them. Starting from 0 with references to slots 2 and 1, the answer is 2.
// References outside the stored tables are passed over.
int32_t InfoRoot::deepestSlot(CalcColumn* formula, int32_t from) const {
    int32_t deepest = from;
    QVList* refs = formula ? formula->getFillInList() : nullptr;
    for (uint32_t i = 0, n = refs ? refs->count() : 0; i < n; ++i) {
        auto* ref = static_cast<CalcVariable*>(refs->objectAt(i));
        if (ref && ref->tableLocation() > deepest && ref->tableLocation() < maxtable_) deepest = ref->tableLocation();
    }
    return deepest;
}

// The search type selects the form of entry: 4 compares a column with a formula, 5 tests a formula
// by itself, and the rest compare a column with a value. False means the list took no entry.
bool InfoRoot::addEntry(InfoSrch& list, const Simple& s) {
    switch (s.searchType) {
    case 4: return list.addCalc(s.slot, s.field, s.action, s.negate, s.formula, s.type) != nullptr;
    case 5: return list.addCalcBoolean(s.formula, s.negate) != nullptr;
    default: return list.addInfo(s.slot, s.field, s.action, s.negate, s.value, s.type) != nullptr;
    }
}

// Files a condition as a new entry, or as an alternative of the last one when an OR is pending.
// lastTbl_, lastEntry_ and lastValue_ remember that last entry between calls.
bool InfoRoot::fileSimple(const Simple& s, int32_t* status) {
    const bool asOr = orFlag_ != 0;
    // The OR applies to this one condition and is used up even if the filing fails.
    orFlag_ = 0;
    InfoSrch* partnerList = getInfoSearch(lastTbl_);
    // A pending OR with no earlier condition to join is filed as an ordinary entry.
    const bool hasPartner = asOr && partnerList && lastEntry_ >= 0 && lastEntry_ < partnerList->maxflds();
    // An OR group can be decided only where all its tables have rows. For t0.x = 1 OR t1.y = 2 the
    // first part waits at level 0, so the group has to move to level 1.
    if (!hasPartner || s.level > lastTbl_) {
        InfoSrch& list = listAt(s.level);
        if (!hasPartner) {
            if (!addEntry(list, s)) {
                *status = TooManyConditions;
                return false;
            }
        } else {
            // The OR group moves to the deeper level: its partner P (the last
            // simple condition, wherever joins were filed after it) becomes an
            // alternative of the new entry N, with P's own chain.
            if (list.maxflds() >= InfoSrch::kMaxEntries) {
                *status = TooManyConditions;
                return false;
            }
            InfoSrch::Removed p;
            if (!partnerList->removeInfoAt(lastEntry_, p)) {
                *status = TooManyConditions;
                return false;
            }
            addEntry(list, s);
            // The partner's chain is handed over before the partner itself is added, so no
            // alternative of the group is left at the old level.
            list.setLastOrListTo(std::move(p.chain));
            // A boolean formula has no column of its own, so the mark stands in both places.
            const int32_t slot = p.searchType == 5 ? InfoSrch::kBooleanMark : p.slot;
            const int32_t field = p.searchType == 5 ? InfoSrch::kBooleanMark : p.field;
            list.setOrCondition(lastValue_.c_str(), field, slot, p.action, p.negate, p.type, p.formula);
        }
        // The new entry is the last of its list, and a further OR will attach to it.
        lastEntry_ = list.maxflds() - 1;
        lastTbl_ = s.level;
        lastValue_ = s.value ? s.value : "";
        // The copy kept for a later move is limited to 255 characters.
        if (lastValue_.size() > 255) lastValue_.resize(255);
        return true;
    }
    // N joins the partner's chain where the partner is.
    if (s.searchType == 5) {
        partnerList->setOrConditionAt(lastEntry_, "", InfoSrch::kBooleanMark, InfoSrch::kBooleanMark, act::Boolean,
                                      s.negate, 'L', s.formula);
    } else {
        // The marks of the last entry stay as they are, so in a OR b OR c both b and c hang on the
        // entry of a.
        partnerList->setOrConditionAt(lastEntry_, s.value, s.field, s.slot, s.action, s.negate, s.type, s.formula);
    }
    return true;
}

// Files a comparison of a column with a fixed value, at the column's own slot.
InfoRoot* InfoRoot::addMatch(const char* table, const char* field, int32_t action, char negate, const char* value,
                             char, int32_t* status, bool isProtected) {
    *status = Filed;
    Column c;
    if (!findColumn(table, field, c, status, UnknownTable, UnknownColumn)) return nullptr;
    rewrite(action, negate);
    const char type = getTable(c.slot)->getType(c.field);
    // Pattern and sound matching make sense for texts only; on a number or date-time column they
    // become plain equality.
    if ((action == act::Like || action == act::SoundsLike) && std::strchr("!FILMQ", type)) action = act::Equal;
    // Tested after rewrite, so "not equal" arrives as a negated Equal and builds no index.
    if (ServerObject::trainIndex() && negate != 'Y' && (action == act::Like || action == act::Equal)) {
        train(c.slot, c.field, isProtected);
    }
    Simple s;
    s.level = c.slot;
    s.slot = c.slot;
    s.field = c.field;
    s.action = action;
    s.negate = negate == 'Y' ? 'Y' : 'N';
    s.type = type;
    // A missing value is filed as a single newline, which keeps it apart from an empty text.
    s.value = value ? value : "\n";
    return fileSimple(s, status) ? this : nullptr;
}

// Files a join between two columns. It bypasses fileSimple and leaves the marks of the last entry
// alone, so an OR after a join still refers to the simple condition before it.
InfoRoot* InfoRoot::addComplexMatch(const char* table, const char* field, int32_t action, char negate,
                                    const char* table2, const char* field2, int32_t* status, bool isProtected) {
    *status = Filed;
    Column a, b;
    if (!findColumn(table, field, a, status, UnknownTable, UnknownColumn)) return nullptr;
    if (!findColumn(table2, field2, b, status, UnknownSecondTable, UnknownSecondColumn)) return nullptr;
    const char type = getTable(a.slot)->getType(a.field);
    // The type codes must be identical; a 32-bit column is not joined with a 64-bit one.
    if (type != getTable(b.slot)->getType(b.field)) {
        *status = TypesDiffer;
        return nullptr;
    }
    rewrite(action, negate);
    // Puts the deeper slot first, since only there do both rows exist. slot0.x < slot2.y becomes
    // slot2.y > slot0.x and is filed at level 2.
    if (a.slot < b.slot) {
        std::swap(a, b);
        action = invertOperation(action);
    }
    if (ServerObject::trainIndex()) {
        train(b.slot, b.field, isProtected);
        train(a.slot, a.field, isProtected);
    }
    if (!listAt(a.slot).addComplexInfo(a.slot, a.field, action, negate == 'Y' ? 'Y' : 'N', b.slot, b.field, type)) {
        *status = TooManyConditions;
        return nullptr;
    }
    return this;
}

InfoRoot* InfoRoot::addFormulaClause(const char* table, const char* field, int32_t action, char negate,
                                     CalcColumn* formula, char, int32_t* status) {
    *status = Filed;
    Column c;
    if (!findColumn(table, field, c, status, UnknownTable, UnknownColumn)) return nullptr;
    rewrite(action, negate);
    Simple s;
    // The level may lie below the column's own table, when the formula also reads tables that come
    // later.
    s.level = deepestSlot(formula, c.slot);
    s.slot = c.slot;
    s.field = c.field;
    s.action = action;
    s.negate = negate == 'Y' ? 'Y' : 'N';
    s.type = getTable(c.slot)->getType(c.field);
    s.value = "";
    s.formula = formula;
    s.searchType = 4;
    return fileSimple(s, status) ? this : nullptr;
}

InfoRoot* InfoRoot::addFormulaBoolean(CalcColumn* formula, char negate, int32_t* status) {
    *status = Filed;
    // A formula without references is tested at level 0, so at least one table has to exist.
    if (maxtable_ == 0) {
        *status = UnknownTable;
        return nullptr;
    }
    Simple s;
    s.level = deepestSlot(formula, 0);
    s.slot = InfoSrch::kBooleanMark;
    s.field = InfoSrch::kBooleanMark;
    s.action = act::Boolean;
    s.negate = negate == 'Y' ? 'Y' : 'N';
    s.type = 'L';
    s.value = "";
    s.formula = formula;
    s.searchType = 5;
    return fileSimple(s, status) ? this : nullptr;
}

void InfoRoot::order(int32_t n, int32_t field, int32_t slot, CalcColumn* calc, int32_t desc) {
    // A key number outside the arrays is ignored without an error.
    if (n < 0 || n >= kOrderKeys) return;
    orderFld_[static_cast<size_t>(n)] = field;
    orderTbl_[static_cast<size_t>(n)] = slot;
    orderCalc_[static_cast<size_t>(n)] = calc;
    descOrder_[static_cast<size_t>(n)] = desc;
}

// Columns enter the DISTINCT key in the order of these calls; once the arrays are full, further
// ones are not taken.
void InfoRoot::setDistinct(int32_t field, int32_t slot) {
    if (maxDistinct_ >= kMaxDistinct) return;
    distinctFld_[static_cast<size_t>(maxDistinct_)] = field;
    distinctTbl_[static_cast<size_t>(maxDistinct_)] = slot;
    ++maxDistinct_;
}

// Answers an empty list, taken from the pool when there is one. The caller owns it until it goes
// back through releaseScrap.
XQList* InfoRoot::scrapListWithMap(StaticList* map) {
    std::unique_ptr<XQList> list;
    if (!scrapPool_.empty()) {
        list = std::move(scrapPool_.back());
        scrapPool_.pop_back();
        list->empty();
    } else {
        list = std::make_unique<XQList>();
    }
    list->setMap(map);
    return list.release();
}

void InfoRoot::releaseScrap(XQList* list) {
    if (!list) return;
    list->empty();  // also lets go of a record it answered last
    // A list in the pool must not keep a pointer to a map that may be gone before it is used
    // again.
    list->setMap(nullptr);
    scrapPool_.emplace_back(list);
}

bool InfoRoot::isIndexed(int32_t slot, int32_t field) {
    Table* t = getTable(slot);
    return t && field >= 0 && field < t->numFields() && t->fieldIndex(field) != nullptr;
}

FieldIndex* InfoRoot::fieldIndex(int32_t slot, int32_t field) {
    Table* t = getTable(slot);
    return t && field >= 0 && field < t->numFields() ? t->fieldIndex(field) : nullptr;
}

// Answers 0, which is no type code, for an unknown slot or field.
char InfoRoot::fieldType(int32_t slot, int32_t field) {
    Table* t = getTable(slot);
    return t && field >= 0 && field < t->numFields() ? t->getType(field) : 0;
}

// --- The nested-loop search ----------------------------------------------------

std::unique_ptr<sList> InfoRoot::doSearch() {
    // No tables gives nil, whereas a search that finds nothing gives an empty list.
    if (maxtable_ == 0) return nullptr;
    auto result = std::make_unique<sList>();
    // Values seen by an earlier search would otherwise suppress rows of this one.
    distinctHash_.clear();
    searchLevel(0, nullptr, *result);
    return result;
}

// Runs the same search but hands each row to the visitor instead of keeping it, and answers how
// many it saw after DISTINCT.
int64_t InfoRoot::doSearch(const RowVisitor& visit) {
    if (maxtable_ == 0) return 0;
    sList unused;
    distinctHash_.clear();
    visit_ = &visit;
    visited_ = 0;
    searchLevel(0, nullptr, unused);
    // visit_ points to the caller's visitor and also selects the mode in searchLevel, so it has to
    // be cleared before a search that keeps its rows.
    visit_ = nullptr;
    return visited_;
}

std::unique_ptr<tempRecord> InfoRoot::joinedRow() {
    if (spareRows_.empty()) return std::make_unique<tempRecord>(this);
    std::unique_ptr<tempRecord> row = std::move(spareRows_.back());
    spareRows_.pop_back();
    // A reused row still holds the slots of its last use and is set up afresh.
    row->initWithInfoRoot(this);
    return row;
}

// The recursion needs about one row per level, so the pool is limited to kMaxTables; a row beyond
// that is freed. A nil row, already moved on by the caller, is accepted.
void InfoRoot::giveBackJoinedRow(std::unique_ptr<tempRecord> row) {
    // A joined row holds keys and views, no pin: nothing to let go of.
    if (row && spareRows_.size() < static_cast<size_t>(kMaxTables)) spareRows_.push_back(std::move(row));
}

// Finds the rows of one table that fit the upper rows in joined, and goes one level deeper for
// each. With slots 0, 1 and 2, a row of slot 0 starts a search of slot 1, and each row found there
// starts one of slot 2.
void InfoRoot::searchLevel(int32_t level, std::unique_ptr<tempRecord> joined, sList& result) {
    if (!joined) joined = joinedRow();
    Table* table = getTable(level);
    const bool last = level + 1 >= maxtable_;
    if (last) {
        // The last level keeps its rows as they are met, reading their keys
        // and DISTINCT values from the cursor's view.
        tempRecord* base = joined.get();
        // A visited row is one scratch row, its upper slots read through
        // the views of the rows their levels hold pinned.
        tempRecord scratch(this);
        if (visit_)
            for (int32_t s = 0; s < level; ++s) {
                scratch.setRecordLocation(s, base->getRecordLocation(s));
                scratch.setView(s, base->viewOf(s));
            }
        const auto keep = [&](const RowView& view) {
            if (visit_) {
                // Only this slot changes from row to row. The visitor sees the same scratch object
                // each time, so it must take what it needs before it returns.
                scratch.setRecordLocation(level, view.keyNumber());
                scratch.setView(level, &view);
                if (firstOfItsValues(scratch)) {
                    ++visited_;
                    (*visit_)(scratch);
                }
                return;
            }
            // The row is made in the list's own storage: one allocation per
            // block of rows, not per row.
            tempRecord* next = result.makeRow(this);
            // Upper slots receive keys without views, because a kept row outlives the pages those
            // views read.
            for (int32_t s = 0; s < level; ++s) next->setRecordLocation(s, base->getRecordLocation(s));
            next->setRecordLocation(level, view.keyNumber());
            next->setView(level, &view);
            if (!firstOfItsValues(*next)) {
                // The row was made in the list's storage in order to be tested, and a duplicate
                // has to be given back there.
                result.dropMade(next);
                return;
            }
            result.keepMade(next, this);
            // A kept row no longer reads the view.
            next->setView(level, nullptr);
        };
        // By reference: the row sink then holds no copy of the lambda's
        // captures, which would cost an allocation per level searched.
        TableAnswer answer = TableSearch::searchUsing(*table, getInfoSearch(level), joined.get(), *this, std::ref(keep));
        // The table had no partner for an outer join: the joined row is kept once, with this slot
        // empty.
        if (answer.kind == TableAnswer::OuterMark) {
            joined->addRecord(level, nullptr);
            // The kept row holds keys only: the upper levels' pins end here.
            joined->clearViews();
            filterDistinct(std::move(joined), result);
        }
        // joined is nil here if filterDistinct took it; otherwise the row goes back for reuse.
        giveBackJoinedRow(std::move(joined));
        return;
    }
    // An upper level goes down from each of its rows while its cursor stands
    // on it: the row is read in its pinned page by the levels below (the
    // view stays valid until the cursor moves on), not fetched again by key.
    tempRecord* base = joined.get();
    const auto descend = [&](const RowView& view) {
        // Each row found gets a joined row of its own, because the level below may pass it on or
        // put it back in the pool.
        std::unique_ptr<tempRecord> next = joinedRow();
        for (int32_t s = 0; s < level; ++s) {
            next->setRecordLocation(s, base->getRecordLocation(s));
            next->setView(s, base->viewOf(s));  // their rows outlive this one's search
        }
        next->setRecordLocation(level, view.keyNumber());
        next->setView(level, &view);
        // Recursing inside the callback keeps the cursor on this row until the deeper levels are
        // finished with its view.
        searchLevel(level + 1, std::move(next), result);
    };
    TableAnswer answer = TableSearch::searchUsing(*table, getInfoSearch(level), joined.get(), *this, std::ref(descend));
    if (answer.kind == TableAnswer::OuterMark) {
        // No partner: the levels below go on with an empty slot.
        joined->addRecord(level, nullptr);
        joined->setView(level, nullptr);
        // The same row is passed down, as this level has nothing more to search with it.
        searchLevel(level + 1, std::move(joined), result);
    }
    giveBackJoinedRow(std::move(joined));
}

namespace {

// Writes the low byte first on any machine: 258 becomes the bytes 2, 1, 0, 0.
void appendInt(std::string& key, uint32_t v) {
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>(v >> (8 * i)));
}

} // namespace

// Takes over the row. The answer points to the row now owned by result, or is nil when the row was
// a duplicate or went to the visitor.
tempRecord* InfoRoot::filterDistinct(std::unique_ptr<tempRecord> joined, sList& result) {
    if (!firstOfItsValues(*joined)) return nullptr;
    if (visit_) {
        ++visited_;
        (*visit_)(*joined);
        return nullptr;
    }
    // Remembered before the move, which leaves joined empty.
    tempRecord* kept = joined.get();
    result.insert(std::move(joined), this);
    return kept;
}

// Records the row's values as well as testing them, so it may be called only once per row: a
// second call would answer false. Without DISTINCT columns it answers true.
bool InfoRoot::firstOfItsValues(tempRecord& joined) {
    if (maxDistinct_ > 0) {
        // The key holds each value's exact stored bytes, length first, so two
        // rows with different values never share a key.
        std::string key;
        for (int32_t d = 0; d < maxDistinct_; ++d) {
            const int32_t slot = distinctTbl_[static_cast<size_t>(d)];
            const int32_t field = distinctFld_[static_cast<size_t>(d)];
            // The pin holds the row while value points into it; the bytes are copied into the key
            // before it ends.
            RecordPin hold;
            const record* row = joined.readRow(slot, hold);
            Table* table = getTable(slot);
            if (!row || !table || field < 0 || field >= table->numFields()) {
                // An empty slot or invalid column adds a lone zero byte. No type code is zero, so
                // this cannot be taken for a value, and rows with empty slots count as equal.
                key.push_back('\0');
                continue;
            }
            const char type = table->getType(field);
            const unsigned char* value = row->getField(field);
            key.push_back(type);
            // NULL is excluded first, so it stays different from a stored zero.
            if ((type == '!' || type == 'F') && !isNullValue(type, value) && getLEDouble(value) == 0.0) {
                // 0.0 and -0.0 are the same value.
                appendInt(key, 8);
                key.append(8, '\0');
                continue;
            }
            const int32_t n = valueLength(type, value);
            // The length keeps neighbouring values apart: "ab", "c" and "a", "bc" would otherwise
            // run together into the same bytes.
            appendInt(key, static_cast<uint32_t>(n));
            key.append(reinterpret_cast<const char*>(value), static_cast<size_t>(n));
        }
        // insert reports false in second when the key is already in the set, which marks the row
        // as a duplicate.
        if (!distinctHash_.insert(std::move(key)).second) return false;
    }
    return true;
}

} // namespace qv
