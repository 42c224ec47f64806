// Aggregates per column type over the rows of a search, and the row locks
// of SELECT ... FOR UPDATE.
#include "EngineFixture.h"
#include "ResultRows.h"
#include "core/ConvertTypes.h"
#include "sql/InfoRoot.h"

#include <cstring>
#include <string>

using namespace qvtest;
using qv::executor;

namespace {

// Calls sysFunction directly on a row list, with no SELECT text involved. rowsOf fills root and
// rows, and fn reads rows, so rowsOf must come first. A second rowsOf call replaces both, while
// the earlier tables stay in the vector until TearDown takes them off the table list.
class Aggregate : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        qv::ConvertTypes::initDefaults();
    }
    void TearDown() override {
        rows.reset();
        root.reset();
        for (auto& t : tables) dropFromTableList(t.get());
        Engine::TearDown();
    }
    // A one-column table of the type holding the values, and every row of it.
    qv::sList* rowsOf(char type, std::initializer_list<const char*> values) {
        std::string name = std::string("agg_") + (type == '!' ? 'X' : type) + std::to_string(tables.size());
        qv::Ref<qv::staticTable> t = makeTable(name.c_str(), {{"v", type, type == 'C' || type == 'D' ? 20 : 8}});
        // A value of "\n" is stored as NULL.
        for (const char* v : values) insertRow(*t, {v});
        tables.push_back(t);
        root = qv::make<qv::InfoRoot>();
        int32_t status = 0;
        root->storeTable(name.c_str(), "", &status);
        // Read permissions are held only around the search; fn works on the kept rows after their
        // release.
        root->obtainReadPermissions();
        rows = root->doSearch();
        root->releaseReadPermissions();
        return rows.get();
    }
    // Field 6 is the column v, because six hidden columns come before it. Field 0 with ^CT is how
    // COUNT(*) is asked for. The slot picks the table's place in each joined row.
    std::string fn(const char* tag, int32_t field = 6, int32_t slot = 0) {
        char buffer[512];
        return ex->sysFunction(tag, field, slot, rows.get(), buffer, sizeof buffer);
    }
    // Expected amounts go through the same conversion as the answers, so the tests fix the amount
    // and not its format: 150 stands for 1.50.
    static std::string money(int64_t hundredths) {
        char text[64];
        return qv::ConvertTypes::LongLongToMoney(hundredths, text, sizeof text);
    }

    std::vector<qv::Ref<qv::staticTable>> tables;
    qv::Ref<qv::InfoRoot> root;
    std::unique_ptr<qv::sList> rows;
};

struct Expect {
    const char* tag;
    std::string answer;
};

TEST_F(Aggregate, IntegerColumnsAddInSixtyFourBits) {
    for (char type : {'I', 'L'}) {
        SCOPED_TRACE(type);
        rowsOf(type, {"2147483647", "1", "\n"});
        // The sum 2147483647 + 1 no longer fits in 32 bits. The average divides it by 2, not by 3,
        // because the NULL row is left out. An unknown tag answers with empty text.
        const Expect cases[] = {
            {"^CT", "2"}, {"^SUM", "2147483648"}, {"^AVG", "1073741824.0000000000"},
            {"^MAX", "2147483647"}, {"^MIN", "1"}, {"^XX", ""},
        };
        for (const Expect& e : cases) EXPECT_EQ(fn(e.tag), e.answer) << e.tag;
        EXPECT_EQ(fn("^CT", 0), "3");  // COUNT(*) counts NULL rows too
    }
    rowsOf('I', {"1", "2"});
    EXPECT_EQ(fn("^AVG"), "1.5000000000");
}

TEST_F(Aggregate, SixtyFourBitAndMoneyColumns) {
    rowsOf('Q', {"1", "2"});
    EXPECT_EQ(fn("^AVG"), "1");
    EXPECT_EQ(fn("^SUM"), "3");
    EXPECT_EQ(fn("^MAX"), "2");
    rowsOf('M', {"1.00", "2.00"});
    EXPECT_EQ(fn("^AVG"), money(150));
    EXPECT_EQ(fn("^SUM"), money(300));
    EXPECT_EQ(fn("^MIN"), money(100));
}

TEST_F(Aggregate, DoubleColumns) {
    rowsOf('F', {"1.5", "2.5", "\n"});
    EXPECT_EQ(fn("^SUM"), "4.0000000000");
    // 4.0 is divided by the two values present; counting the NULL row would give 1.33.
    EXPECT_EQ(fn("^AVG"), "2.0000000000");
    EXPECT_EQ(fn("^MAX"), "2.5000000000");
    EXPECT_EQ(fn("^CT"), "2");
    // All NULL: MIN, MAX and AVG are NULL, SUM is 0.
    rowsOf('F', {"\n", "\n"});
    EXPECT_EQ(fn("^MIN"), "");
    EXPECT_EQ(fn("^MAX"), "");
    EXPECT_EQ(fn("^AVG"), "");
    EXPECT_EQ(fn("^SUM"), "0.0000000000");
    EXPECT_EQ(fn("^CT"), "0");
}

