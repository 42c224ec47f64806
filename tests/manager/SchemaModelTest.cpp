// The schema model: the statements each edit gives (against a recording
// sink that can refuse chosen statements), loading conversions, naming and
// rename propagation, and the round trip through a real server (apply,
// load again, the same model).
#include "client/Quorvale.h"
#include "manager/SchemaModel.h"
#include "manager/SqlText.h"
#include "server/ServerFixture.h"

#include <functional>

using namespace qv;
using namespace qvtest;

namespace {

// Records every statement; refuses those refuse() names.
class Recorder : public StatementSink {
public:
    // The statement is recorded before refuse is asked, so a refused statement appears in sent as
    // well. The refusal cases count on this when they list it among the statements of the first
    // run.
    bool alterTableCommand(const std::string& statement) override {
        sent.push_back(statement);
        return !refuse || !refuse(statement);
    }
    // The exchange leaves sent empty, so each call gives only what came since the call before.
    // That is how one recorder can serve several runs in a row.
    std::vector<std::string> take() { return std::exchange(sent, {}); }
    std::vector<std::string> sent;
    // Left empty, it accepts everything. It has to be tested before the call, because calling an
    // empty std::function throws.
    std::function<bool(const std::string&)> refuse;
};

// setClean makes the column count as loaded from the server, so that only what a case changes
// afterwards gives a statement.
std::unique_ptr<JVFieldDescriptor> column(const char* name, char code, int length) {
    auto c = std::make_unique<JVFieldDescriptor>(name, code, length);
    c->setClean();
    return c;
}

// Two loaded tables: a (_rowid, c char(20), n int) with the relationship
// toB from a.c to b.k, and b (_rowid, k char(20)).
TableList loaded() {
    // The order matters: the cases reach a as l[0] and b as l[1], and the statements of a are
    // expected before those of b.
    TableList list;
    auto a = std::make_unique<JVTableDescriptor>("a");
    a->addColumn(column("_rowid", 'Q', 8));
    a->addColumn(column("c", '*', 20));
    a->addColumn(column("n", 'i', 4));
    // The last two arguments are the outer join and to-many flags. Both false gives operator '='
    // and one_to_many 0 in the expected rows.
    a->addRelation(std::make_unique<JVRelationDescriptor>("toB", "c", "b", "k", false, false));
    auto b = std::make_unique<JVTableDescriptor>("b");
    b->addColumn(column("_rowid", 'Q', 8));
    b->addColumn(column("k", '*', 20));
    // This comes after the columns and the relationship are added, so that building the tables
    // leaves nothing pending. The case "nothing" fails if it does.
    a->setClean();
    b->setClean();
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    return list;
}

// With mark set, accepted changes are sent and then count as done; without it the same statements
// are written and the changes stay pending. Both go through the whole list, so the order across
// tables is compared too.
void applyAll(TableList& list, StatementSink& sink, bool mark) {
    if (mark) JVTableDescriptor::applyChanges(list, sink);
    else JVTableDescriptor::writeScript(list, sink, false);
}

// The row is found by the source table name it was loaded with. After a is renamed to a2 the
// update sets source_table = 'a2' but still searches for 'a', since that is what the stored row
// holds. The trailing space is part of the expected text.
const char* kRowB = "where relationshipName = 'toB' and source_table = 'a' ";

// The statements are compared as whole strings and in order, so spaces inside and at the end of a
// statement count.
struct EditCase {
    const char* what;
    std::function<void(TableList&)> edit;
    std::vector<std::string> statements;
};

} // namespace

