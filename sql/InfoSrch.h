// The conditions one table of a search must meet: an ordered list of entries,
// ANDed, each with an optional chain of OR alternatives (OrClass), filed by
// the search root's builders (InfoRoot.h), tested by the row test
// (RowMatch.h), used by the table search to narrow by field index
// (TableSearch.h) and weighed by the join-order optimizer.
//
// Entry kinds (search types):
//   1 column against a value (the value block holds it in stored form)
//   2 column against another column of the same row
//   3 column against a column of another table slot (a join)
//   4 column against an expression (CalcColumn)
//   5 boolean expression (column and slot kBooleanMark, type "L", action 32)
// Action codes are token numbers: 12 LIKE, 36 <, 38 >, 40 =, 45 sounds like,
// 32 boolean expression; <=, >= and != arrive as negated >, < and =. The
// outer-join equality (46) is kept as 40 with its outer-join flag.
//
// Column numbers and table slots are held in 32 bits, so every column a
// table may have (up to 199) is held as itself; kEndMark and kBooleanMark
// are the only negative values.
//
// A list holds at most kMaxEntries entries; a builder that is refused must
// fail its statement (a dropped AND would widen what UPDATE and DELETE
// touch). A list belongs to one statement and takes no lock.
//
// Without a search root the same class is a value list: the column numbers,
// type codes and new values (stored form, texts of at most 256 bytes) of an
// INSERT, an UPDATE (values may be expressions of the old row), a rebuild or
// a reload, filled entry by entry (type code, column number, value) and
// read by the storage engine through ValueList. In a value list a blob
// column's text that is not NULL and not a well-formed key becomes a new
// small blob, whose key the entry keeps.
#pragma once

#include "core/QVObject.h"
#include "storage/ValueList.h"

#include <array>
#include <cstdint>
#include <memory>

namespace qv {

class CalcColumn;
class ClientConn;
class DocumentServer;
class FieldIndex;
class InfoRoot;
class InfoSrch;
class QVList;
class XQList;
class tempRecord;

namespace act {
inline constexpr int32_t Like = 12;
inline constexpr int32_t Boolean = 32;
inline constexpr int32_t Less = 36;
inline constexpr int32_t LessEqual = 37;
inline constexpr int32_t Greater = 38;
inline constexpr int32_t GreaterEqual = 39;
inline constexpr int32_t Equal = 40;
inline constexpr int32_t NotEqual = 41;
inline constexpr int32_t SoundsLike = 45;
inline constexpr int32_t OuterEqual = 46;
} // namespace act

// A value in stored binary form: a text of at most 256 bytes and its zero,
// a double, an int32 or an int64 by the column type code.
inline constexpr size_t kValueBlockSize = 260;
using ValueBlock = std::array<unsigned char, kValueBlockSize>;

// Converts a condition's value text into its stored form by the column type
// code ("\n" is NULL: the type's sentinel). A sounds-like text becomes its
// four-character code. False, the block untouched, for an unknown code.
bool conditionValueFromText(char type, const char* text, unsigned char* block, size_t size);
// Whether a text is a well-formed blob key (the blob store's own check).
bool isBlobKey(const char* text);
// The server's blob store, which value lists store new small blobs in and
// LIKE on blob columns reads (nullptr until the server opens it).
void setSearchBlobStore(DocumentServer* store) noexcept;
DocumentServer* searchBlobStore() noexcept;

class OrClass final : public QVObject {
public:
    static constexpr size_t kBufferSize = 256;

    OrClass();
    ~OrClass() override;

    CalcColumn* formula() const noexcept { return formula_; }
    // Takes the expression (not owned: it lives in the statement's arena)
    // and sets search type 4.
    void setFormula(CalcColumn* formula) noexcept { formula_ = formula; searchType_ = 4; }
    int32_t searchType() const noexcept { return searchType_; }
    void setSearchType(int32_t type) noexcept { searchType_ = type; }
    int32_t faction() const noexcept { return fAction_; }
    void setFaction(int32_t action) noexcept { fAction_ = action; }
    int32_t tblnum() const noexcept { return tblnum_; }
    void setTblnum(int32_t slot) noexcept { tblnum_ = slot; }
    int32_t fldnum() const noexcept { return fldnum_; }
    void setFldnum(int32_t field) noexcept { fldnum_ = field; }
    char fnegate() const noexcept { return negate_; }
    void setNegate(char negate) noexcept { negate_ = negate; }
    char fldtype() const noexcept { return fldtype_; }
    void setFldtype(char type) noexcept { fldtype_ = type; }
    OrClass* nextOr() const noexcept { return nextOr_.get(); }
    void setNextOr(std::unique_ptr<OrClass> next) noexcept { nextOr_ = std::move(next); }
    std::unique_ptr<OrClass> takeNextOr() noexcept { return std::move(nextOr_); }
    const unsigned char* fld() const noexcept { return orCondition_.data(); }
    // Converts the value text by the type code; sets search type 1.
    void setFld(const char* text);

