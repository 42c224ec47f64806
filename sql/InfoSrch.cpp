/*
 * Keeps parallel arrays of entries that serve two purposes: the conditions of one search level,
 * counted by maxflds_, and the column values of a row, counted by count_ and closed by kEndMark.
 * Text given for a condition or a value is first turned into the binary block of its column type,
 * so the type must be known before the text arrives. OR alternatives hang as a chain of OrClass
 * nodes on the entry they belong to. The optimizer weighs a list through the counting and
 * connection tests. Formulas are bare pointers the list does not own, and reinit makes a list
 * ready for another use.
 */
#include "sql/InfoSrch.h"

#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/Numbers.h"
#include "core/QVList.h"
#include "core/SoundsLike.h"
#include "sql/CalcColumn.h"
#include "sql/InfoRoot.h"
#include "storage/DocumentServer.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"
#include "storage/XQList.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

// Longest text kept in a value, without its terminator; longer text is cut, not refused.
constexpr size_t kTextMax = 256;

// The null value travels as a text of one newline, which keeps it distinct from the empty text.
bool isNullText(const char* text) { return text[0] == '\n' && text[1] == '\0'; }

// Size must be at least 1, since one byte is set aside for the terminator: a block of 9 bytes
// keeps 8 characters. Bytes behind the terminator are left as they were.
void copyText(unsigned char* block, size_t size, const char* text) {
    size_t room = (size < kTextMax + 1 ? size : kTextMax + 1) - 1;
    size_t n = std::strlen(text);
    if (n > room) n = room;
    std::memcpy(block, text, n);
    block[n] = '\0';
}

// The length test comes first, so the three letter reads stay inside the text and "nowhere" does
// not match.
bool isNow(const char* text) {
    return std::strlen(text) == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'n' &&
           std::tolower(static_cast<unsigned char>(text[1])) == 'o' &&
           std::tolower(static_cast<unsigned char>(text[2])) == 'w';
}

// Dates and times: a stored form is put into display form first, "now"
// becomes "*", then the text is brought into the stored form.
void dateOrTime(unsigned char* block, size_t size, const char* text, char stored,
                char* (*fromStored)(char*, size_t), char* (*toStored)(char*, size_t)) {
    // The converters rewrite their text in place, so they work on a copy and the caller's text
    // stays as it is.
    char buffer[kTextMax + 1];
    copyText(reinterpret_cast<unsigned char*>(buffer), sizeof buffer, text);
    // The null text must skip the conversion, which would otherwise read the newline as a date or
    // time.
    if (isNullText(buffer)) {
        copyText(block, size, buffer);
        return;
    }
    if (buffer[0] == stored) {
        fromStored(buffer, sizeof buffer);
    } else if (isNow(buffer)) {
        std::strcpy(buffer, "*");
    }
    toStored(buffer, sizeof buffer);
    copyText(block, size, buffer);
}

// A sounds-like condition on a text keeps the four-character code of its
// word; any other value is kept as given.
const char* soundsLikeValue(int32_t action, char type, const char* value, char code[5]) {
    // The answer may point into code, so the caller's array must live as long as the answer is
    // used. A null value on a text column is coded as the empty word.
    if (action != act::SoundsLike || !isTextType(type)) return value;
    code[0] = '\0';
    soundexCode(value ? value : "", code);
    return code;
}

// Tells the letter form of a row id from a plain number: eight characters of which the last three
// are "aaa". An eight-digit number such as 12345678 fails the test and is read as digits.
bool isRowIdText(const char* text) {
    return std::strlen(text) == 8 && text[5] == 'a' && text[6] == 'a' && text[7] == 'a';
}

} // namespace

bool isBlobKey(const char* text) { return text && DocumentServer::isValidKey(text); }

namespace {
// Shared by all lists of the process. The atomic covers only the pointer: whoever sets a store
// must keep it alive while lists may still write to it.
std::atomic<DocumentServer*> blobStore{nullptr};
} // namespace

void setSearchBlobStore(DocumentServer* store) noexcept { blobStore.store(store); }
DocumentServer* searchBlobStore() noexcept { return blobStore.load(); }

