// UPDATE and DELETE: the rows of one table that a WHERE clause selects (or
// every row), changed at once under the table's write lock, or queued in the
// connection's open transaction for its commit.
//
// Locks: the WHERE is filed with no lock of the table; the write intent is
// taken before the search and, outside a transaction, held until the write
// lock around the change is released; the search reads under the table's
// read permission (readers are admitted while only the intent is held).
// Every failure after the intent was taken gives it back, except an intent
// the open transaction held before the statement.
#include "core/ClientConn.h"
#include "core/ConvertTypes.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "executor/StatementSupport.h"
#include "executor/executor.h"
#include "sql/CalcColumn.h"
#include "sql/CalcFormula.h"
#include "sql/InfoRoot.h"
#include "sql/TokenNumbers.h"
#include "sql/Variable.h"
#include "sql/tempRecord.h"
#include "storage/FieldIndex.h"
#include "storage/FieldDescriptor.h"
#include "storage/InterTransaction.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

namespace {

constexpr size_t kNameMax = 49;

bool isArithmetic(int32_t t) { return t == tok::Plus || t == tok::Minus || t == tok::Star || t == tok::Slash; }
bool isLiteral(int32_t t) { return t == tok::String || t == tok::Integer || t == tok::Float; }

int32_t fieldNumber(Table* table, const std::string& name) {
    for (int32_t c = 0; c < table->numFields(); ++c) {
        const char* f = table->getFldName(c);
        if (f && name == f) return c;
    }
    return -1;
}

void freeRows(std::unique_ptr<sList>& rows, Ref<InfoRoot>& root) {
    FreeLock::lock();
    rows.reset();
    root.reset();
    FreeLock::unlock();
}

// The rows the statement changes. The root is made first (a WHERE filed
// from pos, or the table alone for every row), before the write intent is
// taken: filing needs no lock of the table, and every writer queued for the
// intent waits for what the holder does while holding it. Then the intent,
// then the search under the table's read permission. 0 after a statement
// error, the intent given back.
int32_t intendAndFind(executor& ex, Table* table, const std::string& name, bool where, int32_t pos,
                      const char* statement, StatementIntent& intent, Ref<InfoRoot>& root,
                      std::unique_ptr<sList>& rows) {
    if (where) {
        if (!ex.fileWhere(pos, table, root)) return 0;
    } else {
        root = make<InfoRoot>();
        int32_t status = 0;
        if (!root->storeTable(name.c_str(), "", &status) || status == InfoRoot::UnknownTable) {
            freeRows(rows, root);
            return ex.statementError("%s error: table '%s' not found, but does exist.", statement, name.c_str());
        }
    }
    if (!intent.take()) {
        freeRows(rows, root);
        return 0;
    }
    table->fobtainReadPermission();
    if (where)
        executor::searchFiled(root, rows);
    else
        rows = root->doSearch();
    table->releaseReadPermission();
    return 1;
}

std::vector<int32_t> recordKeys(const sList* rows) {
    std::vector<int32_t> keys;
    if (!rows) return keys;
    keys.reserve(static_cast<size_t>(rows->count()));
    for (int32_t i = 0; i < rows->count(); ++i) keys.push_back(rows->recordLocation(i, 0));
    return keys;
}

// The checks of the new values, after the intent is taken (no other writer
// can change the table meanwhile): NOT NULL and text lengths, and every
// unique column given a value: no row outside the statement holds the new
// value, and no two rows of the statement get the same one.
bool checkUpdate(staticTable* table, InfoSrch& list, const sList* rows, ClientConn* conn) {
    ResultRows updated(rows);
    if (!table->checkValues(&list, false, &updated, conn)) return false;
    std::vector<int32_t> uniqueColumns;
    for (uint32_t e = 0; e < list.count(); ++e) {
        int32_t column = list.getFieldMatch(static_cast<int32_t>(e));
        FieldDescriptor* f = column >= 0 ? table->getFieldObject(column) : nullptr;
        if (f && f->indexType() == 1 && dynamic_cast<UniqueFieldIndex*>(f->fieldIndex()))
            uniqueColumns.push_back(column);
    }
    if (uniqueColumns.empty() || !rows || rows->count() == 0) return true;
    std::unordered_set<int32_t> own;
    for (int32_t i = 0; i < rows->count(); ++i) own.insert(rows->recordLocation(i, 0));
    for (int32_t column : uniqueColumns) {
        auto* unique = dynamic_cast<UniqueFieldIndex*>(table->getFieldObject(column)->fieldIndex());
        std::unordered_set<std::string> keys;
        for (int32_t i = 0; i < rows->count(); ++i) {
            tempRecord* row = rows->objectAt(i);
            RecordPin pin = row->pin(0);
            if (!pin) continue;
            if (!list.evaluateUpdateFormulasUsing(pin.get())) return false;
            const unsigned char* v = list.getAdjField(column);
            if (!v) continue;
            char key[FieldIndex::kKeySize];
            unique->getStringValueOf(v, key);
            int32_t holder = unique->valueForUniqueKey(key);
            if ((holder != -1 && !own.count(holder)) || !keys.insert(key).second) {
                char text[200];
                std::snprintf(text, sizeof text, "Value for column '%s' is not unique.", table->getFldName(column));
                ServerObject::messageNotify(text, "ERROR", conn);
                return false;
            }
        }
    }
    return true;
}

// The table an UPDATE or DELETE names after its keyword ("update" or
// "delete" as verb), with the client's right to change it (right: what the
// refusal says the user may not do) checked; nil after the statement error.
staticTable* writeTarget(executor& ex, ClientConn* conn, int32_t& pos, std::string& text, const char* verb,
                         bool deleting, const char* right, Ref<Table>& table, std::string& name) {
    // A "$" ends the token list: what follows it (a WHERE clause, say)
    // would be lost, and the statement would change every row.
    if (!textReadToEnd(ex.sqlData())) {
        ex.statementError("%s error: text after '$' is not read.", verb);
        return nullptr;
    }
    if (ex.nextToken(pos, text) != tok::Label) {
        ex.statementError("%s error:table name expected but not found.", verb);
        return nullptr;
    }
    name = limitText(text, kNameMax);
    table = findOpenTable(name.c_str());
    auto* stored = dynamic_cast<staticTable*>(table.get());
    if (!stored) {
        ex.statementError("%s error: table '%s' does not exist.", verb, name.c_str());
        return nullptr;
    }
    if (conn && !table->checkPermission(conn->login(), conn->group(), 0, 0, deleting ? 0 : 1, deleting ? 1 : 0)) {
        ex.statementError("%s error: user %s does not have permission to %s %s.\n", verb, conn->login(), right,
                          name.c_str());
        return nullptr;
    }
    return stored;
}

} // namespace

