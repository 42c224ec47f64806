// The root of one search: the tables of a FROM list (at most 15, each under
// an alias; the table slot is also the search level and the joined row's
// slot), one condition list per table, the ORDER BY keys and the DISTINCT
// columns. The statement stores the tables, files the WHERE conditions
// through the builders (which place each at the first level where every row
// it reads is in the joined row and rewrite its operator), may ask the
// join-order optimizer, takes the read permission of every table and runs
// the nested-loop search.
//
// Builder status codes: 0 filed, 1 fifteen tables stored already, 2 unknown
// table, 3 unknown column, 4 unknown second table, 5 unknown second column,
// 6 the two columns differ in type, 7 the table has more conditions than a
// condition list holds (the statement must fail: nothing may be dropped).
//
// A root belongs to one statement and its thread. The caller holds the read
// permission of every table for the search and while it reads the result.
// Index training creates an index under the table's write lock, so it is
// done only when the caller does not hold the table's read permission.
#pragma once

#include "core/QVObject.h"
#include "sql/CalcColumn.h"
#include "sql/InfoSrch.h"
#include "sql/tempRecord.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

class StaticList;
class Table;
class XQList;

class InfoRoot final : public QVObject, public IndexProbeRoot {
public:
    static constexpr int32_t kMaxTables = 15;
    static constexpr int32_t kOrderKeys = 25;
    static constexpr int32_t kMaxDistinct = 100;
    static constexpr size_t kAliasSize = 50;

    enum Status : int32_t {
        Filed = 0,
        TooManyTables = 1,
        UnknownTable = 2,
        UnknownColumn = 3,
        UnknownSecondTable = 4,
        UnknownSecondColumn = 5,
        TypesDiffer = 6,
        TooManyConditions = 7,
    };
    // The statement error for TooManyConditions.
    static constexpr const char* kTooManyConditions = "Too many conditions on one table.";

    InfoRoot();
    ~InfoRoot() override;

    // Does nothing: the search keeps no idle memory of the process.
    static void cleanup() {}

    // Adds a FROM table found by exact name in the server's table list;
    // the alias defaults to the name (49 characters kept).
    Table* storeTable(const char* name, const char* alias, int32_t* status);
    // The slot by alias, then by table name; the empty name answers 0; -1.
    int32_t getTableNum(const char* name) const;
    Table* getTable(int32_t slot) const noexcept;
    const char* getAlias(int32_t slot) const noexcept;
    int32_t tableCount() const noexcept { return maxtable_; }
    InfoSrch* getInfoSearch(int32_t slot) const noexcept;
    void obtainReadPermissions();
    void releaseReadPermissions();

    // The builders: nil and a status other than 0 when nothing was filed.
    InfoRoot* addMatch(const char* table, const char* field, int32_t action, char negate, const char* value, char type,
                       int32_t* status, bool isProtected);
    InfoRoot* addComplexMatch(const char* table, const char* field, int32_t action, char negate, const char* table2,
                              const char* field2, int32_t* status, bool isProtected);
    InfoRoot* addFormulaClause(const char* table, const char* field, int32_t action, char negate, CalcColumn* formula,
                               char type, int32_t* status);
    InfoRoot* addFormulaBoolean(CalcColumn* formula, char negate, int32_t* status);
    // The next condition filed by addMatch, addFormulaClause or
    // addFormulaBoolean is an OR alternative of the last one filed by them.
    void newOr() noexcept { orFlag_ = 1; }
    static int32_t invertOperation(int32_t action) noexcept;

    // ORDER BY key n (column -1 ends the keys) and DISTINCT columns.
    void order(int32_t n, int32_t field, int32_t slot, CalcColumn* calc, int32_t desc);
    const int32_t* getFldOrder() const noexcept { return orderFld_.data(); }
    const int32_t* getTblOrder() const noexcept { return orderTbl_.data(); }
    CalcColumn* const* getCalcFunction() const noexcept { return orderCalc_.data(); }
    const int32_t* getDescOrder() const noexcept { return descOrder_.data(); }
    void setDistinct(int32_t field, int32_t slot);