TEST_F(Aggregate, DateTimeColumnAnswersDateTimeText) {
    rowsOf('!', {"100", "200"});
    char expected[64];
    // 200 is the larger stored number, and MAX must answer it as date-time text, not as a plain
    // number.
    qv::ConvertTypes::floatToDateTime(200, expected, sizeof expected);
    EXPECT_EQ(fn("^MAX"), expected);
}

TEST_F(Aggregate, TextColumns) {
    // In bytes B (66) comes before a (97) and b (98), so MIN is B. A comparison that ignored case
    // would answer a.
    rowsOf('C', {"b", "B", "a"});
    EXPECT_EQ(fn("^MAX"), "b");  // byte order
    EXPECT_EQ(fn("^MIN"), "B");
    rowsOf('C', {"0", "0"});
    EXPECT_EQ(fn("^SUM"), "0.0000000000");
    EXPECT_EQ(fn("^AVG"), "0.0000000000");  // an average of zeros is 0, not NULL
    rowsOf('C', {"1.5", "2.5"});
    EXPECT_EQ(fn("^AVG"), "2.0000000000");
}

TEST_F(Aggregate, NoRowsCountIsZeroEveryOtherIsNull) {
    rowsOf('I', {});
    // A search that finds nothing may leave no list or an empty one, so sysFunction has to accept
    // a null list as well.
    EXPECT_TRUE(!rows || rows->count() == 0);
    // SUM is NULL here, unlike the sum over rows that are all NULL, which is 0.
    for (const char* tag : {"^SUM", "^AVG", "^MAX", "^MIN"}) EXPECT_EQ(fn(tag), "") << tag;
    EXPECT_EQ(fn("^CT"), "0");
    EXPECT_EQ(fn("^CT", 0), "0");
}

TEST_F(Aggregate, OuterJoinRowWithoutPartnerCountsAsNull) {
    rowsOf('I', {"5", "7"});
    // The first row's slot is empty (no partner): the other rows still count,
    // and the type comes from the column.
    auto joined = std::make_unique<qv::sList>();
    auto empty = std::make_unique<qv::tempRecord>(root.get());
    // Location -1 marks the slot as having no row.
    empty->setRecordLocation(0, -1);
    joined->addObject(std::move(empty));
    for (int32_t i = 0; i < rows->count(); ++i) {
        auto r = std::make_unique<qv::tempRecord>(root.get());
        // Locations are copied into new records because the old list, with the records it owns, is
        // destroyed when rows is replaced below.
        r->setRecordLocation(0, rows->objectAt(i)->getRecordLocation(0));
        joined->addObject(std::move(r));
    }
    rows = std::move(joined);
    EXPECT_EQ(fn("^SUM"), "12");
    EXPECT_EQ(fn("^MIN"), "5");
    // 12 / 2: the row without a partner adds nothing to the sum or the divisor, and only COUNT(*)
    // includes it.
    EXPECT_EQ(fn("^AVG"), "6.0000000000");
    EXPECT_EQ(fn("^CT"), "2");
    EXPECT_EQ(fn("^CT", 0), "3");
}

TEST_F(Aggregate, ForUpdateFailsOnAnotherClientsRowAndKeepsOwnRows) {
    rowsOf('I', {"1", "2", "3"});
    auto* t = static_cast<qv::staticTable*>(root->getTable(0));
    char message[qv::ClientConn::kLockMessageSize];
    int32_t first = rows->objectAt(0)->getRecordLocation(0);
    // The client's own lock does not stop it.
    ASSERT_TRUE(plain->tryToLockRecord(first, t, message));
    ASSERT_EQ(ex->execSQL("ROLLBACK LOCKS", nullptr), 1);
    EXPECT_EQ(ex->lockForUpdate(rows.get(), 0, t, plain.get()), 1);
    EXPECT_EQ(plain->lockCount(), 3u);
    // Another client's rows: the lock message, nothing locked.
    EXPECT_EQ(ex->lockForUpdate(rows.get(), 0, t, admin.get()), 0);
    EXPECT_NE(std::strstr(ex->lastStatementError(), "Record already locked by joe"), nullptr);
    EXPECT_EQ(admin->lockCount(), 0u);
    // With the other client's locks gone, the same call takes all three rows. removeUpdateLocks
    // then clears every lock that lockForUpdate took.
    plain->removeAllLocks();
    EXPECT_EQ(ex->lockForUpdate(rows.get(), 0, t, admin.get()), 1);
    EXPECT_EQ(admin->lockCount(), 3u);
    admin->removeUpdateLocks();
    EXPECT_EQ(admin->lockCount(), 0u);
}

} // namespace