    // Whether the chain from this alternative on can be answered from the
    // field indexes of the list's table (fields: its column list). An
    // expression alternative makes the chain unusable: its rows would not
    // be in the candidate list.
    bool canUseIndex(const InfoSrch& list, const QVList& fields) const;
    // Adds the index answers of the chain's alternatives on the list's own
    // table to the candidate list (keys not yet in it).
    void orValueList(XQList* results, const InfoSrch& list, const QVList& fields) const;

private:
    std::array<unsigned char, kBufferSize> orCondition_{};
    int32_t fldnum_ = 0;
    int32_t tblnum_ = 0;
    int32_t searchType_ = 1;
    char negate_ = 'N';
    int32_t fAction_ = 0;
    char fldtype_ = 0;
    CalcColumn* formula_ = nullptr;
    std::unique_ptr<OrClass> nextOr_;
};

class InfoSrch final : public QVObject, public ValueList {
public:
    static constexpr int32_t kMaxEntries = 100;
    static constexpr int32_t kSlots = 250;
    static constexpr int32_t kEndMark = -1;
    static constexpr int32_t kBooleanMark = -2;

    InfoSrch();
    ~InfoSrch() override;

    InfoSrch* initWithRoot(InfoRoot* root) noexcept { rootInfo_ = root; return this; }
    InfoRoot* rootInfo() const noexcept { return rootInfo_; }
    void setLevel(int32_t slot) noexcept { levelNum_ = slot; }
    int32_t level() const noexcept { return levelNum_; }
    // The number of entries filed.
    int32_t maxflds() const noexcept { return maxflds_; }

    // Filing; each answers the list, or nil (nothing filed) when the list
    // is full or the value cannot be converted.
    InfoSrch* addInfo(int32_t slot, int32_t field, int32_t action, char negate, const char* value, char type);
    InfoSrch* addComplexInfo(int32_t slot, int32_t field, int32_t action, char negate, int32_t slot2, int32_t field2, char type);
    InfoSrch* addCalc(int32_t slot, int32_t field, int32_t action, char negate, CalcColumn* formula, char type);
    InfoSrch* addCalcBoolean(CalcColumn* formula, char negate);

    // A new alternative at the head of the chain of the given entry; nil
    // when the entry does not exist.
    OrClass* setOrConditionAt(int32_t entry, const char* value, int32_t field, int32_t slot, int32_t action, char negate,
                              char type, CalcColumn* formula);
    // The same for the last entry.
    OrClass* setOrCondition(const char* value, int32_t field, int32_t slot, int32_t action, char negate, char type,
                            CalcColumn* formula);
    // Replaces the chain of the given entry (the old one is freed).
    void setOrListAt(int32_t entry, std::unique_ptr<OrClass> chain);
    void setLastOrListTo(std::unique_ptr<OrClass> chain) { setOrListAt(maxflds_ - 1, std::move(chain)); }

    // The parts of an entry taken out of a list.
    struct Removed {
        int32_t slot = 0;
        int32_t field = 0;
        int32_t action = 0;
        char negate = 'N';
        char type = 0;
        std::unique_ptr<OrClass> chain;
        CalcColumn* formula = nullptr;
        int32_t searchType = 1;
    };
    // Takes an entry out (the later ones move up one place); false, nothing
    // changed, when the entry compares two columns or does not exist.
    bool removeInfoAt(int32_t entry, Removed& out);
    bool removeLastInfo(Removed& out) { return removeInfoAt(maxflds_ - 1, out); }

    // Reading; entry past the last answers the end mark / zero values.
    int32_t getFieldMatch(int32_t entry) const noexcept { return inRange(entry) ? fldnum_[entry] : kEndMark; }
    int32_t getSrchType(int32_t entry) const noexcept { return valid(entry) ? srchType_[entry] : 0; }
    int32_t getFActions(int32_t entry) const noexcept { return valid(entry) ? fActions_[entry] : 0; }
    char getNegate(int32_t entry) const noexcept { return valid(entry) ? negate_[entry] : 'N'; }
    bool isNegated(int32_t entry) const noexcept { return getNegate(entry) == 'Y'; }
    char getFtype(int32_t entry) const noexcept { return inRange(entry) ? fldtypes_[entry] : 0; }
    int32_t getTableLocation(int32_t entry) const noexcept { return valid(entry) ? tblnum_[entry] : kEndMark; }
    CalcColumn* getFormula(int32_t entry) const noexcept { return inRange(entry) ? formulaClauses_[entry] : nullptr; }
    OrClass* getOrCondition(int32_t entry) const noexcept { return valid(entry) ? orClauses_[entry].get() : nullptr; }
    bool isOuterJoin(int32_t entry) const noexcept { return valid(entry) && fldOuterJoin_[entry] != 0; }
    // The entry's value block (nil when it has none).
    const unsigned char* getField(int32_t entry) const noexcept {
        return inRange(entry) && flds_[entry] ? flds_[entry]->data() : nullptr;
    }
    // The second column of a type 2 or 3 entry; false for any other entry.
    bool getConnection(int32_t entry, int32_t* slot2, int32_t* field2) const noexcept;
    // 46 is kept as 40 with the outer-join flag; any other code clears it.
    void setFActions(int32_t entry, int32_t action) noexcept;
    void setNegate(int32_t entry, char negate) noexcept { if (valid(entry)) negate_[entry] = negate; }
    void setFtype(int32_t entry, char type) noexcept {
        if (!inRange(entry)) return;
        touch(entry);
        fldtypes_[entry] = type;
    }
    // Whether any entry is an outer-join equality.
    bool hasOuterJoin() const noexcept;