// Answers false, with the block untouched, for a null text, a block under 9 bytes or an unknown
// type. Otherwise a numeric type writes just its own bytes, so a caller that wants the rest zero
// clears the block first, as addInfo does. For example "42" for type 'I' fills four bytes with the
// number 42.
bool conditionValueFromText(char type, const char* text, unsigned char* block, size_t size) {
    if (!text || size < 9) return false;
    const bool null = isNullText(text);
    switch (type) {
    // A text that is already the numeric form of a date-time is stored as that number; anything
    // else is parsed as a written date and time.
    case '!':
        if (null) writeNullValue(type, block);
        else if (ConvertTypes::isDateNumber(text)) putLEDouble(block, qv_atof(text));
        else putLEDouble(block, ConvertTypes::dateTimeToFloat(text));
        return true;
    case 'F':
        if (null) writeNullValue(type, block);
        else putLEDouble(block, qv_atof(text));
        return true;
    case 'I':
        if (null) writeNullValue(type, block);
        else putLE32(block, static_cast<uint32_t>(qv_atoi(text)));
        return true;
    case 'L':
        if (null) writeNullValue(type, block);
        else putLE32(block, static_cast<uint32_t>(qv_atol(text)));
        return true;
    case 'M':
        if (null) writeNullValue(type, block);
        else putLE64(block, static_cast<uint64_t>(ConvertTypes::MoneyToLongLong(text)));
        return true;
    // Row ids come in two spellings that must end as the same kind of 64-bit number, so the letter
    // form is tested before the digits are read.
    case 'Q':
        if (null) writeNullValue(type, block);
        else if (isRowIdText(text)) putLE64(block, static_cast<uint64_t>(idToLongLong(text)));
        else putLE64(block, static_cast<uint64_t>(qv::atoll(text)));
        return true;
    // Texts and blob keys need no null case: the newline itself is stored as the null value.
    case 'C':
    case 'O':
        copyText(block, size, text);
        return true;
    case 'D':
        dateOrTime(block, size, text, '@', ConvertTypes::convertFromDate, ConvertTypes::convertToDate);
        return true;
    case 'T':
        dateOrTime(block, size, text, '#', ConvertTypes::convertFromTime, ConvertTypes::convertToTime);
        return true;
    default:
        return false;
    }
}

// --- OrClass -------------------------------------------------------------------

OrClass::OrClass() = default;
// Each step takes the successor out of a node before that node is deleted, so its own destructor
// finds an empty chain and does not recurse.
OrClass::~OrClass() {
    // Chains may be long: unlink iteratively so no chain exhausts the stack.
    std::unique_ptr<OrClass> next = std::move(nextOr_);
    while (next) next = std::move(next->nextOr_);
}

// The column type must be set before this call, because it decides the conversion. The search type
// falls back to 1 here, so a different one has to be set afterwards. A null text leaves the stored
// value alone.
void OrClass::setFld(const char* text) {
    searchType_ = 1;
    if (!text) return;
    conditionValueFromText(fldtype_, text, orCondition_.data(), orCondition_.size());
}

namespace {

// Negative column numbers are marks, not columns, and must not reach the unsigned list position.
FieldIndex* indexOfColumn(const QVList& fields, int32_t field) {
    if (field < 0) return nullptr;
    auto* column = static_cast<FieldDescriptor*>(fields.objectAt(static_cast<uint32_t>(field)));
    return column ? column->fieldIndex() : nullptr;
}

} // namespace