int32_t executor::sysUpdate(ClientConn* conn) {
    auto values = std::make_unique<OwnedValueList>();
    InfoSrch& list = values->list();
    list.setTimeStamp(ServerObject::timeStamp());
    list.setClientConnection(conn);
    setRowsChanged(0);

    int32_t pos = static_cast<int32_t>(keywordIndex());
    std::string text;
    if (nextToken(pos, text) != tok::Update) return 0;
    Ref<Table> table;
    std::string name;
    staticTable* stored = writeTarget(*this, conn, pos, text, "update", false, "update", table, name);
    if (!stored) return 0;
    if (nextToken(pos, text) != tok::Set) return statementError("update error: SET expected but not found.");

    int32_t t = 0;
    for (int32_t k = 0;; ++k) {
        if (nextToken(pos, text) != tok::Label) return statementError("update error: label expected but not found.");
        std::string column = limitText(text, kNameMax);
        int32_t field = fieldNumber(table.get(), column);
        if (field < 0)
            return statementError("update error: field '%s' was not found in table '%s'.", column.c_str(),
                                  name.c_str());
        char type = table->getType(field);
        if (nextToken(pos, text) != tok::Equal)
            return statementError("update error: EQUAL SIGN expected but not found for field '%s'.", column.c_str());
        if (k >= InfoSrch::kSlots - 1) return statementError("update error: too many SET items.");
        int32_t peek = pos;
        std::string value;
        int32_t v = nextToken(peek, value);
        if (v == tok::End) return statementError("update error: Value expected but not found.");
        bool expression = v == tok::Label || v == tok::LeftParen || CalcFunction::isFunctionToken(v);
        if (!expression && isLiteral(v)) {
            int32_t after = peek;
            std::string op;
            expression = isArithmetic(nextToken(after, op));
        }
        if (expression) {
            CalcColumn* calc = values->arena().make<CalcColumn>(values->arena());
            std::string before = conn ? std::string(conn->message()) : std::string();
            if (!calc->parseFormulaAt(pos, *this)) {
                if (!conn || before == conn->message())
                    return statementError("update error: Value expected but not found.");
                return 0;
            }
            if (QVList* refs = calc->getFillInList())
                for (uint32_t r = 0; r < refs->count(); ++r) {
                    auto* ref = static_cast<CalcVariable*>(refs->objectAt(r));
                    int32_t at = fieldNumber(table.get(), ref->fieldName());
                    if (at < 0)
                        return statementError(" field '%s' was not found in table '%s'.", ref->fieldName(),
                                              name.c_str());
                    ref->setTableLocation(0);
                    ref->setFieldLocation(at);
                    ref->setType(table->getType(at));
                }
            calc->setupTypes();
            list.setFtype(k, type);
            list.setCalcValue(k, field, calc);
        } else {
            nextToken(pos, value);
            if (const char* kind = ConvertTypes::unreadableAs(type, value.c_str()))
                return statementError("update error: value '%s' of field '%s' is not a %s that can be read.",
                                      value.c_str(), column.c_str(), kind);
            list.setFtype(k, type);
            list.setFieldValue(k, field, value.c_str());
        }
        t = nextToken(pos, text);
        if (t == tok::Comma) continue;
        if (t == tok::Where || t == tok::End) {
            list.setFieldMatch(k + 1, InfoSrch::kEndMark);
            break;
        }
        return statementError("update error: COMMA expected but not found after field '%s'.\n", column.c_str());
    }

    Ref<InfoRoot> root;
    std::unique_ptr<sList> rows;
    StatementIntent intent(conn, table.get());
    if (!intendAndFind(*this, table.get(), name, t == tok::Where, pos, "update", intent, root, rows)) return 0;
    const int32_t found = rows ? rows->count() : 0;

    InterTransaction* transaction = conn ? conn->interTransaction() : nullptr;
    if (!transaction) {
        ServerObject::tickOperation();
        if (!intent.obtainWriteLock()) {
            intent.giveBack();
            freeRows(rows, root);
            return 0;
        }
        if (!checkUpdate(stored, list, rows.get(), conn)) {
            intent.releaseWriteLock();
            freeRows(rows, root);
            return 0;
        }
        for (int32_t i = 0; i < found; ++i) rows->objectAt(i)->updateUsing(&list);
        setRowsChanged(found);
        logApplied();
        intent.releaseWriteLock();
        freeRows(rows, root);
        return 1;
    }

    table->fobtainReadPermission();
    bool checked = checkUpdate(stored, list, rows.get(), conn);
    table->releaseReadPermission();
    if (!checked) {
        intent.giveBack();
        freeRows(rows, root);
        return 0;
    }
    if (found == 0) {
        setRowsChanged(0);
        freeRows(rows, root);
        return 1;
    }
    InterTransChange* change = InterTransChange::newWithRecords(recordKeys(rows.get()), transaction,
                                                                InterTransChange::kUpdate, std::move(values),
                                                                sqlData(), stored, "");
    freeRows(rows, root);
    if (!change) {
        intent.giveBack();
        return 0;
    }
    setRowsChanged(change->rowsChanged());
    return 1;
}

