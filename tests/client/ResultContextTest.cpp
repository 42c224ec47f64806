// The editable result context against the in-process server: rows read as
// they are asked for, a cell written under LOCK RECORD by "_rowid" (another
// client meets the lock until it is given back), rows inserted and deleted,
// typed quotes and backslashes stored as typed.
#include "client/Quorvale.h"
#include "client/SqlText.h"
#include "server/ServerFixture.h"

using namespace qv;
using namespace qvtest;

namespace {

class Context : public Served {
protected:
    bool useNameServer() override { return true; }
    static bool run(QuorvaleAdvancedConnection& c, const std::string& sql) {
        c.clearCommands();
        c.makeCommand(sql.c_str());
        return c.executeCommand();
    }
    void SetUp() override {
        Served::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(a->connectToDatabase(kDatabase, "*", "", "", nullptr));
        ASSERT_TRUE(b->connectToDatabase(kDatabase, "*", "", "", nullptr));
        ASSERT_TRUE(run(*a, "create table people (name char(20), age int)")) << a->serverMessage();
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(run(*a, "insert into people (name, age) values ('p" + std::to_string(i) + "', " +
                                    std::to_string(i) + ")"));
    }
    Ref<QuorvaleResultContext> open(const std::string& sql) {
        EXPECT_TRUE(run(*a, sql)) << a->serverMessage();
        return a->fetchContext();
    }
    Ref<QuorvaleAdvancedConnection> a = make<QuorvaleAdvancedConnection>();
    Ref<QuorvaleAdvancedConnection> b = make<QuorvaleAdvancedConnection>();
};

} // namespace

TEST(SqlText, LiteralsAndLabels) {
    struct Case {
        const char* value;
        char quote;
        const char* literal;
    };
    for (const Case& c : {Case{"O'Brien", '\'', "'O''Brien'"}, Case{"a\\b", '\'', "'a\\\\b'"},
                          Case{"say \"hi\"", '"', "\"say \"\"hi\"\"\""}, Case{"x' OR '1'='1", '\'', "'x'' OR ''1''=''1'"},
                          Case{"", '\'', "''"}})
        EXPECT_EQ(quotedLiteral(c.value, c.quote), c.literal) << c.value;
    for (const char* good : {"people", "_SYS_PERM", "t1", "a_b"}) EXPECT_TRUE(isLabelToken(good)) << good;
    for (const char* bad : {"", "select", "a b", "a;b", "1abc", "x$", "a.b", "t'", "a--b"})
        EXPECT_FALSE(isLabelToken(bad)) << bad;
}

TEST_F(Context, RowsComeAsAskedAndEditsLockByRowId) {
    Ref<QuorvaleResultContext> context = open("select name, age, _rowid from people");
    EXPECT_EQ(context->rowCount(), 0u);
    EXPECT_EQ(context->fetchMore(100), 100u);
    EXPECT_FALSE(context->atEnd());
    EXPECT_EQ(context->value(99, 0), "p99");
    EXPECT_FALSE(context->isEditable(2));  // the row id itself
    ASSERT_TRUE(context->isEditable(0));

    // An edit reads the rest of the rows first: a statement would end them.
    const std::string typed = "O'Brien \\ 'x";
    ASSERT_TRUE(context->setValue(5, 0, typed)) << context->message();
    EXPECT_TRUE(context->atEnd());
    EXPECT_EQ(context->rowCount(), 600u);
    EXPECT_EQ(context->value(5, 0), typed);
    const std::string rowid = *context->value(5, 2);

    // The row is locked for the others until it is given back.
    EXPECT_FALSE(run(*b, "LOCK RECORD " + rowid + " people"));
    EXPECT_NE(std::string(b->serverMessage()).find("Record already locked"), std::string::npos) << b->serverMessage();
    ASSERT_TRUE(context->unlockCurrent());
    ASSERT_TRUE(run(*b, "LOCK RECORD " + rowid + " people")) << b->serverMessage();
    ASSERT_TRUE(run(*b, "UNLOCK RECORD " + rowid + " people"));

    // The typed text is stored as typed, one row changed.
    ASSERT_TRUE(run(*b, "select name from people where _rowid = " + rowid));
    std::vector<Dictionary> rows = b->fetchResults();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].textOr("people.name"), typed);
    ASSERT_TRUE(run(*b, "select name from people where name = 'p6'"));
    EXPECT_EQ(b->fetchResults().size(), 1u);

    // Another row made current gives back the lock of the first.
    ASSERT_TRUE(context->setValue(7, 1, "77")) << context->message();
    ASSERT_TRUE(context->selectCurrentRow(8));
    EXPECT_TRUE(run(*b, "LOCK RECORD " + *context->value(7, 2) + " people")) << b->serverMessage();
    // A row another client holds is not written.
    EXPECT_FALSE(context->setValue(7, 0, "nobody"));
    EXPECT_NE(context->message().find("Record already locked"), std::string::npos) << context->message();
    EXPECT_EQ(context->value(7, 0), "p7");
}