// The alternatives are united, so a single one that no index can answer forces a scan and spoils
// the whole chain. For example = 'a' OR LIKE 'b%' on an indexed text column qualifies, while = 'a'
// OR LIKE '%b' does not.
bool OrClass::canUseIndex(const InfoSrch& list, const QVList& fields) const {
    for (const OrClass* x = this; x; x = x->nextOr()) {
        if (x->searchType_ != 1 || x->formula_) return false;
        if (x->fAction_ == act::Like) {
            // A LIKE on a blob column matches the blob's lines, not its key.
            if (x->fldtype_ == 'O') return false;
            // A pattern that opens with a wildcard has no fixed beginning to look up in the sorted
            // keys.
            const char first = static_cast<char>(x->orCondition_[0]);
            if (first == '*' || first == '%' || first == '?' || first == '_') return false;
        } else if (x->fAction_ != act::Equal) {
            return false;
        }
        if (x->negate_ == 'Y') return false;
        // An alternative on another table's column says nothing about which rows of this level's
        // table to read.
        if (x->tblnum_ != list.level() || !indexOfColumn(fields, x->fldnum_)) return false;
    }
    return true;
}

// Adds the matches of each alternative to results. Alternatives without an index are passed over
// silently, so ask canUseIndex first or rows will be missing. The entry's own condition is not
// part of the chain and has to be looked up separately.
void OrClass::orValueList(XQList* results, const InfoSrch& list, const QVList& fields) const {
    char key[FieldIndex::kKeySize];
    for (const OrClass* x = this; x; x = x->nextOr()) {
        if (x->tblnum_ != list.level()) continue;
        FieldIndex* index = indexOfColumn(fields, x->fldnum_);
        if (!index) continue;
        index->getStringValueOf(x->orCondition_.data(), key);
        index->findStringOr(key, results);
    }
}

// --- InfoSrch ----------------------------------------------------------------

InfoSrch::InfoSrch() = default;
InfoSrch::~InfoSrch() = default;

// Leaves the value block in place, so a cleared slot can still hold old bytes; reinit and
// removeInfoAt deal with the block themselves.
void InfoSrch::clearEntry(int32_t e) noexcept {
    srchType_[e] = 1;
    fldtypes_[e] = 0;
    fActions_[e] = 0;
    negate_[e] = 'N';
    fldnum_[e] = kEndMark;
    tblnum_[e] = kEndMark;
    tblConnect_[e] = kEndMark;
    fldConnect_[e] = kEndMark;
    fldOuterJoin_[e] = 0;
    formulaClauses_[e] = nullptr;
    orClauses_[e].reset();
}

// Only slots below touched_ are reset, which keeps reuse cheap for short lists. Code that writes a
// slot must therefore call touch first, or its contents survive into the next use.
void InfoSrch::reinit() {
    for (int32_t e = 0; e < touched_; ++e) {
        clearEntry(e);
        flds_[e].reset();
    }
    touched_ = 0;
    maxflds_ = 0;
    levelNum_ = 0;
    count_ = 0;
    updateFormulaFlag_ = false;
    newTimeStamp_ = 0;
}

// Fills the slot behind the last entry but does not count it: the caller adds its own part and
// then raises maxflds_. An outer equality is split into a plain Equal and the outer-join flag, so
// later comparisons need to know one operator only. Answers -1 when the list is full.
int32_t InfoSrch::openEntry(int32_t searchType, int32_t slot, int32_t field, int32_t action, char negate, char type) {
    if (maxflds_ >= kMaxEntries) return -1;
    const int32_t e = maxflds_;
    touch(e);
    clearEntry(e);
    srchType_[e] = searchType;
    tblnum_[e] = slot;
    fldnum_[e] = field;
    fldtypes_[e] = type;
    negate_[e] = negate == 'Y' ? 'Y' : 'N';
    fActions_[e] = action == act::OuterEqual ? act::Equal : action;
    fldOuterJoin_[e] = action == act::OuterEqual ? 1 : 0;
    return e;
}

InfoSrch* InfoSrch::addInfo(int32_t slot, int32_t field, int32_t action, char negate, const char* value, char type) {
    // Tested before the block is built, so openEntry below cannot answer -1.
    if (maxflds_ >= kMaxEntries) return nullptr;
    auto block = std::make_unique<ValueBlock>();
    block->fill(0);
    char code[5];
    value = soundsLikeValue(action, type, value, code);
    if (!conditionValueFromText(type, value ? value : "\n", block->data(), block->size())) {
        // An entry of an unknown column type holds no value; it is never met.
        block->fill(0);
    }
    const int32_t e = openEntry(1, slot, field, action, negate, type);
    flds_[e] = std::move(block);
    ++maxflds_;
    return this;
}