int32_t executor::sysDelete(ClientConn* conn) {
    setRowsChanged(0);
    int32_t pos = static_cast<int32_t>(keywordIndex());
    std::string text;
    if (nextToken(pos, text) != tok::Delete) return 0;
    Ref<Table> table;
    std::string name;
    staticTable* stored = writeTarget(*this, conn, pos, text, "delete", true, "delete records from", table, name);
    if (!stored) return 0;

    int32_t t = nextToken(pos, text);
    Ref<InfoRoot> root;
    std::unique_ptr<sList> rows;
    if (t != tok::Where && t != tok::End) return statementError("delete error: WHERE expected but not found.");
    StatementIntent intent(conn, table.get());
    if (!intendAndFind(*this, table.get(), name, t == tok::Where, pos, "delete", intent, root, rows)) return 0;
    const int32_t found = rows ? rows->count() : 0;

    InterTransaction* transaction = conn ? conn->interTransaction() : nullptr;
    if (!transaction) {
        ServerObject::tickOperation();
        if (!intent.obtainWriteLock()) {
            intent.giveBack();
            freeRows(rows, root);
            return 0;
        }
        setRowsChanged(found);
        FreeLock::lock();
        for (int32_t i = 0; i < found; ++i) rows->objectAt(i)->deleteRow(nullptr);
        rows.reset();
        logApplied();
        intent.releaseWriteLock();
        root.reset();
        FreeLock::unlock();
    } else if (found > 0) {
        InterTransChange* change = InterTransChange::newWithRecords(
            recordKeys(rows.get()), transaction, InterTransChange::kDelete, nullptr, sqlData(), stored, "");
        freeRows(rows, root);
        if (!change) {
            intent.giveBack();
            return 0;
        }
        setRowsChanged(change->rowsChanged());
    } else {
        freeRows(rows, root);
    }
    setRowidString("");
    return 1;
}

} // namespace qv