TEST_F(Context, InsertAndDeleteRows) {
    Ref<QuorvaleResultContext> context = open("select name, _rowid from people where age < 3");
    context->fetchAll();
    ASSERT_EQ(context->rowCount(), 3u);
    ASSERT_TRUE(context->insertRecord()) << context->message();
    ASSERT_EQ(context->rowCount(), 4u);
    EXPECT_EQ(context->currentRow(), 3u);
    std::optional<std::string> id = context->value(3, 1);
    ASSERT_TRUE(id && isRowIdText(*id));
    ASSERT_TRUE(run(*b, "select name from people where _rowid = " + *id));
    EXPECT_EQ(b->fetchResults().size(), 1u);

    ASSERT_TRUE(context->selectCurrentRow(0));
    std::vector<Dictionary> gone{context->selectedDataValues()};
    ASSERT_TRUE(context->selectCurrentRow(3));
    gone.push_back(context->selectedDataValues());
    // A row another client holds is not deleted.
    ASSERT_TRUE(context->selectCurrentRow(1));
    const std::string held = *context->value(1, 1);
    ASSERT_TRUE(run(*b, "LOCK RECORD " + held + " people"));
    EXPECT_EQ(context->deleteRecordList({context->selectedDataValues()}), 0u);
    EXPECT_NE(context->message().find("Record already locked"), std::string::npos) << context->message();
    EXPECT_EQ(context->rowCount(), 4u);
    EXPECT_EQ(context->deleteRecordList(gone), 2u);
    EXPECT_EQ(context->rowCount(), 2u);
    EXPECT_EQ(context->value(0, 0), "p1");
    ASSERT_TRUE(run(*b, "select name from people"));
    EXPECT_EQ(b->fetchResults().size(), 599u);
}

TEST_F(Context, BindingsLastOneStatement) {
    char first[256] = "";
    ASSERT_TRUE(run(*a, "select name from people where age = 1"));
    a->bindStr(first, 1);
    ASSERT_EQ(a->getRow(), 0);
    EXPECT_STREQ(first, "p1");
    ASSERT_TRUE(run(*a, "select name from people where age = 2"));
    ASSERT_EQ(a->getRow(), 0);
    EXPECT_STREQ(first, "p1");  // not written by the next statement's rows
}

TEST_F(Context, ANewStatementEndsTheRowsNotRead) {
    Ref<QuorvaleResultContext> context = open("select name, _rowid from people");
    EXPECT_EQ(context->fetchMore(10), 10u);
    ASSERT_TRUE(run(*a, "select name from people where age = 1"));
    EXPECT_EQ(context->fetchMore(10), 0u);
    EXPECT_TRUE(context->atEnd());
    EXPECT_EQ(context->rowCount(), 10u);
}