// Each case edits a newly built model, then runs it three times: as a script, as an apply, and as
// a second apply that must send nothing.
TEST(SchemaModelTest, EachEditGivesItsStatements) {
    const std::vector<EditCase> cases = {
        {"nothing", [](TableList&) {}, {}},
        {"column renamed, its relationship follows",
         [](TableList& l) {
             // Relationships hold their column names as text, so a rename takes two calls: one for
             // the column and one that carries the new name into every relationship end that
             // refers to a.c.
             l[0]->column("c")->setFieldName("d");
             JVTableDescriptor::columnNameChangedTo("c", "d", "a", l);
         },
         {"ALTER TABLE a RENAME c TO d",
          std::string("update _SYS_RELATIONSHIP set relationshipName = 'toB', source_table = 'a', source_column = "
                      "'d', dest_table = 'b', dest_column = 'k', operator = '=', one_to_many = 0 ") +
              kRowB}},
        {"default with a quote and a backslash",
         [](TableList& l) { l[0]->column("n")->setDefaultValue("O'B\\x"); },
         {"ALTER TABLE a COLUMN n SET default 'O''B\\\\x'"}},
        {"length", [](TableList& l) { l[0]->column("c")->setLength(30); }, {"ALTER TABLE a COLUMN c SET length 30"}},
        {"not null", [](TableList& l) { l[0]->column("n")->setNotNull(true); }, {"ALTER TABLE a COLUMN n SET NOT NULL"}},
        {"unique index",
         [](TableList& l) {
             // With both flags set the unique index wins: one SET UNIQUE INDEX is sent and no
             // separate SET INDEX follows.
             l[0]->column("n")->setUniqueIndex(true);
             l[0]->column("n")->setRegularIndex(true);
         },
         {"ALTER TABLE a COLUMN n SET UNIQUE INDEX "}},
        {"index", [](TableList& l) { l[0]->column("n")->setRegularIndex(true); }, {"ALTER TABLE a COLUMN n SET INDEX "}},
        {"only generate values", [](TableList& l) { l[0]->column("n")->setGenerateValues(true); }, {}},
        {"type and name changed",
         [](TableList& l) {
             // A changed type is not sent as a SET but as an ADD COLUMN with the column's whole
             // definition. The rename has to go first, because the ADD COLUMN already uses the
             // name m.
             l[0]->column("n")->setFieldType("float");
             l[0]->column("n")->setFieldName("m");
             // The lookup goes by the current name, so after the rename the column is found as m.
             // NOT NULL becomes part of the ADD COLUMN text instead of a statement of its own.
             l[0]->column("m")->setNotNull(true);
         },
         {"ALTER TABLE a RENAME n TO m", "ALTER TABLE a ADD COLUMN m float  NOT NULL "}},
        {"new column and a removed one",
         [](TableList& l) {
             // An added and a removed column of the same table share one ALTER TABLE, with the
             // additions written first.
             auto x = std::make_unique<JVFieldDescriptor>("x", 'i', 4);
             x->setIsNew(true);
             l[1]->addColumn(std::move(x));
             l[1]->column("k")->setIsDeleted(true);
         },
         {"ALTER TABLE b ADD COLUMN x int  REMOVE COLUMN k "}},
        {"new column deleted before it was sent",
         [](TableList& l) {
             // New and deleted cancel each other out. The server has not heard of x, so neither an
             // ADD nor a REMOVE may be sent for it.
             auto x = std::make_unique<JVFieldDescriptor>("x", 'i', 4);
             x->setIsNew(true);
             x->setIsDeleted(true);
             l[1]->addColumn(std::move(x));
         },
         {}},
        {"table renamed: its relationship rows follow",
         [](TableList& l) { l[0]->setTableName("a2"); },
         {"RENAME a a2", std::string("update _SYS_RELATIONSHIP set relationshipName = 'toB', source_table = 'a2', "
                                     "source_column = 'c', dest_table = 'b', dest_column = 'k', operator = '=', "
                                     "one_to_many = 0 ") +
                             kRowB}},
        {"destination table renamed",
         [](TableList& l) {
             // The relationship toB belongs to a, so renaming b has to reach into another table's
             // relationships. Its update comes before the RENAME because a stands before b in the
             // list.
             l[1]->setTableName("b2");
             JVTableDescriptor::tableNameChangedTo("b", "b2", l);
         },
         {std::string("update _SYS_RELATIONSHIP set relationshipName = 'toB', source_table = 'a', source_column = "
                      "'c', dest_table = 'b2', dest_column = 'k', operator = '=', one_to_many = 0 ") +
              kRowB,
          "RENAME b b2"}},
        {"renamed and deleted table drops its loaded name",
         [](TableList& l) {
             // The server still knows the table as a, so the drop has to use the loaded name. The
             // pending rename to zz is not sent at all, and the relationship gives no statement
             // either.
             l[0]->setTableName("zz");
             l[0]->setIsDeleted(true);
         },
         {"DROP TABLE a "}},
        {"relationship deleted",
         [](TableList& l) { l[0]->relationAt(0)->setIsDeleted(true); },
         {std::string("delete from _SYS_RELATIONSHIP ") + kRowB}},
        {"relationship made outer and to-many",
         [](TableList& l) {
             // Both flags go into one update of the row: the outer join turns operator '=' into
             // '*', and to-many turns one_to_many from 0 into 1.
             l[0]->relationAt(0)->setOuterJoin(true);
             l[0]->relationAt(0)->setToMany(true);
         },
         {std::string("update _SYS_RELATIONSHIP set relationshipName = 'toB', source_table = 'a', source_column = "
                      "'c', dest_table = 'b', dest_column = 'k', operator = '*', one_to_many = 1 ") +
              kRowB}},
        {"new table with a relationship",
         [](TableList& l) {
             // One CREATE TABLE carries all the columns in the order they were added, so the
             // columns need no new mark of their own. The relationship row follows as a separate
             // insert.
             auto t = std::make_unique<JVTableDescriptor>("t");
             t->setIsNew(true);
             t->addColumn(std::make_unique<JVFieldDescriptor>("_rowid", 'Q', 8));
             auto v = std::make_unique<JVFieldDescriptor>("v", '*', 10);
             v->setNotNull(true);
             // The quote is doubled inside the literal: it's is written as 'it''s'.
             v->setDefaultValue("it's");
             t->addColumn(std::move(v));
             // A deleted column of a table that is still to be created is simply left out of the
             // column list.
             auto gone = std::make_unique<JVFieldDescriptor>("gone", 'i', 4);
             gone->setIsDeleted(true);
             t->addColumn(std::move(gone));
             auto r = std::make_unique<JVRelationDescriptor>("toa", "v", "a", "c", true, false);
             // The new mark makes the relationship an insert. Without it the row would be taken as
             // stored already, and a changed one would be sent as an update.
             r->setIsNew(true);
             t->addRelation(std::move(r));
             l.push_back(std::move(t));
         },
         {"CREATE TABLE t (_rowid longlong , v char(10)  NOT NULL  DEFAULT 'it''s' )",
          "insert into _SYS_RELATIONSHIP (relationshipName, source_table, source_column, dest_table, dest_column, "
          "operator, one_to_many) values ('toa','t','v','a','c','*',0)"}},
        {"new table deleted before it was sent",
         [](TableList& l) {
             // The same rule as for a new column: a table the server has not seen needs neither a
             // CREATE nor a DROP.
             auto t = std::make_unique<JVTableDescriptor>("t");
             t->setIsNew(true);
             t->setIsDeleted(true);
             l.push_back(std::move(t));
         },
         {}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The edits change the tables in place, so a list shared between cases would carry one
        // case's changes into the next.
        TableList list = loaded();
        c.edit(list);
        Recorder script;
        applyAll(list, script, false);
        EXPECT_EQ(script.take(), c.statements) << "script";
        // A script leaves the model as it was: applying sends the same.
        Recorder apply;
        applyAll(list, apply, true);
        EXPECT_EQ(apply.take(), c.statements) << "apply";
        // Once applied, nothing is left to send.
        applyAll(list, apply, true);
        EXPECT_EQ(apply.take(), std::vector<std::string>{}) << "second apply";
    }
}

// Each case applies three times: with refusals, with everything accepted, and once more to see
// that nothing is left. What the second run sends is exactly what the refusals left pending.
TEST(SchemaModelTest, RefusedStatementsStayPendingAndStopWhatDependsOnThem) {
    struct RefusalCase {
        const char* what;
        std::function<void(TableList&)> edit;
        // Only the beginning is compared, so a short text such as "DROP" is enough, and statements
        // that begin otherwise are accepted during the same run.
        const char* refused;  // statements beginning so are refused once
        std::vector<std::string> first, second;
    };
    const std::vector<RefusalCase> cases = {
        {"refused rename sends nothing more for the table",
         [](TableList& l) {
             // Everything after the rename would name a2, which the server does not have while the
             // rename is refused. The length change and the relationship row therefore wait, and
             // the second run sends all three in order.
             l[0]->setTableName("a2");
             l[0]->column("n")->setLength(8);
         },
         "RENAME",
         {"RENAME a a2"},
         {"RENAME a a2", "ALTER TABLE a2 COLUMN n SET length 8",
          std::string("update _SYS_RELATIONSHIP set relationshipName = 'toB', source_table = 'a2', source_column = "
                      "'c', dest_table = 'b', dest_column = 'k', operator = '=', one_to_many = 0 ") +
              kRowB}},
        {"one refused column change keeps only itself pending",
         [](TableList& l) {
             // These two changes do not depend on each other. The length is accepted and done
             // although the default before it was refused, so the second run sends the default
             // alone.
             l[0]->column("n")->setDefaultValue("1");
             l[0]->column("n")->setLength(8);
         },
         "ALTER TABLE a COLUMN n SET default",
         {"ALTER TABLE a COLUMN n SET default '1'", "ALTER TABLE a COLUMN n SET length 8"},
         {"ALTER TABLE a COLUMN n SET default '1'"}},
        {"refused column rename holds back its ADD COLUMN",
         [](TableList& l) {
             // The ADD COLUMN names m, which does not exist on the server until the rename is
             // accepted, so it must not be sent in the first run.
             l[0]->column("n")->setFieldName("m");
             l[0]->column("m")->setFieldType("float");
         },
         "ALTER TABLE a RENAME",
         {"ALTER TABLE a RENAME n TO m"},
         {"ALTER TABLE a RENAME n TO m", "ALTER TABLE a ADD COLUMN m float "}},
        {"refused create sends no relationship row",
         [](TableList& l) {
             // The relationship row names t as its source table, so it waits until the CREATE is
             // accepted. Otherwise the catalogue would describe a relationship of a table that
             // does not exist.
             auto t = std::make_unique<JVTableDescriptor>("t");
             t->setIsNew(true);
             t->addColumn(std::make_unique<JVFieldDescriptor>("v", 'i', 4));
             auto r = std::make_unique<JVRelationDescriptor>("toa", "v", "a", "n", false, false);
             r->setIsNew(true);
             t->addRelation(std::move(r));
             l.push_back(std::move(t));
         },
         "CREATE",
         {"CREATE TABLE t (v int )"},
         {"CREATE TABLE t (v int )", "insert into _SYS_RELATIONSHIP (relationshipName, source_table, source_column, "
                                     "dest_table, dest_column, operator, one_to_many) values "
                                     "('toa','t','v','a','n','=',0)"}},
        {"refused drop keeps the table",
         [](TableList& l) { l[1]->setIsDeleted(true); },
         "DROP",
         {"DROP TABLE b "},
         {"DROP TABLE b "}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        TableList list = loaded();
        c.edit(list);
        Recorder server;
        bool refusing = true;
        // refusing is captured by reference, so setting it to false below changes the answers of
        // this same sink. rfind with position 0 tests whether the statement begins with the
        // refused text.
        server.refuse = [&](const std::string& s) { return refusing && s.rfind(c.refused, 0) == 0; };
        applyAll(list, server, true);
        EXPECT_EQ(server.take(), c.first);
        refusing = false;
        // No edit happens between the two runs: the model itself has to remember what is still to
        // be sent.
        applyAll(list, server, true);
        EXPECT_EQ(server.take(), c.second);
        applyAll(list, server, true);
        EXPECT_EQ(server.take(), std::vector<std::string>{});
    }
}

TEST(SchemaModelTest, CatalogueTypeCodesAndLengths) {
    struct Case {
        char code;
        int length;
        const char* type;
        int storedLength;
    };
    // Only '*' depends on the length: 20 gives char, 256 gives varchar, and 0 is read as varchar
    // with 256 stored. The other codes keep the length they are given, and the unknown '?' gives
    // an empty type name.
    const Case cases[] = {
        {'*', 256, "varchar", 256}, {'*', 20, "char", 20}, {'*', 0, "varchar", 256}, {'!', 8, "datetime", 8},
        {'$', 8, "money", 8},       {'@', 10, "object", 10}, {'D', 15, "date", 15},  {'Q', 8, "longlong", 8},
        {'T', 10, "time", 10},      {'d', 8, "float", 8},    {'f', 8, "float", 8},   {'i', 4, "int", 4},
        {'l', 4, "long", 4},        {'?', 4, "", 4},
    };
    for (const Case& c : cases) {
        JVFieldDescriptor f("x", c.code, c.length);
        EXPECT_EQ(f.fieldType(), c.type) << c.code << c.length;
        EXPECT_EQ(f.length(), c.storedLength) << c.code << c.length;
    }
    // The definition text follows the same rule as the ALTER statements: with both flags set only
    // UNIQUE INDEX is written.
    JVFieldDescriptor unique("u", 'i', 4);
    unique.setUniqueIndex(true);
    unique.setRegularIndex(true);
    EXPECT_EQ(unique.addColumnString(), "u int  UNIQUE INDEX ");
    // Texts are cut to their fields' sizes.
    JVFieldDescriptor longName(std::string(80, 'n'), 'i', 4);
    // 80 characters are cut to 49, which is also the longest name isLabelName accepts.
    EXPECT_EQ(longName.fieldName().size(), 49u);
    JVFieldDescriptor accented("d", 'i', 4);
    // The text is 260 bytes long, and the last two form one UTF-8 character. Cutting between them
    // would leave half a character behind, so the cut goes back to 258.
    accented.setDefaultValue(std::string(258, 'x') + "\xc3\xa9");  // "é" across the limit
    EXPECT_EQ(accented.defaultValue(), std::string(258, 'x'));
}

TEST(SchemaModelTest, RelationshipNamesAndRenamePropagation) {
    JVTableDescriptor t("a");
    // addRelation keeps names unique within the table: the first toB stays as it is, and the next
    // two become toB1 and toB2.
    for (int i = 0; i < 3; ++i) t.addRelation(std::make_unique<JVRelationDescriptor>("toB", "c", "b", "k", false, false));
    EXPECT_EQ(t.relationAt(0)->relationName(), "toB");
    EXPECT_EQ(t.relationAt(1)->relationName(), "toB1");
    EXPECT_EQ(t.relationAt(2)->relationName(), "toB2");
    EXPECT_EQ(t.relationAt(2)->relationNameBrackets(), "<toB2>");
    // An index past the end gives null instead of failing. describe below ends its loops on this.
    EXPECT_EQ(t.relationAt(3), nullptr);

    // a.c -> b.k and b.k -> a.c; renaming a.c to d renames both ends.
    TableList list = loaded();
    list[1]->addRelation(std::make_unique<JVRelationDescriptor>("toA", "k", "a", "c", false, false));
    // This relationship has table a at both ends but uses column n, so renaming c must leave it
    // alone. The later table rename must still change its destination.
    list[0]->addRelation(std::make_unique<JVRelationDescriptor>("self", "n", "a", "n", false, false));
    // An end matches only if both table and column match: the source end of toB and the
    // destination end of toA are a.c, while b.k stays k in both.
    JVTableDescriptor::columnNameChangedTo("c", "d", "a", list);
    EXPECT_EQ(list[0]->relationAt(0)->columnName(), "d");
    EXPECT_EQ(list[0]->relationAt(0)->toColumn(), "k");
    EXPECT_EQ(list[1]->relationAt(0)->toColumn(), "d");
    EXPECT_EQ(list[1]->relationAt(0)->columnName(), "k");
    EXPECT_EQ(list[0]->relationAt(1)->columnName(), "n");
    // The rename reaches every relationship that points to a, including the one a has to itself.
    JVTableDescriptor::tableNameChangedTo("a", "z", list);
    EXPECT_EQ(list[1]->relationAt(0)->toTable(), "z");
    EXPECT_EQ(list[0]->relationAt(1)->toTable(), "z");
}

TEST(SqlTextTest, LiteralsAndNames) {
    EXPECT_EQ(sqlQuoted("O'Brien"), "'O''Brien'");
    // Backslash and quote are each doubled: the four characters a\'b become a\\''b between the
    // outer quotes.
    EXPECT_EQ(sqlQuoted("a\\'b"), "'a\\\\''b'");
    EXPECT_EQ(sqlQuoted(""), "''");
    // A name begins with a letter, an underscore or a percent sign, and digits may follow. Names
    // stand unquoted in the model's statements, so a space, a quote, a dot or a semicolon would
    // change what the statement means.
    for (const char* good : {"a", "_rowid", "%x", "T1_b%", "newTable_0"}) EXPECT_TRUE(isLabelName(good)) << good;
    for (const char* bad : {"", "1a", "a b", "a;drop", "a'", "a.b", "é"}) EXPECT_FALSE(isLabelName(bad)) << bad;
    EXPECT_TRUE(isLabelName(std::string(49, 'x')));
    EXPECT_FALSE(isLabelName(std::string(50, 'x')));
}

namespace {

// Runs every statement on a connection and answers the server's verdict.
class ServerSink : public StatementSink {
public:
    // The sink keeps a reference only, so the connection has to outlive it.
    explicit ServerSink(QuorvaleAdvancedConnection& c) : c_(c) {}
    bool alterTableCommand(const std::string& statement) override {
        // The command is cleared first so that nothing of an earlier statement is left in front of
        // this one.
        c_.clearCommands();
        c_.makeCommand(statement.c_str());
        bool ok = c_.executeCommand();
        // The server's message is kept with the statement, so comparing refused with an empty list
        // prints the reason for each refusal.
        if (!ok) refused.push_back(statement + ": " + c_.serverMessage());
        return ok;
    }
    std::vector<std::string> refused;

private:
    QuorvaleAdvancedConnection& c_;
};

class SchemaServed : public Served {
protected:
    // The tests connect with "*" in place of a host, so the database has to be found through the
    // name server.
    bool useNameServer() override { return true; }
};

// Every value of a model as one text, tables and columns in name order
// (the server's order), for comparing an applied model with a new load.
// Hidden columns are left out: the server adds them to a new table.
std::string describe(const TableList& list) {
    std::vector<std::string> tables;
    for (const auto& t : list) {
        std::vector<std::string> parts;
        // columnAt gives null past the last column, which ends the loop. The flags are letters
        // after the last slash, and a "*" marks a column with changes still to be sent.
        for (size_t i = 0; JVFieldDescriptor* c = t->columnAt(i); ++i)
            if (c->fieldName()[0] != '_')
                parts.push_back(c->fieldName() + "/" + c->fieldType() + "/" + std::to_string(c->length()) + "/" +
                            c->defaultValue() + "/" + (c->notNull() ? "N" : "") + (c->uniqueIndex() ? "U" : "") +
                            (c->regularIndex() ? "I" : "") +
                            (c->requiresMajorChanges() || c->requiresMinorChanges() ? "*" : ""));
        // Sorting happens before the relationships are appended, so the columns come first by name
        // and the relationships follow in the model's own order.
        std::sort(parts.begin(), parts.end());
        for (size_t i = 0; JVRelationDescriptor* r = t->relationAt(i); ++i)
            parts.push_back("<" + r->relationName() + " " + r->columnName() + "->" + r->toTable() + "." +
                            r->toColumn() + (r->outerJoin() ? " outer" : "") + (r->toMany() ? " many" : "") +
                            (r->hasChanges() ? "*" : "") + ">");
        // The "!" marks a table that is still new or deleted. A model that was applied but not
        // marked as done therefore cannot equal a newly loaded one.
        std::string line = t->tableName() + (t->isNew() || t->isDeleted() ? "!" : "") + ":";
        for (const std::string& part : parts) line += " " + part;
        tables.push_back(line + "\n");
    }
    std::sort(tables.begin(), tables.end());
    std::string out;
    for (const std::string& line : tables) out += line;
    return out;
}

// Each name is followed by a space and the list's order is kept, so a database without user tables
// gives an empty text and the result also shows the order of the load.
std::string userTables(const TableList& list) {
    std::string out;
    for (const auto& t : list)
        if (t->tableName().rfind("_SYS_", 0) != 0) out += t->tableName() + " ";
    return out;
}

} // namespace

TEST_F(SchemaServed, ApplyThenLoadAgainGivesTheSameModel) {
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "", "", nullptr));
    std::optional<TableList> list = JVTableDescriptor::newTableListForDatabase(c);
    ASSERT_TRUE(list);
    // The load includes the system tables, which is why userTables has to leave them out.
    ASSERT_NE(JVTableDescriptor::find(*list, "_SYS_TABLES"), nullptr);
    EXPECT_EQ(userTables(*list), "");

    // Two new tables with a relationship between them.
    auto make = [&](const char* name) {
        auto t = std::make_unique<JVTableDescriptor>(name);
        t->setIsNew(true);
        t->addColumn(std::make_unique<JVFieldDescriptor>("_rowid", 'Q', 8));
        return t;
    };
    auto people = make("people");
    auto name = std::make_unique<JVFieldDescriptor>("name", '*', 30);
    name->setNotNull(true);
    // The default holds both characters that sqlQuoted doubles. It has to come back from the
    // server with one quote and one backslash.
    name->setDefaultValue("O'Brien \\ co");
    people->addColumn(std::move(name));
    auto town = std::make_unique<JVFieldDescriptor>("town", '*', 20);
    town->setRegularIndex(true);
    people->addColumn(std::move(town));
    // people is created before towns, so this relationship row is inserted while its destination
    // table does not exist yet. The server has to accept that.
    auto rel = std::make_unique<JVRelationDescriptor>("toTowns", "town", "towns", "tname", true, false);
    rel->setIsNew(true);
    people->addRelation(std::move(rel));
    auto towns = make("towns");
    auto tname = std::make_unique<JVFieldDescriptor>("tname", '*', 20);
    // A load gives a unique column both flags, as the "UI" looked for below shows, so the new
    // column needs both for the two models to compare equal.
    tname->setUniqueIndex(true);
    tname->setRegularIndex(true);
    towns->addColumn(std::move(tname));
    towns->addColumn(std::make_unique<JVFieldDescriptor>("size", 'i', 4));
    list->push_back(std::move(people));
    list->push_back(std::move(towns));

    ServerSink sink(c);
    // The loop also covers the loaded system tables, which have no changes and still have to
    // answer true.
    for (auto& t : *list) EXPECT_TRUE(t->sendChangeCmdsTo(sink, true)) << t->tableName();
    EXPECT_EQ(sink.refused, std::vector<std::string>{});
    std::optional<TableList> again = JVTableDescriptor::newTableListForDatabase(c);
    ASSERT_TRUE(again);
    EXPECT_EQ(describe(*again), describe(*list));
    std::string after = describe(*again);
    // The comparison above would also hold if both models had lost the same value, so the texts
    // that matter are looked for by themselves.
    EXPECT_NE(after.find("name/char/30/O'Brien \\ co/N "), std::string::npos) << after;
    EXPECT_NE(after.find("tname/char/20//UI"), std::string::npos) << after;
    EXPECT_NE(after.find("<toTowns town->towns.tname outer>"), std::string::npos) << after;

    // Changes of every kind, applied and loaded again.
    JVTableDescriptor* p = JVTableDescriptor::find(*again, "people");
    // The tables are held by pointer, so p stays valid through the renames. It is found under the
    // old name before that name changes.
    p->setTableName("persons");
    JVTableDescriptor::tableNameChangedTo("people", "persons", *again);
    p->column("name")->setLength(40);
    p->column("name")->setDefaultValue("");
    p->column("town")->setFieldName("city");
    // The table was renamed above, so its columns are now addressed under persons.
    JVTableDescriptor::columnNameChangedTo("town", "city", "persons", *again);
    p->relationAt(0)->setToMany(true);
    JVTableDescriptor* t = JVTableDescriptor::find(*again, "towns");
    // A changed type is sent as an ADD COLUMN under the same name. The length is set along with it
    // because a load reports 8 for a float and describe compares lengths.
    t->column("size")->setFieldType("float");
    t->column("size")->setLength(8);  // as the editor's page rules set it
    auto added = std::make_unique<JVFieldDescriptor>("added", 'l', 4);
    added->setIsNew(true);
    t->addColumn(std::move(added));
    for (auto& table : *again) EXPECT_TRUE(table->sendChangeCmdsTo(sink, true)) << table->tableName();
    EXPECT_EQ(sink.refused, std::vector<std::string>{});
    // This text is taken before the new load, so it shows what the model believes it has applied.
    // The server's answer is then held against it.
    std::string applied = describe(*again);
    EXPECT_EQ(applied.find('*'), std::string::npos) << applied;  // nothing left to send

    std::optional<TableList> third = JVTableDescriptor::newTableListForDatabase(c);
    ASSERT_TRUE(third);
    EXPECT_EQ(describe(*third), applied);
    EXPECT_EQ(userTables(*third), "persons towns ");
    after = describe(*third);
    // describe sorts the columns, so city and name stand next to each other. The two slashes in a
    // row show an empty default, which proves that clearing the old one reached the server.
    EXPECT_NE(after.find("city/char/20//I name/char/40//N "), std::string::npos) << after;
    EXPECT_NE(after.find("added/long/4//"), std::string::npos) << after;
    EXPECT_NE(after.find("size/float/8//"), std::string::npos) << after;
    EXPECT_NE(after.find("<toTowns city->towns.tname outer many>"), std::string::npos) << after;
}