    // Runs the search: nil without tables, else the rows in ORDER BY order
    // with DISTINCT applied.
    std::unique_ptr<sList> doSearch();
    // Runs the search handing each row to visit as it is met (DISTINCT
    // applied, no ORDER BY, nothing kept) and answers how many it handed.
    // The row and the views its slots read are valid during the call only.
    using RowVisitor = std::function<void(tempRecord&)>;
    int64_t doSearch(const RowVisitor& visit);

    // A spare record-key list over the record list, and giving it back.
    XQList* scrapListWithMap(StaticList* map);
    void releaseScrap(XQList* list);

    // The join-order optimizer (OptimizePathNode.cpp): computes neworder
    // and answers whether a swap was made.
    bool optimize();
    const int32_t* neworder() const noexcept { return neworder_.data(); }
    const char* tableNameUsingOptOrder(int32_t position) const;
    const char* tableAliasUsingOptOrder(int32_t position) const;
    bool hasIDConstraint(int32_t position) const;
    bool hasIndexedConnectionFrom(int32_t i, int32_t j);

    // IndexProbeRoot
    bool isIndexed(int32_t slot, int32_t field) override;
    FieldIndex* fieldIndex(int32_t slot, int32_t field) override;
    char fieldType(int32_t slot, int32_t field) override;

private:
    struct Column {
        int32_t slot = -1;
        int32_t field = -1;
    };
    // The slot and column of a table and column name; the status when not
    // found (table, column).
    bool findColumn(const char* table, const char* field, Column& out, int32_t* status, int32_t tableMissing,
                    int32_t columnMissing) const;
    InfoSrch& listAt(int32_t slot);
    static void rewrite(int32_t& action, char& negate) noexcept;
    // Files one simple condition, with or without OR; the filer adds the
    // condition as an entry of the list and answers whether it could.
    struct Simple {
        int32_t level = 0;
        int32_t slot = 0;
        int32_t field = 0;
        int32_t action = 0;
        char negate = 'N';
        char type = 0;
        const char* value = "";
        CalcColumn* formula = nullptr;
        int32_t searchType = 1;
    };
    bool fileSimple(const Simple& s, int32_t* status);
    bool addEntry(InfoSrch& list, const Simple& s);
    void train(int32_t slot, int32_t field, bool isProtected);
    int32_t deepestSlot(CalcColumn* formula, int32_t from) const;

    void searchLevel(int32_t level, std::unique_ptr<tempRecord> joined, sList& result);
    // A joined row for a level, reset to empty slots: one a finished level
    // gave back, else a new one. A correlated sub-query searches once per
    // outer row, so its levels' rows are made once, not per search.
    std::unique_ptr<tempRecord> joinedRow();
    void giveBackJoinedRow(std::unique_ptr<tempRecord> row);
    tempRecord* filterDistinct(std::unique_ptr<tempRecord> joined, sList& result);
    // Whether the row's DISTINCT values were not met before (they are
    // remembered).
    bool firstOfItsValues(tempRecord& joined);

    int32_t orFlag_ = 0;
    int32_t lastTbl_ = 0;
    int32_t lastEntry_ = -1;  // entry of the last simple condition in lastTbl's list
    int32_t maxtable_ = 0;
    std::array<int32_t, kMaxTables> neworder_{};
    std::array<std::array<char, kAliasSize>, kMaxTables> tblAlias_{};
    std::array<Ref<Table>, kMaxTables> tblList_{};
    std::array<std::unique_ptr<InfoSrch>, kMaxTables> srchList_{};
    std::array<int32_t, kOrderKeys> orderFld_{};
    std::array<int32_t, kOrderKeys> orderTbl_{};
    std::array<CalcColumn*, kOrderKeys> orderCalc_{};
    std::array<int32_t, kOrderKeys> descOrder_{};
    std::array<int32_t, kMaxDistinct> distinctFld_{};
    std::array<int32_t, kMaxDistinct> distinctTbl_{};
    int32_t maxDistinct_ = 0;
    std::vector<std::unique_ptr<XQList>> scrapPool_;
    std::string lastValue_;
    std::unordered_set<std::string> distinctHash_;
    std::vector<std::unique_ptr<tempRecord>> spareRows_;  // at most one per level
    const RowVisitor* visit_ = nullptr;  // while doSearch(visit) runs
    int64_t visited_ = 0;
};

} // namespace qv
