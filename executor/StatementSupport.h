// Helpers the statement handlers share: the open table of a name, the
// "read to its end" test of a statement text, and a value list that keeps
// the expressions of its entries alive with itself (a change queued in a
// transaction outlives the statement whose memory made them).
#pragma once

#include "core/QVObject.h"
#include "sql/InfoSrch.h"
#include "sql/StatementArena.h"
#include "storage/ValueList.h"

#include <string>
#include <string_view>

namespace qv {

class InfoRoot;
class Table;
class UpdatedRows;
class sList;

// The table of the server's table list whose name equals name exactly,
// letter case included; retained for the caller. Empty without one.
Ref<Table> findOpenTable(const char* name);

// Whether the tokenizer read the whole text: it stops at a "$" outside a
// quoted text, and what stands after it is no part of the token list. A
// "$" followed by blanks only ends the statement (the server's own
// catalogue and system-table statements end so) and hides nothing.
bool textReadToEnd(std::string_view text);

// A new search root holding the tables of root in the join-order
// optimizer's order (after root->optimize() answered true), with their
// aliases; empty, with the name of the table that could not be stored in
// missing, when one is gone.
Ref<InfoRoot> tablesInOptimizedOrder(const InfoRoot& root, std::string& missing);

// The rows of a search result as the unique check sees them.
class ResultRows final : public UpdatedRows {
public:
    explicit ResultRows(const sList* rows) noexcept : rows_(rows) {}
    int32_t count() const override;
    int32_t firstRecordLocation() const override;

private:
    const sList* rows_;
};

// The write intent of one statement on one table: remembers whether the
// open transaction held it before, so that a failure gives back only what
// this statement took, never an intent the transaction (WRITE TABLES, an
// earlier change) holds.
class StatementIntent {
public:
    StatementIntent(ClientConn* conn, Table* table) noexcept : conn_(conn), table_(table) {}
    bool take();
    void giveBack();
    bool obtainWriteLock();
    // Clears the write lock and the intent together.
    void releaseWriteLock();

private:
    ClientConn* conn_;
    Table* table_;
    bool heldBefore_ = false;
    bool taken_ = false;
};

// An INSERT or UPDATE value list and the memory of its expressions.
class OwnedValueList final : public ValueList {
public:
    OwnedValueList() = default;
    InfoSrch& list() noexcept { return list_; }
    StatementArena& arena() noexcept { return arena_; }

    const unsigned char* getAdjField(int32_t column) override { return list_.getAdjField(column); }
    void setField(int32_t column, char type, const char* text) override { list_.setField(column, type, text); }
    void setAdjFieldToLongLong(int32_t column, int64_t value) override { list_.setAdjFieldToLongLong(column, value); }
    void cutAdjField(int32_t column, size_t length) override { list_.cutAdjField(column, length); }
    void setTableHook(Table* table) override { list_.setTableHook(table); }
    Table* getTableHook() override { return list_.getTableHook(); }
    int64_t timeStamp() override { return list_.timeStamp(); }
    bool evaluateUpdateFormulasUsing(record* row) override { return list_.evaluateUpdateFormulasUsing(row); }
    ClientConn* clientConnection() override { return list_.clientConnection(); }

private:
    // Declared first, destroyed last: the list's entries point into it.
    StatementArena arena_;
    InfoSrch list_;
};

} // namespace qv