namespace {

// SELECT of aggregates alone folds the rows as the search meets them; with a
// GROUP BY the same aggregates go over the kept rows of each group. Over one
// group both must answer alike.
class FoldedAggregate : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        qv::ConvertTypes::initDefaults();
        a = makeTable("fa", {{"g", 'I'}, {"i", 'I'}, {"q", 'Q'}, {"m", 'M'}, {"f", 'F'}, {"c", 'C', 20}});
        p = makeTable("fp", {{"ref", 'I'}, {"v", 'I'}});
        // g is 1 in every row, so GROUP BY g makes exactly one group. Each other column mixes
        // values with at least one NULL, and q holds a number beyond 32 bits.
        insertRow(*a, {"1", "2147483647", "9000000000", "1.25", "1.5", "b"});
        insertRow(*a, {"1", "1", "-3", "\n", "\n", "B"});
        insertRow(*a, {"1", "\n", "\n", "2.00", "-0.25", "\n"});
        insertRow(*a, {"1", "\n", "7", "0.01", "2", "a"});
        insertRow(*a, {"1", "-5", "\n", "\n", "\n", "10"});
        // Two rows refer to 1, one of them with a NULL v, and one refers to -5. The other i values
        // find no partner.
        insertRow(*p, {"1", "10"});
        insertRow(*p, {"1", "\n"});
        insertRow(*p, {"-5", "4"});
    }
    void TearDown() override {
        dropFromTableList(a.get());
        dropFromTableList(p.get());
        Engine::TearDown();
    }
    // Joins the chunks already sent with what is still in the executor's buffer, in that order,
    // and splits the bytes by the column count in the last header. Headers and chunks are cleared
    // first so that nothing from an earlier query is mixed in.
    Rows query(const std::string& sql) {
        client.headers.clear();
        client.chunks.clear();
        EXPECT_EQ(run(sql.c_str(), admin.get()), 1) << sql << ": " << ex->lastStatementError();
        if (client.headers.empty()) return {};
        std::string bytes;
        for (const std::string& c : client.chunks) bytes += c;
        int32_t n = 0;
        if (const char* b = ex->getBuffer(&n)) bytes.append(b, static_cast<size_t>(n));
        rowCount = client.headers.back().textOr("count");
        return resultRows(bytes, std::stoul(client.headers.back().textOr("columnsReturned")));
    }

    qv::Ref<qv::staticTable> a, p;
    std::string rowCount;
};

} // namespace

TEST_F(FoldedAggregate, FoldingWhileSearchingAnswersWhatTheKeptRowsAnswer) {
    struct Case {
        std::string list, from, where;
    };
    const std::string ints = "COUNT(*), COUNT(i), SUM(i), AVG(i), MIN(i), MAX(i)";
    const std::string others = "SUM(q), AVG(q), MIN(q), SUM(m), AVG(m), MAX(m), SUM(f), AVG(f), MIN(f), MIN(c), MAX(c), "
                               "SUM(c), COUNT(c)";
    const Case cases[] = {
        {ints, "fa", ""},
        {others, "fa", ""},
        {ints, "fa", " WHERE i IS NULL"},      // only NULLs: SUM 0, the others NULL
        {others, "fa", " WHERE f > 100"},      // no row: no answer row
        {"COUNT(*), COUNT(fp.v), SUM(fp.v), MAX(fa.i)", "fa, fp", " WHERE fa.i * fp.ref"},  // outer join
        {"COUNT(*), SUM(fp.v), MIN(fp.v)", "fa, fp", " WHERE fa.i = fp.ref"},
        {"DISTINCT COUNT(*), COUNT(g)", "fa", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list + c.where);
        const Rows folded = query("SELECT " + c.list + " FROM " + c.from + c.where);
        // Copied now, because the grouped query overwrites rowCount.
        const std::string foldedCount = rowCount;
        Rows grouped = query("SELECT fa.g, " + c.list + " FROM " + c.from + c.where + " GROUP BY fa.g");
        // Removes the leading fa.g, which only the grouped query selects, so that the two answers
        // have the same columns.
        for (auto& row : grouped) row.erase(row.begin());
        EXPECT_EQ(folded, grouped);
        EXPECT_EQ(foldedCount, rowCount);
    }
    // And what they answer.
    EXPECT_EQ(query("SELECT " + ints + " FROM fa"),
              (Rows{{"5", "3", "2147483643", "715827881.0000000000", "-5", "2147483647"}}));
    // i = 1 meets two fp rows, -5 meets one, and 2147483647 and the two NULLs each stay as a row
    // without a partner: 2 + 1 + 3 = 6. The v values present are 10 and 4, giving count 2 and sum
    // 14.
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(fp.v), SUM(fp.v), MAX(fa.i) FROM fa, fp WHERE fa.i * fp.ref"),
              (Rows{{"6", "2", "14", "2147483647"}}));
}
