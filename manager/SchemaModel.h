// The schema model: the administration application's picture of one
// database's tables while the schema editor changes them. Every editable
// value is kept twice, as edited and as loaded ("x" values, the state the
// server holds); the model works out what changed and writes the statements
// that carry the changes (CREATE TABLE, DROP TABLE, RENAME, ALTER TABLE, and
// rows of _SYS_RELATIONSHIP, which only this application reads and writes).
//
// The model never runs a statement itself: it hands each text to a
// StatementSink, which runs it (answering whether the server accepted it)
// or writes it to a script (answering yes). When the model is applied with
// marking on, a value becomes "loaded" only once the statement that carries
// it was accepted: a refused statement leaves its change pending, to be
// shown again and sent again, and the statements that depend on it (a
// column's later changes after its rename, a new table's relationship rows
// after its CREATE) are not sent.
//
// Values between quotes go out as string tokens (manager/SqlText.h); names
// outside quotes are label tokens, which the editor alone admits.
//
// Ownership: a table owns its columns and relationships; the table list owns
// its tables. Not thread-safe: the GUI thread uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class QuorvaleAdvancedConnection;

// Takes the statements of the model, in order.
class StatementSink {
public:
    virtual ~StatementSink() = default;
    // Runs or writes statement; true when it was accepted (or written).
    virtual bool alterTableCommand(const std::string& statement) = 0;
};

// One column.
class JVFieldDescriptor {
public:
    JVFieldDescriptor() = default;
    // Name, then length, then type code, so that "*" sees the final length.
    JVFieldDescriptor(const std::string& name, char typeCode, int length);

    const std::string& fieldName() const { return fieldName_; }
    void setFieldName(const std::string& name);
    const std::string& defaultValue() const { return defaultValue_; }
    void setDefaultValue(const std::string& value);
    const std::string& fieldType() const { return fieldType_; }
    void setFieldType(const std::string& typeName);
    // A catalogue type code; an unknown code leaves the type name.
    void setFieldTypeChar(char code);
    int length() const { return length_; }
    // 0 is taken as 256.
    void setLength(int length);
    bool uniqueIndex() const { return uniqueIndex_; }
    void setUniqueIndex(bool on) { uniqueIndex_ = on; }
    bool regularIndex() const { return regularIndex_; }
    void setRegularIndex(bool on) { regularIndex_ = on; }
    bool generateValues() const { return generateValues_; }
    void setGenerateValues(bool on) { generateValues_ = on; }
    bool notNull() const { return notNull_; }
    void setNotNull(bool on) { notNull_ = on; }
    bool isDeleted() const { return isDeleted_; }
    void setIsDeleted(bool on) { isDeleted_ = on; }
    bool isNew() const { return isNew_; }
    void setIsNew(bool on) { isNew_ = on; }

    // The loaded values.
    const std::string& xfieldName() const { return xfieldName_; }
    const std::string& xdefaultValue() const { return xdefaultValue_; }
    const std::string& xfieldType() const { return xfieldType_; }
    int xlength() const { return xlength_; }

    // A new column, a deleted one, or a new type: carried by ALTER ADD /
    // REMOVE COLUMN.
    bool requiresMajorChanges() const;
    // A change the COLUMN and RENAME forms of ALTER TABLE carry.
    bool requiresMinorChanges() const;

    // The column's definition ("name type [NOT NULL] [INDEX] [DEFAULT]"),
    // nothing for a deleted column.
    std::optional<std::string> addColumnString() const;
    std::optional<std::string> majorChangesAddColumnString() const;
    std::optional<std::string> majorChangesRemoveColumnString() const;
    // Sends the RENAME and COLUMN SET statements of this column of table.
    // With mark, each accepted statement makes its value loaded; a refused
    // rename stops the column's further statements (they name the column by
    // its new name). Answers whether every statement sent was accepted.
    bool sendMinorChangesTo(StatementSink& sink, const std::string& table, bool mark = false);
    // The edited values become the loaded ones; the column is no longer new.
    void setClean();

private:
    std::string fieldName_, defaultValue_, fieldType_;
    int length_ = 0;
    bool uniqueIndex_ = false, regularIndex_ = false, generateValues_ = false, notNull_ = false;
    std::string xfieldName_, xdefaultValue_, xfieldType_;
    int xlength_ = 0;
    bool xuniqueIndex_ = false, xregularIndex_ = false, xgenerateValues_ = false, xnotNull_ = false;
    bool isDeleted_ = false, isNew_ = false;
};

// One relationship, one row of _SYS_RELATIONSHIP; its source is the table
// that holds it.
class JVRelationDescriptor {
public:
    JVRelationDescriptor() = default;
    JVRelationDescriptor(const std::string& name, const std::string& baseColumn, const std::string& toTable,
                         const std::string& toColumn, bool outerJoin, bool toMany);

    const std::string& relationName() const { return relationName_; }
    void setRelationName(const std::string& name);
    const std::string& columnName() const { return columnName_; }
    void setColumnName(const std::string& name);
    const std::string& toTable() const { return toTable_; }
    void setToTable(const std::string& name);
    const std::string& toColumn() const { return toColumn_; }
    void setToColumn(const std::string& name);
    bool outerJoin() const { return outerJoin_; }
    void setOuterJoin(bool on) { outerJoin_ = on; }
    bool toMany() const { return toMany_; }
    void setToMany(bool on) { toMany_ = on; }
    bool isDeleted() const { return isDeleted_; }
    void setIsDeleted(bool on) { isDeleted_ = on; }
    bool isNew() const { return isNew_; }
    void setIsNew(bool on) { isNew_ = on; }
    const std::string& xrelationName() const { return xrelationName_; }