// Search type 2 compares two columns of the same row, type 3 joins two tables: slots 1 and 1 give
// 2, slots 1 and 0 give 3. No value block is made, since both sides are read from rows.
InfoSrch* InfoSrch::addComplexInfo(int32_t slot, int32_t field, int32_t action, char negate, int32_t slot2,
                                   int32_t field2, char type) {
    const int32_t e = openEntry(slot == slot2 ? 2 : 3, slot, field, action, negate, type);
    if (e < 0) return nullptr;
    tblConnect_[e] = slot2;
    fldConnect_[e] = field2;
    ++maxflds_;
    return this;
}

InfoSrch* InfoSrch::addCalc(int32_t slot, int32_t field, int32_t action, char negate, CalcColumn* formula, char type) {
    const int32_t e = openEntry(4, slot, field, action, negate, type);
    if (e < 0) return nullptr;
    formulaClauses_[e] = formula;
    ++maxflds_;
    return this;
}

InfoSrch* InfoSrch::addCalcBoolean(CalcColumn* formula, char negate) {
    // No column stands on the left side, so slot and field both carry kBooleanMark; the formula
    // alone decides.
    const int32_t e = openEntry(5, kBooleanMark, kBooleanMark, act::Boolean, negate, 'L');
    if (e < 0) return nullptr;
    formulaClauses_[e] = formula;
    ++maxflds_;
    return this;
}

// Puts the alternative at the head of the entry's chain, so filing A and then B gives the order B,
// A. The list owns the node and the answer is only a view of it.
OrClass* InfoSrch::setOrConditionAt(int32_t entry, const char* value, int32_t field, int32_t slot, int32_t action,
                                    char negate, char type, CalcColumn* formula) {
    if (!valid(entry)) return nullptr;
    auto alt = std::make_unique<OrClass>();
    alt->setTblnum(slot);
    alt->setFldnum(field);
    alt->setNegate(negate == 'Y' ? 'Y' : 'N');
    alt->setFaction(action == act::OuterEqual ? act::Equal : action);
    // Must precede setFld, which converts the value by this type.
    alt->setFldtype(type);
    char code[5];
    value = soundsLikeValue(action, type, value, code);
    alt->setFld(value);
    if (formula) alt->setFormula(formula);
    // Has to follow setFld, which sets the search type back to 1.
    if (slot == kBooleanMark) alt->setSearchType(5);
    alt->setNextOr(std::move(orClauses_[entry]));
    orClauses_[entry] = std::move(alt);
    return orClauses_[entry].get();
}

OrClass* InfoSrch::setOrCondition(const char* value, int32_t field, int32_t slot, int32_t action, char negate,
                                  char type, CalcColumn* formula) {
    return setOrConditionAt(maxflds_ - 1, value, field, slot, action, negate, type, formula);
}

void InfoSrch::setOrListAt(int32_t entry, std::unique_ptr<OrClass> chain) {
    if (valid(entry)) orClauses_[entry] = std::move(chain);
}

