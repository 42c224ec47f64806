// ALTER TABLE: a column's rules and index, a column's name and the
// per-table settings change in place; added and removed columns rebuild the
// table by copying its rows into a new one.
#include "executor/SchemaSupport.h"

#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/XQDefaults.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace qv {

namespace {

// The NULL literal is a String token whose text is one newline, so both the token and the text are
// tested.
bool isNullText(int32_t token, const std::string& text) { return token == tok::String && text == "\n"; }

// Page buffers of a table's files: at least one page, and no more than
// memory can sensibly hold for one table.
constexpr long kMaxPages = 65536;

// Gives a new descriptor with the column's rules but without its index object. ADD and REMOVE can
// then edit a list of copies while the table's own columns stay as they are until the rebuilt
// table takes over.
FieldDescriptor* copyColumn(FieldDescriptor* c) {
    auto* copy = new FieldDescriptor;
    copy->setFieldName(c->fieldName());
    copy->setFieldType(c->fieldType());
    copy->setLength(c->length());
    copy->setNotNull(c->notNull());
    copy->setIndexType(c->indexType());
    copy->setGenerateValues(c->generateValues());
    copy->setDefaultValue(c->defaultValue());
    return copy;
}

} // namespace

// Runs one ALTER TABLE, reading from the token after the keyword. It checks the rights, takes the
// table for change and then follows one of three paths: a change to one column, a table setting,
// or a rebuild with added and removed columns. Column changes and rebuilds call toCatalogue after
// the table itself has changed and before the catalogue rows are rewritten; that order must be
// kept. Answers 1 when done.
int32_t executor::sysAlterTable(ClientConn* conn) {
    ServerObject::tickOperation();
    if (conn && conn->interTransaction()) return statementError("You can not alter tables while in a transaction.");
    if (!schema::schemaRight(conn))
        return statementError("alter error: user %s does not have permission to alter tables.", conn->login());
    int32_t pos = static_cast<int32_t>(keywordIndex_) + 1;
    std::string text;
    if (nextToken(pos, text) != tok::Label) return statementError("table name expected but not found.");
    std::string name = schema::cutName(text);
    if (!schema::findTable(name.c_str())) return statementError("table name '%s' but not found.", name.c_str());
    if (schema::isSystemTable(name.c_str()) && !schema::isAdmin(conn))
        return statementError("alter error: user %s does not have permission to alter system tables.", conn->login());

    // Every intent taken here is given back when the statement ends, on
    // every path (hold's destructor).
    schema::IntentHold hold;
    bool refused = false;
    Table* table = schema::tableForChange(name.c_str(), conn, hold, refused);
    if (!table) {
        // With refused set, the statement ends with 0 and no message from here. A null table
        // without it is reported as not found.
        if (refused) return 0;
        return statementError("table name '%s' but not found.", name.c_str());
    }
    schema::SharedTrade trade;
    // Kept alive for the catalogue statements, which run once the exclusive
    // lock is traded away.
    Ref<Table> keepTable = Ref<Table>::retaining(table);
    // Before its catalogue statements the statement gives its intent back
    // and trades the exclusive lock for the shared one.
    auto toCatalogue = [&] {
        // The change is applied: logged before the intent and the exclusive
        // lock let another statement at the table.
        logApplied();
        hold.giveBack();
        trade.trade(conn);
    };

    int32_t form = nextToken(pos, text);
    if (form == tok::Column || form == tok::Rename) {
        if (nextToken(pos, text) != tok::Label) return statementError("column name expected but not found.");
        std::string columnName = text;
        FieldDescriptor* column = table->getFieldObjectNamed(columnName.c_str());
        if (!column) return statementError("column name '%s' not found.", columnName.c_str());

        if (form == tok::Rename) {
            if (nextToken(pos, text) != tok::To) return statementError("TO expected but not found.");
            if (nextToken(pos, text) != tok::Label) return statementError("new column name expected but not found.");
            std::string newName = schema::cutName(text);
            // The new name may not be that of a present column or of a required field, for which
            // isRequiredField answers 0 or more. The column's own name is found as well, so
            // renaming a column to itself is refused.
            if (table->getFieldObjectNamed(newName.c_str()) || Table::isRequiredField(newName.c_str()) >= 0)
                return statementError("column name '%s' exists already.", newName.c_str());
            // Copied before setFieldName, because removeSysColumn below needs the name under which
            // the catalogue still lists the column.
            std::string oldName = column->fieldName();
            column->setFieldName(newName.c_str());
            toCatalogue();
            removeSysColumn(oldName.c_str(), table->getTableName(), conn);
            schema::writeCatalogueRow(*this, table->getTableName(), column, conn);
            IndexControl::setIndexesSavedSinceModify(false);
            // Emptied after the catalogue statements, so it is empty at the end whatever they put
            // there.
            rowidString_[0] = 0;
            return 1;
        }

        if (nextToken(pos, text) != tok::Set) return statementError("SET expected but not found.");
        int32_t t = nextToken(pos, text);
        auto makeIndex = [&](int32_t kind) {
            // The kind is set before the index is built, so the build runs with the new kind.
            // Going from INDEX (2) to UNIQUE (1) with an index object in place rebuilds it; a
            // column without one gets a new index.
            column->setIndexType(kind);
            if (column->fieldIndex())
                column->rebuildIndexes();
            else
                column->createIndex();
            IndexControl::setIndexesSavedSinceModify(false);
        };
        if (t == tok::Default) {
            if (!schema::isLiteral(nextToken(pos, text))) return statementError("default value expected but not found.");
            // Changes the column's rule alone; no row is rewritten here.
            column->setDefaultValue(text.c_str());
        } else if (t == tok::Not) {
            int32_t n = nextToken(pos, text);
            if (!isNullText(n, text)) return statementError("NULL expected but not found.");
            // The stored rows are searched before the rule is set, so a column holding NULL is
            // refused with its old rule still in force.
            if (schema::holdsNull(table, column))
                return statementError("column '%s' holds NULL values; it can not be made NOT NULL.", column->fieldName());
            column->setNotNull(1);
        } else if (isNullText(t, text)) {
            // Lifting the rule needs no look at the rows, since no stored value can break it.
            column->setNotNull(0);
        } else if (strcasecmp(text.c_str(), "length") == 0) {
            if (nextToken(pos, text) != tok::Integer) return statementError("numerical length expected but not found.");
            // A number too large for a long comes back as LONG_MAX, which the range test refuses,
            // so the narrowing cast below only sees a value from 1 to kDefaultLength.
            long n = std::strtol(text.c_str(), nullptr, 10);
            if (n < 1 || n > FieldDescriptor::kDefaultLength) return statementError("numerical length out of range.");
            column->setLength(static_cast<int32_t>(n));
        } else if (t == tok::Unique) {
            if (column->indexType() == 1) return statementError("UNIQUE INDEX already exists for column.");
            // Tested before makeIndex, so duplicates refuse the statement while the present index
            // and its kind are still as they were.
            if (schema::hasDuplicateKeys(table, column))
                return statementError("column '%s' holds duplicate values; it can not be made UNIQUE.", column->fieldName());
            makeIndex(1);
        } else if (t == tok::Index) {
            if (column->indexType() == 2) return statementError("INDEX already exists for column.");
            makeIndex(2);
        } else if (t == tok::NoIndex) {
            if (column->indexType() == 0) return statementError("NO INDEX to drop for column.");
            column->setIndexType(0);
            column->dropIndex();
            IndexControl::setIndexesSavedSinceModify(false);
        }
        toCatalogue();
        // The column keeps its name on this path, so its current name finds the old catalogue row,
        // and the next call writes the changed one.
        removeSysColumn(column->fieldName(), table->getTableName(), conn);
        schema::writeCatalogueRow(*this, table->getTableName(), column, conn);
        rowidString_[0] = 0;
        return 1;
    }

    if (form == tok::Set) {
        if (nextToken(pos, text) != tok::Label) return statementError("label expected but not found.");
        std::string label = text;
        if (!schema::isLiteral(nextToken(pos, text))) return statementError("value expected but not found.");
        std::string value = text;
        // Ten characters are compared without regard to case, so DATA_PAGES is taken as a page
        // count and not as a free label for the settings file.
        bool dataPages = strncasecmp(label.c_str(), "data_pages", 10) == 0;
        bool listPages = !dataPages && strncasecmp(label.c_str(), "list_pages", 10) == 0;
        if (dataPages || listPages) {
            char* end = nullptr;
            // end stays at the start of the value when it holds no number at all. A count of 65536
            // is accepted; 0 and 65537 are refused.
            long pages = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || pages < 1 || pages > kMaxPages)
                return statementError("page count out of range (1 to %ld).", kMaxPages);
            // The cast is made only for a table that answers isPager. For any other, stored is
            // null and neither length is set.
            auto* stored = table->isPager() ? static_cast<staticTable*>(table) : nullptr;
            if (stored && dataPages) stored->setBufferLength(static_cast<int32_t>(pages));
            if (stored && listPages) stored->setListLength(static_cast<int32_t>(pages));
        } else {
            // A key or value that does not fit one line of the settings file
            // would shift every pair after it.
            if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos)
                return statementError("value must not hold a line break.");
            // Table Orders with the label colour gives the key "Orders.colour", so the same label
            // on two tables makes two separate pairs.
            std::string key = std::string(table->getTableName()) + "." + label;
            // setDefault refuses a key over 148 bytes or a value over 254. An accepted pair is
            // held in the store, marked dirty, and reaches the file with a later writeDefaults.
            if (!ServerObject::defaultObject()->setDefault(key.c_str(), value.c_str()))
                return statementError("setting '%.60s' does not fit the settings file.", key.c_str());
        }
        rowidString_[0] = 0;
        return 1;
    }

    if (form != tok::AddColumn && form != tok::RemoveColumn) return 1;

    QVList columns;
    for (int32_t i = 0; FieldDescriptor* c = table->getFieldObject(i); ++i) columns.addObject(copyColumn(c));
    // t holds the token that opens the next clause, so ADD and REMOVE clauses can follow one
    // another in one statement until End.
    int32_t t = form;
    for (;;) {
        if (t == tok::AddColumn) {
            // The parser frees the list on failure.
            if (!getColumnSpec(&columns, pos, conn)) return 0;
            t = nextToken(pos, text);
        } else if (t == tok::RemoveColumn) {
            int32_t n = nextToken(pos, text);
            if (n == tok::End) break;
            for (;;) {
                if (n != tok::Label) {
                    schema::freeColumns(columns);
                    return statementError("column label expected but not found in remove.");
                }
                // Runs from the last column down, so a removal does not shift the columns still to
                // be looked at.
                for (uint32_t i = columns.count(); i-- > 0;) {
                    auto* c = static_cast<FieldDescriptor*>(columns.objectAt(i));
                    if (c && text == c->fieldName()) {
                        columns.removeObjectAt(i);
                        FreeLock::lock();
                        c->release();
                        FreeLock::unlock();
                    }
                }
                n = nextToken(pos, text);
                // In "a, b" the comma after a leads on to b. The token after b is no comma, so it
                // ends the names and goes to the outer loop as t.
                if (n != tok::Comma) break;
                n = nextToken(pos, text);
            }
            t = n;
        } else if (t == tok::End) {
            break;
        } else {
            schema::freeColumns(columns);
            return statementError("could not find remove/add column.");
        }
    }
    IndexControl::setIndexesSavedSinceModify(false);
    auto* old = static_cast<staticTable*>(table);
    Ref<staticTable> fresh = make<staticTable>();
    // The new table is built under the old one's name but apart from it. Until replaceWith, a
    // failure only has to drop the new table and free the list of copies.
    if (!fresh->initWithName(old->getTableName())) {
        fresh->dropTable();
        schema::freeColumns(columns);
        return statementError("alter error: the table's new files could not be made; it is unchanged.");
    }
    if (!fresh->createTableFromList(columns)) {
        fresh->dropTable();
        schema::freeColumns(columns);
        return statementError("alter error: a table holds at most %d columns, the hidden ones included.",
                              Table::kMaxColumns);
    }
    schema::freeColumns(columns);
    // The old object outlives replaceWith, which releases the list's
    // reference: its intent is given back (hold) once the new table is in.
    Ref<Table> keepOld = Ref<Table>::retaining(old);
    // detach gives up this function's reference to the new table and hands it to replaceWith. A
    // negative answer ends the statement before the catalogue is touched.
    if (old->replaceWith(fresh.detach()) < 0)
        return statementError("alter error: the table's rows could not be copied; it is unchanged.");
    // table still points at the replaced object, so the one now in use is looked up by name.
    Table* now = schema::findTable(name.c_str());
    if (!now) return 1;
    // Lets go of the old object and holds the new one instead. keepOld alone then keeps the old
    // one alive until toCatalogue has given back the intent on it.
    keepTable = Ref<Table>::retaining(now);
    toCatalogue();
    keepOld.reset();
    dropTable(now->getTableName(), conn);
    // Every column is written, not just the added ones, because the rebuild replaced the whole
    // column list.
    for (int32_t i = 0; FieldDescriptor* c = now->getFieldObject(i); ++i)
        schema::writeCatalogueRow(*this, now->getTableName(), c, conn);
    rowidString_[0] = 0;
    return 1;
}

} // namespace qv
