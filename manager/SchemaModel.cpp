/*
 * Loads tables, columns and relationships from the catalogue, compares their edited values with
 * the loaded ones and turns the differences into statements for a StatementSink.
 * newTableListForDatabase fills the list; later applyChanges walks it, and sendChangeCmdsTo has
 * each column and relationship contribute its own part. For a table already on the server the
 * order is table rename, changes to single columns, relationship rows, and last one ALTER TABLE
 * that adds and removes columns. Later statements use the new names, so this order matters.
 */
#include "manager/SchemaModel.h"

#include "client/Quorvale.h"
#include "manager/SqlText.h"

#include <algorithm>
#include <cstdio>

namespace qv {

namespace {

// The sizes of the model's text fields (names, defaults, type names).
constexpr size_t kNameMax = 49;
constexpr size_t kDefaultMax = 259;
constexpr size_t kTypeMax = 29;
// The client copies every bound text into a buffer of this size.
constexpr size_t kBindBuffer = 256;

// At most limit bytes, never ending inside a UTF-8 sequence.
std::string clip(const std::string& text, size_t limit) {
    // With a limit of 49, take 48 ASCII bytes followed by a two-byte character: byte 49 is a
    // continuation byte, so n steps back to 48, the lead byte, and the whole character is left
    // out. Reading text[n] is in range because the text is longer than the limit here.
    if (text.size() <= limit) return text;
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// For table "orders", column "code" and rest "length 40" this gives "ALTER TABLE orders COLUMN
// code SET length 40".
std::string alterColumn(const std::string& table, const std::string& column, const std::string& rest) {
    return "ALTER TABLE " + table + " COLUMN " + column + " SET " + rest;
}

// Finds the item by its address, not by its name, and passes ownership to the caller. Null comes
// back, and the list stays as it was, when the item is not in it. The items behind it move up, so
// indexes held from before no longer fit.
template <typename T>
std::unique_ptr<T> takeOut(std::vector<std::unique_ptr<T>>& list, const T* item) {
    auto it = std::find_if(list.begin(), list.end(), [item](const std::unique_ptr<T>& p) { return p.get() == item; });
    if (it == list.end()) return nullptr;
    std::unique_ptr<T> out = std::move(*it);
    list.erase(it);
    return out;
}

} // namespace

// --- Columns ----------------------------------------------------------------

JVFieldDescriptor::JVFieldDescriptor(const std::string& name, char typeCode, int length) {
    setFieldName(name);
    setLength(length);
    setFieldTypeChar(typeCode);
}

void JVFieldDescriptor::setFieldName(const std::string& name) { fieldName_ = clip(name, kNameMax); }
void JVFieldDescriptor::setDefaultValue(const std::string& value) { defaultValue_ = clip(value, kDefaultMax); }
void JVFieldDescriptor::setFieldType(const std::string& typeName) { fieldType_ = clip(typeName, kTypeMax); }
// The stored length is therefore never 0 once this has run, and a catalogue length of 0 ends up as
// a "varchar" when the type code is '*'.
void JVFieldDescriptor::setLength(int length) { length_ = length == 0 ? 256 : length; }

void JVFieldDescriptor::setFieldTypeChar(char code) {
    switch (code) {
    case '!': fieldType_ = "datetime"; break;
    case '$': fieldType_ = "money"; break;
    // The length alone tells the two text types apart: 256 gives "varchar" and 20 gives "char".
    // The length must be set before the code for this reason.
    case '*': fieldType_ = length_ == 256 ? "varchar" : "char"; break;
    case '@': fieldType_ = "object"; break;
    case 'D': fieldType_ = "date"; break;
    case 'Q': fieldType_ = "longlong"; break;
    case 'T': fieldType_ = "time"; break;
    case 'd':
    case 'f': fieldType_ = "float"; break;
    case 'i': fieldType_ = "int"; break;
    case 'l': fieldType_ = "long"; break;
    default: break;
    }
}

// A changed length, default or index does not count here; those go out as single COLUMN SET
// statements unless the column is rebuilt anyway.
bool JVFieldDescriptor::requiresMajorChanges() const { return fieldType_ != xfieldType_ || isNew_ || isDeleted_; }

// The rename is tested before the major changes because even a column with a new type sends its
// rename separately. Its other differences are not reported as minor, since the full definition in
// ADD COLUMN carries them.
bool JVFieldDescriptor::requiresMinorChanges() const {
    if (isDeleted_) return false;
    if (fieldName_ != xfieldName_) return true;
    if (requiresMajorChanges()) return false;
    return defaultValue_ != xdefaultValue_ || length_ != xlength_ || uniqueIndex_ != xuniqueIndex_ ||
           regularIndex_ != xregularIndex_ || notNull_ != xnotNull_;
}

// The length is written only for "char". A unique index takes precedence over a regular one, so at
// most one index clause appears. A not-null, uniquely indexed char column "code" of length 10
// gives "code char(10)  NOT NULL  UNIQUE INDEX ".
std::optional<std::string> JVFieldDescriptor::addColumnString() const {
    if (isDeleted_) return std::nullopt;
    std::string text = fieldType_ == "char" ? fieldName_ + " char(" + std::to_string(length_) + ") "
                                            : fieldName_ + " " + fieldType_ + " ";
    if (notNull_) text += " NOT NULL ";
    if (uniqueIndex_) text += " UNIQUE INDEX ";
    else if (regularIndex_) text += " INDEX ";
    if (!defaultValue_.empty()) text += " DEFAULT '" + sqlLiteral(defaultValue_) + "' ";
    return text;
}

// A column whose type changed gets the same full definition as a new one, so its length, default,
// index and not-null setting travel along with the type.
std::optional<std::string> JVFieldDescriptor::majorChangesAddColumnString() const {
    if (isDeleted_ || !requiresMajorChanges()) return std::nullopt;
    return addColumnString();
}

// Uses the loaded name because a deleted column never sends its rename, so the server still knows
// it by that name. A column that is new and deleted yields nothing.
std::optional<std::string> JVFieldDescriptor::majorChangesRemoveColumnString() const {
    if (!isDeleted_ || isNew_) return std::nullopt;
    return xfieldName_ + " ";
}

// New and deleted columns answer true without sending anything, as the table's CREATE or ALTER
// statement deals with them. Apart from the rename, a refused statement does not stop the
// following ones; it only turns the final answer to false. Without mark the loaded values stay
// untouched, so a script can be written without changing the model.
bool JVFieldDescriptor::sendMinorChangesTo(StatementSink& sink, const std::string& table, bool mark) {
    if (isNew_ || isDeleted_) return true;
    bool all = true;
    // Sends one statement; on acceptance (with mark) the change is loaded.
    auto send = [&](const std::string& statement, auto&& loaded) {
        if (sink.alterTableCommand(statement)) {
            if (mark) loaded();
            return true;
        }
        all = false;
        return false;
    };
    if (fieldName_ != xfieldName_) {
        // The later statements name the column by its new name.
        if (!send("ALTER TABLE " + table + " RENAME " + xfieldName_ + " TO " + fieldName_,
                  [this] { xfieldName_ = fieldName_; }))
            return false;
    }
    // A column of a new type stops after its rename: its remaining values go out with the ADD
    // COLUMN text that sendChangeCmdsTo builds.
    if (requiresMajorChanges()) return all;
    if (defaultValue_ != xdefaultValue_)
        send(alterColumn(table, fieldName_, "default '" + sqlLiteral(defaultValue_) + "'"),
             [this] { xdefaultValue_ = defaultValue_; });
    if (length_ != xlength_)
        send(alterColumn(table, fieldName_, "length " + std::to_string(length_)), [this] { xlength_ = length_; });
    if (notNull_ != xnotNull_)
        send(alterColumn(table, fieldName_, notNull_ ? "NOT NULL" : "NULL"), [this] { xnotNull_ = notNull_; });
    // One index statement settles both flags, so both become loaded together.
    auto indexLoaded = [this] {
        xuniqueIndex_ = uniqueIndex_;
        xregularIndex_ = regularIndex_;
    };
    // When the unique flag was switched off, the regular flag decides what remains: still set
    // gives "INDEX ", not set gives "NO INDEX ". Both flags changing at once therefore costs one
    // statement, not two.
    if (uniqueIndex_ != xuniqueIndex_) {
        const char* rest = uniqueIndex_ ? "UNIQUE INDEX " : regularIndex_ ? "INDEX " : "NO INDEX ";
        send(alterColumn(table, fieldName_, rest), indexLoaded);
    } else if (regularIndex_ != xregularIndex_) {
        send(alterColumn(table, fieldName_, regularIndex_ ? "INDEX " : "NO INDEX "), indexLoaded);
    }
    return all;
}

// Leaves the deleted mark alone, so taking a deleted column out of the table is a separate step
// for the caller.
void JVFieldDescriptor::setClean() {
    xfieldName_ = fieldName_;
    xdefaultValue_ = defaultValue_;
    xfieldType_ = fieldType_;
    xlength_ = length_;
    xuniqueIndex_ = uniqueIndex_;
    xregularIndex_ = regularIndex_;
    xgenerateValues_ = generateValues_;
    xnotNull_ = notNull_;
    isNew_ = false;
}

// --- Relationships ----------------------------------------------------------

JVRelationDescriptor::JVRelationDescriptor(const std::string& name, const std::string& baseColumn,
                                           const std::string& toTable, const std::string& toColumn, bool outerJoin,
                                           bool toMany) {
    setRelationName(name);
    setColumnName(baseColumn);
    setToTable(toTable);
    setToColumn(toColumn);
    outerJoin_ = outerJoin;
    toMany_ = toMany;
}

void JVRelationDescriptor::setRelationName(const std::string& name) { relationName_ = clip(name, kNameMax); }
void JVRelationDescriptor::setColumnName(const std::string& name) { columnName_ = clip(name, kNameMax); }
void JVRelationDescriptor::setToTable(const std::string& name) { toTable_ = clip(name, kNameMax); }
void JVRelationDescriptor::setToColumn(const std::string& name) { toColumn_ = clip(name, kNameMax); }

bool JVRelationDescriptor::hasChanges() const {
    return relationName_ != xrelationName_ || columnName_ != xcolumnName_ || toTable_ != xtoTable_ ||
           toColumn_ != xtoColumn_ || outerJoin_ != xouterJoin_ || toMany_ != xtoMany_;
}

// Only builds the text; sending it and marking the result is left to
// JVTableDescriptor::sendRelations. An item that is both new and deleted gives an empty text
// because no row was ever written for it. The operator is "*" for an outer join and "=" otherwise,
// which is how the loading code reads it back.
std::string JVRelationDescriptor::sendCmdsTo(const std::string& rowTable, const std::string& table) const {
    const std::string op = outerJoin_ ? "*" : "=";
    const std::string many = toMany_ ? "1" : "0";
    if (isNew_ && isDeleted_) return {};
    if (isNew_)
        return "insert into _SYS_RELATIONSHIP (relationshipName, source_table, source_column, dest_table, "
               "dest_column, operator, one_to_many) values (" +
               sqlQuoted(relationName_) + "," + sqlQuoted(table) + "," + sqlQuoted(columnName_) + "," +
               sqlQuoted(toTable_) + "," + sqlQuoted(toColumn_) + "," + sqlQuoted(op) + "," + many + ")";
    // The row is looked up by what it holds now, the loaded name and the old source table, while
    // the update's SET part writes the edited values.
    const std::string where =
        "where relationshipName = " + sqlQuoted(xrelationName_) + " and source_table = " + sqlQuoted(rowTable) + " ";
    if (isDeleted_) return "delete from _SYS_RELATIONSHIP " + where;
    // An unchanged relationship still needs an update when its table was renamed: with rowTable
    // "orders" and table "sales", the row found under "orders" gets source_table "sales".
    if (!hasChanges() && rowTable == table) return {};
    return "update _SYS_RELATIONSHIP set relationshipName = " + sqlQuoted(relationName_) +
           ", source_table = " + sqlQuoted(table) + ", source_column = " + sqlQuoted(columnName_) +
           ", dest_table = " + sqlQuoted(toTable_) + ", dest_column = " + sqlQuoted(toColumn_) +
           ", operator = " + sqlQuoted(op) + ", one_to_many = " + many + " " + where;
}

void JVRelationDescriptor::setClean() {
    xrelationName_ = relationName_;
    xcolumnName_ = columnName_;
    xtoTable_ = toTable_;
    xtoColumn_ = toColumn_;
    xouterJoin_ = outerJoin_;
    xtoMany_ = toMany_;
    isNew_ = false;
}

// --- Tables -----------------------------------------------------------------

void JVTableDescriptor::setTableName(const std::string& name) { tableName_ = clip(name, kNameMax); }

// Compares edited names and returns the first match, which may be a column marked as deleted. The
// table keeps ownership of what is returned.
JVFieldDescriptor* JVTableDescriptor::column(const std::string& name) const {
    for (const auto& c : columns_)
        if (c->fieldName() == name) return c.get();
    return nullptr;
}

JVFieldDescriptor* JVTableDescriptor::addColumn(std::unique_ptr<JVFieldDescriptor> column) {
    columns_.push_back(std::move(column));
    return columns_.back().get();
}

std::unique_ptr<JVFieldDescriptor> JVTableDescriptor::removeColumn(const JVFieldDescriptor* column) {
    return takeOut(columns_, column);
}

// Takes ownership; the relation must not be null. When "link" is taken it tries "link1", then
// "link2": the number is added to the original name, not to the last attempt. Relationships marked
// as deleted still occupy their names while they are in the list.
JVRelationDescriptor* JVTableDescriptor::addRelation(std::unique_ptr<JVRelationDescriptor> relation) {
    const std::string base = relation->relationName();
    std::string candidate = base;
    for (int counter = 0;;) {
        bool taken = std::any_of(relations_.begin(), relations_.end(),
                                 [&](const auto& r) { return r->relationName() == candidate; });
        if (!taken) break;
        candidate = base + std::to_string(++counter);
    }
    relation->setRelationName(candidate);
    relations_.push_back(std::move(relation));
    return relations_.back().get();
}

std::unique_ptr<JVRelationDescriptor> JVTableDescriptor::removeRelation(const JVRelationDescriptor* relation) {
    return takeOut(relations_, relation);
}

// Reaches deleted columns and relationships too but neither removes them nor clears their marks.
void JVTableDescriptor::setClean() {
    xtableName_ = tableName_;
    isNew_ = false;
    for (auto& c : columns_) c->setClean();
    for (auto& r : relations_) r->setClean();
}

JVTableDescriptor* JVTableDescriptor::find(const TableList& list, const std::string& name) {
    for (const auto& t : list)
        if (t->tableName() == name) return t.get();
    return nullptr;
}

void JVTableDescriptor::tableNameChangedTo(const std::string& oldName, const std::string& newName) {
    for (auto& r : relations_)
        if (r->toTable() == oldName) r->setToTable(newName);
}

// The two tests are independent because a relationship from a table to itself can name the column
// at both ends. The source end is checked only when this is the renamed column's own table, since
// relationships start at the table that holds them. The table argument is compared with edited
// table names.
void JVTableDescriptor::columnNameChangedTo(const std::string& oldName, const std::string& newName,
                                            const std::string& table) {
    for (auto& r : relations_) {
        if (tableName_ == table && r->columnName() == oldName) r->setColumnName(newName);
        if (r->toTable() == table && r->toColumn() == oldName) r->setToColumn(newName);
    }
}

void JVTableDescriptor::tableNameChangedTo(const std::string& oldName, const std::string& newName, TableList& list) {
    for (auto& t : list) t->tableNameChangedTo(oldName, newName);
}

void JVTableDescriptor::columnNameChangedTo(const std::string& oldName, const std::string& newName,
                                            const std::string& table, TableList& list) {
    for (auto& t : list) t->columnNameChangedTo(oldName, newName, table);
}

// The comma depends on whether a definition was already written, not on the index, so a deleted
// first column leaves no stray comma. Columns "a" of type int and "b" of type date in table "t"
// give "CREATE TABLE t (a int , b date )".
std::string JVTableDescriptor::createText() const {
    std::string text = "CREATE TABLE " + tableName_ + " (";
    bool first = true;
    for (const auto& c : columns_) {
        std::optional<std::string> definition = c->addColumnString();
        if (!definition) continue;
        if (!first) text += ", ";
        text += *definition;
        first = false;
    }
    return text + ")";
}

void JVTableDescriptor::sendCreateCmdsTo(StatementSink& sink) const { sink.alterTableCommand(createText()); }

void JVTableDescriptor::sendRelations(StatementSink& sink, const std::string& rowTable, const std::string& table,
                                      bool markClean, bool& allAccepted) {
    // The index advances only when the item stays: after an erase the next relationship already
    // stands at position i.
    for (size_t i = 0; i < relations_.size();) {
        JVRelationDescriptor* r = relations_[i].get();
        std::string statement = r->sendCmdsTo(rowTable, table);
        // An empty statement counts as accepted, so a relationship that was made and deleted
        // before being sent also leaves the list when marking is on.
        bool accepted = statement.empty() || sink.alterTableCommand(statement);
        if (!accepted) allAccepted = false;
        if (markClean && accepted && r->isDeleted()) {
            relations_.erase(relations_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (markClean && accepted) r->setClean();
        ++i;
    }
}

bool JVTableDescriptor::sendChangeCmdsTo(StatementSink& sink, bool markClean) {
    // The drop uses the loaded name, since a pending rename of a deleted table is never sent. A
    // table the server never had counts as gone without a statement.
    if (isDeleted_) return isNew_ || sink.alterTableCommand("DROP TABLE " + xtableName_ + " ");

    // Columns deleted in the editor leave the list once the server has no
    // such column: after an accepted CREATE (it left them out) or ALTER
    // (it removed them). A column made and deleted in the editor was never
    // sent and leaves with them, rather than turning into a removal of a
    // column the server never had.
    auto dropDeletedColumns = [this] {
        columns_.erase(
            std::remove_if(columns_.begin(), columns_.end(), [](const auto& c) { return c->isDeleted(); }),
            columns_.end());
    };
    bool all = true;
    if (isNew_) {
        // Returning here keeps the relationship rows of a table that was not created from being
        // written.
        if (!sink.alterTableCommand(createText())) return false;
        if (markClean) {
            dropDeletedColumns();
            xtableName_ = tableName_;
            // Cleared before the relationships are sent, so a refused relationship row does not
            // cause a second CREATE of the same table later.
            isNew_ = false;
            for (auto& c : columns_) c->setClean();
        }
        sendRelations(sink, tableName_, tableName_, markClean, all);
        return all;
    }

    // The relationship rows hold the name the table has on the server now.
    const std::string rowTable = xtableName_;
    // rowTable was copied beforehand because xtableName_ may take the new name here, while the
    // relationship rows still carry the old one.
    if (tableName_ != xtableName_) {
        // Every later statement names the table by its new name.
        if (!sink.alterTableCommand("RENAME " + xtableName_ + " " + tableName_)) return false;
        if (markClean) xtableName_ = tableName_;
    }
    bool major = false;
    // A column carried by ADD COLUMN sends only its rename before; when that
    // was refused, the ADD would make a second column of the new name.
    bool renameRefused = false;
    for (auto& c : columns_) {
        bool accepted = c->sendMinorChangesTo(sink, tableName_, markClean);
        if (!accepted) all = false;
        if (!accepted && c->requiresMajorChanges()) renameRefused = true;
        // Collected over all columns, since a single major change is enough to need the combined
        // ALTER TABLE below.
        major = major || c->requiresMajorChanges();
    }
    sendRelations(sink, rowTable, tableName_, markClean, all);
    if (major && renameRefused) return false;
    // All additions and removals share one statement, with each keyword written once. Adding "a"
    // and "b" and removing "c" from "t" gives "ALTER TABLE t ADD COLUMN a int , b date  REMOVE
    // COLUMN c ".
    if (major) {
        std::string text = "ALTER TABLE " + tableName_;
        bool items = false;
        bool first = true;
        for (const auto& c : columns_) {
            if (std::optional<std::string> add = c->majorChangesAddColumnString()) {
                text += first ? " ADD COLUMN " : ", ";
                text += *add;
                first = false;
                items = true;
            }
        }
        first = true;
        for (const auto& c : columns_) {
            if (std::optional<std::string> remove = c->majorChangesRemoveColumnString()) {
                text += first ? " REMOVE COLUMN " : ", ";
                text += *remove;
                first = false;
                items = true;
            }
        }
        // Without an item (only unsent columns deleted) there is nothing to
        // rebuild.
        bool accepted = !items || sink.alterTableCommand(text);
        if (!accepted) all = false;
        // Deleted columns go first; those still showing major changes are then the added or
        // retyped ones the statement carried. Other columns are passed over so that a refused
        // minor change stays pending.
        if (markClean && accepted) {
            dropDeletedColumns();
            for (auto& c : columns_)
                if (c->requiresMajorChanges()) c->setClean();
        }
    }
    // Guarded by all, because setClean marks everything as loaded and would otherwise hide changes
    // the server refused.
    if (markClean && all) setClean();
    return all;
}

// A refused table does not stop the ones after it; the refusal only shows in the answer.
bool JVTableDescriptor::applyChanges(TableList& list, StatementSink& sink) {
    bool all = true;
    for (size_t i = 0; i < list.size();) {
        JVTableDescriptor& t = *list[i];
        bool accepted = t.sendChangeCmdsTo(sink, true);
        all = all && accepted;
        // Erasing destroys the table with its columns and relationships, so pointers to them
        // obtained earlier become invalid. The index stays put because the next table moves into
        // this position.
        if (t.isDeleted() && accepted) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
    }
    return all;
}

// The list is const, but the tables behind its pointers are not; passing false for markClean is
// what keeps their loaded values and marks unchanged.
void JVTableDescriptor::writeScript(const TableList& list, StatementSink& sink, bool create) {
    for (const auto& t : list) {
        if (create) t->sendCreateCmdsTo(sink);
        else t->sendChangeCmdsTo(sink, false);
    }
}

// --- Loading ----------------------------------------------------------------

std::optional<TableList> JVTableDescriptor::newTableListForDatabase(QuorvaleAdvancedConnection& database) {
    database.clearCommands();
    database.makeCommand("select tablename, fieldname, type, length, defaultvalue, notnull, searchindex, "
                         "uniqueindex, generate ");
    database.makeCommand("from _SYS_TABLES where category = 'TABLE' order by tablename, fieldname");
    if (!database.executeCommand()) {
        std::printf("%s\n", database.getSQLMessage());
        return std::nullopt;
    }
    char table[kBindBuffer] = {}, field[kBindBuffer] = {}, type[kBindBuffer] = {}, value[kBindBuffer] = {};
    int length = 0, notNull = 0, searchIndex = 0, uniqueIndex = 0, generate = 0;
    // The positions follow the order of the select list, so a column added to or moved in the
    // query needs the same change here. Each nextRow refills these variables, which must stay
    // alive until the last row is read.
    database.bindStr(table, 1);
    database.bindStr(field, 2);
    database.bindStr(type, 3);
    database.bindIntLocation(&length, 4);
    database.bindStr(value, 5);
    database.bindIntLocation(&notNull, 6);
    database.bindIntLocation(&searchIndex, 7);
    database.bindIntLocation(&uniqueIndex, 8);
    database.bindIntLocation(&generate, 9);
    TableList list;
    while (database.nextRow()) {
        // The rows are ordered by table name, so a name that differs from the last table's starts
        // a new one. The table is marked clean while still empty; each column is marked clean
        // separately below.
        if (list.empty() || list.back()->tableName() != table) {
            auto t = std::make_unique<JVTableDescriptor>(table);
            t->setClean();
            list.push_back(std::move(t));
        }
        // Only the first character of the type text is used, as the type code.
        auto c = std::make_unique<JVFieldDescriptor>(field, type[0], length);
        c->setDefaultValue(value);
        // A unique index also sets the regular flag. If the user later clears only the unique box,
        // the column is sent as "INDEX " and keeps an ordinary index instead of losing it
        // altogether.
        c->setRegularIndex(searchIndex != 0 || uniqueIndex != 0);
        c->setUniqueIndex(uniqueIndex != 0);
        c->setNotNull(notNull != 0);
        c->setGenerateValues(generate != 0);
        // Must follow the setters above: values set after it would look like edits and be sent
        // back to the server.
        c->setClean();
        list.back()->addColumn(std::move(c));
    }

    database.makeCommand("select relationshipName, source_table, source_column, dest_table, dest_column, operator, "
                         "one_to_many from _SYS_RELATIONSHIP order by  source_table, relationshipName");
    if (!database.executeCommand()) {
        std::printf("%s\n", database.getSQLMessage());
        return std::nullopt;
    }
    char name[kBindBuffer] = {}, source[kBindBuffer] = {}, sourceColumn[kBindBuffer] = {}, dest[kBindBuffer] = {},
         destColumn[kBindBuffer] = {}, op[kBindBuffer] = {};
    int toMany = 0;
    database.bindStr(name, 1);
    database.bindStr(source, 2);
    database.bindStr(sourceColumn, 3);
    database.bindStr(dest, 4);
    database.bindStr(destColumn, 5);
    database.bindStr(op, 6);
    database.bindIntLocation(&toMany, 7);
    // Stays null while the source table is not in the list; such relationship rows are skipped.
    JVTableDescriptor* owner = nullptr;
    while (database.nextRow()) {
        // Rows come grouped by source table: look it up once per group.
        if (!owner || owner->tableName() != source) owner = find(list, source);
        if (!owner) continue;
        auto r = std::make_unique<JVRelationDescriptor>(name, sourceColumn, dest, destColumn, op[0] == '*', toMany != 0);
        // Done before addRelation, so the loaded name remains the one read from the row even when
        // addRelation appends a number to the edited name.
        r->setClean();
        owner->addRelation(std::move(r));
    }
    return list;
}

} // namespace qv