    // The optimizer's views (see OptimizePathNode.h).
    int32_t optimizeValueForConstraints() const noexcept;
    int32_t optimizeValueForIndexedConstraints(InfoRoot& root) const;
    bool hasIDConstraint() const noexcept;
    bool hasIDConnectionFrom(int32_t a, int32_t b) const noexcept;
    bool hasIdxConnFrom(int32_t a, int32_t b, InfoRoot& root) const;
    int32_t hasOuterJoinTo() const noexcept;

    // Empties the list for reuse.
    void reinit();

    // --- The value list ----------------------------------------------------
    // Sets the entry's column and makes the next entry the end; count
    // becomes entry + 1, or entry for the column -1.
    void setFieldMatch(int32_t entry, int32_t column) noexcept;
    // Converts the text into the entry's block by its type code (set first).
    void setField(int32_t entry, const char* text);
    // Copies a value in stored form by the entry's type code; "BAD TYPE"
    // on standard output for an unknown code.
    void setCorrectTypeField(int32_t entry, const unsigned char* value);
    void setFieldValue(int32_t entry, int32_t column, const char* text);
    void setCalcValue(int32_t entry, int32_t column, CalcColumn* calc);
    void setTimeStamp(int64_t stamp) noexcept { newTimeStamp_ = stamp; }
    int64_t timeStamp() override { return newTimeStamp_; }
    uint32_t count() const noexcept { return count_; }
    // Whether the column's entry holds NULL: NO for a column not in the
    // list, YES for an entry without value, else by the type's sentinel
    // (texts, dates, times and blob keys included).
    bool isAdjFieldNull(int32_t column) const noexcept;
    void setClientConnection(ClientConn* conn) noexcept { clientConn_ = conn; }

    // ValueList
    const unsigned char* getAdjField(int32_t column) override;
    void setField(int32_t column, char type, const char* text) override;
    void setAdjFieldToLongLong(int32_t column, int64_t value) override;
    void cutAdjField(int32_t column, size_t length) override;
    void setTableHook(Table* table) override { tableHook_ = table; }
    Table* getTableHook() override { return tableHook_; }
    bool evaluateUpdateFormulasUsing(record* row) override;
    ClientConn* clientConnection() override { return clientConn_; }

private:
    bool valid(int32_t entry) const noexcept { return entry >= 0 && entry < maxflds_; }
    bool inRange(int32_t entry) const noexcept { return entry >= 0 && entry < kSlots; }
    int32_t entryOf(int32_t column) const noexcept;
    unsigned char* blockOf(int32_t entry);
    // The next entry's slot, nil when full.
    int32_t openEntry(int32_t searchType, int32_t slot, int32_t field, int32_t action, char negate, char type);
    void clearEntry(int32_t entry) noexcept;

    template <class T>
    static constexpr std::array<T, kSlots> filledWith(T v) {
        std::array<T, kSlots> a{};
        for (T& x : a) x = v;
        return a;
    }
    // Entries from touched_ on are in their cleared state, so a reset clears
    // only the entries before it (a list is made for every statement).
    void touch(int32_t entry) noexcept {
        if (entry >= touched_) touched_ = entry + 1;
    }

    int32_t maxflds_ = 0;
    int32_t touched_ = 0;
    std::array<int32_t, kSlots> srchType_ = filledWith<int32_t>(1);
    std::array<std::unique_ptr<ValueBlock>, kSlots> flds_;
    std::array<char, kSlots> fldtypes_{};
    std::array<int32_t, kSlots> fActions_{};
    std::array<char, kSlots> negate_ = filledWith<char>('N');
    std::array<int32_t, kSlots> fldnum_ = filledWith<int32_t>(kEndMark);
    std::array<int32_t, kSlots> tblnum_ = filledWith<int32_t>(kEndMark);
    std::array<int32_t, kSlots> tblConnect_ = filledWith<int32_t>(kEndMark);
    std::array<int32_t, kSlots> fldConnect_ = filledWith<int32_t>(kEndMark);
    std::array<char, kSlots> fldOuterJoin_{};
    std::array<CalcColumn*, kSlots> formulaClauses_{};
    std::array<std::unique_ptr<OrClass>, kSlots> orClauses_;
    InfoRoot* rootInfo_ = nullptr;
    int32_t levelNum_ = 0;
    Table* tableHook_ = nullptr;
    ClientConn* clientConn_ = nullptr;
    bool updateFormulaFlag_ = false;
    uint32_t count_ = 0;
    int64_t newTimeStamp_ = 0;
};

} // namespace qv