// Moves a condition out so that it can be filed elsewhere; column comparisons (types 2 and 3) are
// refused. The chain changes owner to out, but the value is not copied there: its block ends up in
// the slot just behind the shortened list.
bool InfoSrch::removeInfoAt(int32_t entry, Removed& out) {
    if (!valid(entry)) return false;
    if (srchType_[entry] == 2 || srchType_[entry] == 3) return false;
    out.slot = tblnum_[entry];
    out.field = fldnum_[entry];
    out.action = fActions_[entry];
    out.negate = negate_[entry];
    out.type = fldtypes_[entry];
    out.chain = std::move(orClauses_[entry]);
    out.formula = formulaClauses_[entry];
    out.searchType = srchType_[entry];
    // Joins the operator and the flag again, so filing the condition anew restores the outer join.
    if (fldOuterJoin_[entry]) out.action = act::OuterEqual;
    std::unique_ptr<ValueBlock> block = std::move(flds_[entry]);
    // Closes the gap in order: removing entry 1 of three moves entry 2 to 1, leaves maxflds_ at 2
    // and clears slot 2. Every parallel array must take part, or the entries would mix.
    for (int32_t e = entry; e + 1 < maxflds_; ++e) {
        srchType_[e] = srchType_[e + 1];
        flds_[e] = std::move(flds_[e + 1]);
        fldtypes_[e] = fldtypes_[e + 1];
        fActions_[e] = fActions_[e + 1];
        negate_[e] = negate_[e + 1];
        fldnum_[e] = fldnum_[e + 1];
        tblnum_[e] = tblnum_[e + 1];
        tblConnect_[e] = tblConnect_[e + 1];
        fldConnect_[e] = fldConnect_[e + 1];
        fldOuterJoin_[e] = fldOuterJoin_[e + 1];
        formulaClauses_[e] = formulaClauses_[e + 1];
        orClauses_[e] = std::move(orClauses_[e + 1]);
    }
    --maxflds_;
    clearEntry(maxflds_);
    flds_[maxflds_] = std::move(block);  // kept for reuse
    return true;
}

bool InfoSrch::getConnection(int32_t entry, int32_t* slot2, int32_t* field2) const noexcept {
    // On false the two outputs are not written, so the caller must test the answer before reading
    // them.
    if (!valid(entry) || (srchType_[entry] != 2 && srchType_[entry] != 3)) return false;
    *slot2 = tblConnect_[entry];
    *field2 = fldConnect_[entry];
    return true;
}

void InfoSrch::setFActions(int32_t entry, int32_t action) noexcept {
    if (!valid(entry)) return;
    // Operator and flag change together; setting a plain Equal also ends an earlier outer join.
    fActions_[entry] = action == act::OuterEqual ? act::Equal : action;
    fldOuterJoin_[entry] = action == act::OuterEqual ? 1 : 0;
}

bool InfoSrch::hasOuterJoin() const noexcept {
    for (int32_t e = 0; e < maxflds_; ++e) {
        if (fldOuterJoin_[e]) return true;
    }
    return false;
}

int32_t InfoSrch::optimizeValueForConstraints() const noexcept {
    int32_t n = 0;
    for (int32_t e = 0; e < maxflds_; ++e) {
        // Joins to another table are left out, as they restrict nothing until that table's row is
        // known.
        if (srchType_[e] != 3) ++n;
    }
    return n;
}

// Higher means the level can be narrowed better. An Equal or LIKE on column 0 without alternatives
// weighs 10, an indexed column or a boolean formula 2, and either of these with a usable chain 1.
// So column 0 = x plus one indexed equality gives 12. Negated entries count nothing.
int32_t InfoSrch::optimizeValueForIndexedConstraints(InfoRoot& root) const {
    int32_t w = 0;
    Table* table = root.getTable(levelNum_);
    for (int32_t e = 0; e < maxflds_; ++e) {
        if (negate_[e] == 'Y') continue;
        OrClass* chain = orClauses_[e].get();
        const bool usable = !chain || (table && chain->canUseIndex(*this, table->fieldNames()));
        if (!usable) continue;
        if (srchType_[e] == 5) {
            if (formulaClauses_[e]) w += chain ? 1 : 2;
        } else if (srchType_[e] == 1 && (fActions_[e] == act::Equal || fActions_[e] == act::Like)) {
            if (fldnum_[e] == 0 && !chain) w += 10;
            else if (root.isIndexed(tblnum_[e], fldnum_[e])) w += chain ? 1 : 2;
        }
    }
    return w;
}

bool InfoSrch::hasIDConstraint() const noexcept {
    for (int32_t e = 0; e < maxflds_; ++e) {
        if (srchType_[e] == 1 && fActions_[e] == act::Equal && fldnum_[e] == 0) return true;
    }
    return false;
}