    // "<name>", as the editor's browser shows it.
    std::string relationNameBrackets() const { return "<" + relationName_ + ">"; }
    bool hasChanges() const;
    // The statement for the row: rowTable is the source table the row holds
    // now, table the source table it must hold. Empty when nothing is to be
    // sent. A row whose table was renamed follows the new name.
    std::string sendCmdsTo(const std::string& rowTable, const std::string& table) const;
    void setClean();

private:
    std::string relationName_, columnName_, toTable_, toColumn_;
    bool outerJoin_ = false, toMany_ = false;
    std::string xrelationName_, xcolumnName_, xtoTable_, xtoColumn_;
    bool xouterJoin_ = false, xtoMany_ = false;
    bool isDeleted_ = false, isNew_ = false;
};

class JVTableDescriptor;
using TableList = std::vector<std::unique_ptr<JVTableDescriptor>>;

// One table with its columns and the relationships it is the source of.
class JVTableDescriptor {
public:
    JVTableDescriptor() = default;
    explicit JVTableDescriptor(const std::string& name) { setTableName(name); }

    // The tables of the database (category 'TABLE' of _SYS_TABLES) with
    // their columns and relationships, in the server's name order; nothing
    // when a query fails (its message is written to standard output).
    static std::optional<TableList> newTableListForDatabase(QuorvaleAdvancedConnection& database);
    // Rename propagation through every table of list: relationships that
    // point to the table (or to the column of table) take the new name.
    static void tableNameChangedTo(const std::string& oldName, const std::string& newName, TableList& list);
    static void columnNameChangedTo(const std::string& oldName, const std::string& newName, const std::string& table,
                                    TableList& list);
    // Applies every table's changes in list order, marking what the server
    // accepted, and takes the tables whose drop was accepted (or that were
    // never sent) out of list. Answers whether every statement was accepted.
    static bool applyChanges(TableList& list, StatementSink& sink);
    // Writes every table's change statements (a modification script) or
    // CREATE TABLE texts (a create script); the model stays as it was.
    static void writeScript(const TableList& list, StatementSink& sink, bool create);
    // The table of that exact name, or null.
    static JVTableDescriptor* find(const TableList& list, const std::string& name);

    const std::string& tableName() const { return tableName_; }
    void setTableName(const std::string& name);
    const std::string& xtableName() const { return xtableName_; }
    bool isNew() const { return isNew_; }
    void setIsNew(bool on) { isNew_ = on; }
    bool isDeleted() const { return isDeleted_; }
    void setIsDeleted(bool on) { isDeleted_ = on; }

    size_t columnCount() const { return columns_.size(); }
    JVFieldDescriptor* columnAt(size_t index) const {
        return index < columns_.size() ? columns_[index].get() : nullptr;
    }
    JVFieldDescriptor* column(const std::string& name) const;
    JVFieldDescriptor* addColumn(std::unique_ptr<JVFieldDescriptor> column);
    // Takes the column out of the table (null when it is not there).
    std::unique_ptr<JVFieldDescriptor> removeColumn(const JVFieldDescriptor* column);
    size_t relationCount() const { return relations_.size(); }
    JVRelationDescriptor* relationAt(size_t index) const {
        return index < relations_.size() ? relations_[index].get() : nullptr;
    }
    // Appends relation, first giving it a name unique in this table: the
    // name followed by 1, 2, ... when it is taken.
    JVRelationDescriptor* addRelation(std::unique_ptr<JVRelationDescriptor> relation);
    std::unique_ptr<JVRelationDescriptor> removeRelation(const JVRelationDescriptor* relation);

    // Names, the table's own and its loaded name, become loaded; every
    // column and relationship is marked clean.
    void setClean();
    void tableNameChangedTo(const std::string& oldName, const std::string& newName);
    void columnNameChangedTo(const std::string& oldName, const std::string& newName, const std::string& table);

    // "CREATE TABLE name (col, col, ...)" of the columns not deleted.
    std::string createText() const;
    // Sends the CREATE TABLE text alone (a create script).
    void sendCreateCmdsTo(StatementSink& sink) const;
    // Sends what carries the table's changes. With markClean, every accepted
    // change becomes loaded, deleted relationships and columns whose removal
    // was accepted leave the lists, and a new item deleted before it was
    // ever sent is dropped. Answers whether every statement was accepted
    // (for a deleted table: whether it is gone from the server).
    bool sendChangeCmdsTo(StatementSink& sink, bool markClean);

private:
    std::string tableName_, xtableName_;
    std::vector<std::unique_ptr<JVFieldDescriptor>> columns_;
    std::vector<std::unique_ptr<JVRelationDescriptor>> relations_;
    bool isNew_ = false, isDeleted_ = false;
    void sendRelations(StatementSink& sink, const std::string& rowTable, const std::string& table, bool markClean,
                       bool& allAccepted);
};

} // namespace qv