// The test is directional: b must be joined by its column 0, on whichever side it was written.
// With a = 1 and b = 0, T1.c2 = T0.c0 answers true and T1.c0 = T0.c2 false.
bool InfoSrch::hasIDConnectionFrom(int32_t a, int32_t b) const noexcept {
    for (int32_t e = 0; e < maxflds_; ++e) {
        if (srchType_[e] != 3 || fActions_[e] != act::Equal) continue;
        if (tblnum_[e] == a && tblConnect_[e] == b && fldConnect_[e] == 0) return true;
        if (tblnum_[e] == b && fldnum_[e] == 0 && tblConnect_[e] == a) return true;
    }
    return false;
}

// Works like hasIDConnectionFrom, but accepts any indexed column of b.
bool InfoSrch::hasIdxConnFrom(int32_t a, int32_t b, InfoRoot& root) const {
    for (int32_t e = 0; e < maxflds_; ++e) {
        if (srchType_[e] != 3 || fActions_[e] != act::Equal) continue;
        if (tblnum_[e] == a && tblConnect_[e] == b && root.isIndexed(b, fldConnect_[e])) return true;
        if (tblnum_[e] == b && tblConnect_[e] == a && root.isIndexed(b, fldnum_[e])) return true;
    }
    return false;
}

int32_t InfoSrch::hasOuterJoinTo() const noexcept {
    for (int32_t e = 0; e < maxflds_; ++e) {
        if (fldOuterJoin_[e]) return tblConnect_[e];
    }
    return -1;
}

// --- The value list ------------------------------------------------------------

void InfoSrch::setFieldMatch(int32_t entry, int32_t column) noexcept {
    if (!inRange(entry)) return;
    // The slot of the end mark is touched as well, so reinit clears it too.
    touch(entry + 1 < kSlots ? entry + 1 : entry);
    fldnum_[entry] = column;
    if (entry + 1 < kSlots) fldnum_[entry + 1] = kEndMark;
    // The entry just set becomes the last one, so values must be filled in ascending order.
    // Setting entry 2 makes the count 3; setting entry 0 after that makes it 1 and drops the
    // others from view.
    count_ = static_cast<uint32_t>(column == kEndMark ? entry : entry + 1);
}

// Makes a zeroed block on first use; an existing one keeps its bytes, and the caller overwrites
// what it needs.
unsigned char* InfoSrch::blockOf(int32_t entry) {
    touch(entry);
    if (!flds_[entry]) {
        flds_[entry] = std::make_unique<ValueBlock>();
        flds_[entry]->fill(0);
    }
    return flds_[entry]->data();
}

void InfoSrch::setField(int32_t entry, const char* text) {
    if (!inRange(entry) || !text) return;
    // The type must already stand in the slot, since it selects both the blob path and the
    // conversion.
    const char type = fldtypes_[entry];
    if (type == 'O' && !rootInfo_ && !isNullText(text) && !isBlobKey(text)) {
        // A new small blob; its key stands in the row. No store or a failed
        // write leaves the empty text.
        std::string key;
        if (DocumentServer* store = searchBlobStore()) {
            if (auto made = store->insertSmallBlobContents(text)) key = *made;
        }
        copyText(blockOf(entry), kValueBlockSize, key.c_str());
        return;
    }
    // Converting into a zeroed scratch block keeps the old value when the conversion fails, and
    // clears the old tail when it succeeds.
    unsigned char scratch[kValueBlockSize] = {};
    if (!conditionValueFromText(type, text, scratch, sizeof scratch)) return;
    std::memcpy(blockOf(entry), scratch, sizeof scratch);
}

// Takes a value already in stored form, so nothing is parsed. The width steers the copy: negative
// is terminated text, positive is that many bytes, 0 is an unknown type that stores nothing.
void InfoSrch::setCorrectTypeField(int32_t entry, const unsigned char* value) {
    if (!inRange(entry) || !value) return;
    const char type = fldtypes_[entry];
    const int32_t width = valueWidth(type);
    if (width == 0) {
        std::fputs("BAD TYPE\n", stdout);
        return;
    }
    unsigned char* block = blockOf(entry);
    if (width < 0) copyText(block, kValueBlockSize, reinterpret_cast<const char*>(value));
    else std::memcpy(block, value, static_cast<size_t>(width));
}

void InfoSrch::setFieldValue(int32_t entry, int32_t column, const char* text) {
    setFieldMatch(entry, column);
    // A formula left from an earlier use would overwrite this value in
    // evaluateUpdateFormulasUsing.
    if (inRange(entry)) formulaClauses_[entry] = nullptr;
    setField(entry, text);
}

// Only notes the formula; the value is computed for each row by evaluateUpdateFormulasUsing, which
// does nothing unless the flag is set here.
void InfoSrch::setCalcValue(int32_t entry, int32_t column, CalcColumn* calc) {
    setFieldMatch(entry, column);
    if (!inRange(entry)) return;
    formulaClauses_[entry] = calc;
    updateFormulaFlag_ = true;
}

// When a column stands in the list twice, the first entry wins.
int32_t InfoSrch::entryOf(int32_t column) const noexcept {
    for (int32_t e = 0; e < static_cast<int32_t>(count_) && e < kSlots && fldnum_[e] != kEndMark; ++e) {
        if (fldnum_[e] == column) return e;
    }
    return -1;
}

// A column that is not in the list answers false, not null; one that is listed but has no block
// yet counts as null.
bool InfoSrch::isAdjFieldNull(int32_t column) const noexcept {
    const int32_t e = entryOf(column);
    if (e < 0) return false;
    if (!flds_[e]) return true;
    return isNullValue(fldtypes_[e], flds_[e]->data());
}

const unsigned char* InfoSrch::getAdjField(int32_t column) {
    const int32_t e = entryOf(column);
    return e < 0 ? nullptr : getField(e);
}

// Appends without looking for the column, and does nothing when the slots are used up. The type
// goes in first because the conversion at the end depends on it.
void InfoSrch::setField(int32_t column, char type, const char* text) {
    const auto e = static_cast<int32_t>(count_);
    if (!inRange(e)) return;
    setFtype(e, type);
    setFieldMatch(e, column);
    formulaClauses_[e] = nullptr;
    setField(e, text ? text : "\n");
}

void InfoSrch::setAdjFieldToLongLong(int32_t column, int64_t value) {
    int32_t e = entryOf(column);
    if (e < 0) {
        // An unlisted column is appended as type 'Q', the eight-byte form written below.
        e = static_cast<int32_t>(count_);
        if (!inRange(e)) return;
        setFtype(e, 'Q');
        setFieldMatch(e, column);
    }
    putLE64(blockOf(e), static_cast<uint64_t>(value));
}

void InfoSrch::cutAdjField(int32_t column, size_t length) {
    const int32_t e = entryOf(column);
    // Only texts may be cut; a zero byte inside a number would change its value. Length 3 turns
    // "abcdef" into "abc".
    if (e < 0 || !flds_[e] || valueWidth(fldtypes_[e]) >= 0) return;
    if (length < kValueBlockSize) (*flds_[e])[length] = 0;
}

namespace {
// Stands in for the joined row where a formula may read only the row being changed: every slot
// answers null.
class NoJoinedRow final : public JoinedRow {
public:
    const unsigned char* getField(int32_t, int32_t) override { return nullptr; }
};
} // namespace

// Call once for each row, before its values are used. The flag stays set, so the next row computes
// its formulas again.
bool InfoSrch::evaluateUpdateFormulasUsing(record* row) {
    if (!updateFormulaFlag_ || count_ == 0) return true;
    NoJoinedRow none;
    for (int32_t e = 0; e < static_cast<int32_t>(count_) && fldnum_[e] != kEndMark; ++e) {
        CalcColumn* calc = formulaClauses_[e];
        if (!calc) continue;
        // The expression is evaluated afresh from the old row each time.
        calc->setValuesUsingTempRecord(none, row, 0);
        const std::string text(calc->forceToType('C').text());
        // The result passes through text so that setField converts it to the column's own type:
        // "42" for a column of type 'I' becomes the four-byte number. The value goes into this
        // list and the row passed in is not assigned, so a = b, b = a swaps the two.
        setField(e, text.c_str());
    }
    return true;
}

} // namespace qv
