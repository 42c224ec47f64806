// The catalogue files and the master dump, written and read back on stored
// tables of a temporary installation.
#include "core/Bytes.h"
#include "core/Paths.h"
#include "core/QVList.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "server/DatabaseFiles.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/IndexControl.h"
#include "storage/IndexKey.h"
#include "storage/XQList.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/StoredValue.h"
#include "storage/ValueRow.h"
#include "storage/XQEnumerator.h"
#include "support/TestSupport.h"
#include "server/StoredTables.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <gtest/gtest.h>

namespace {

using qv::server::DatabaseFiles;
using qv::server::DatabasePaths;

const std::string& root() {
    // Static, so one directory serves all tests of the process and is removed at its end. Files
    // written by one test are still there for the next.
    static qvtest::TempDir dir;
    static const std::string r = [] {
        ::setenv("QV_ROOT", dir.path().c_str(), 1);
        for (const char* d : {"/logs", "/Databases/files.db/index", "/work/files"}) {
            std::filesystem::create_directories(dir.path() + d);
        }
        // Comes after QV_ROOT is set and the directories are made, because the database path
        // returned below depends on the root and on this name.
        qv::ServerObject::setDatabaseName("files");
        return std::string(qv::QV_databasePath());
    }();
    return r;
}

// The table list is shared by the process, so it is emptied before and after each test. The files
// are not removed: a test that reads one has to write it first.
class DatabaseFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DatabaseFiles::setPaths({root(), "files"});
        clearTables();
    }
    void TearDown() override { clearTables(); }
    static void clearTables() { qvtest::clearTableList(); }
    static qv::staticTable* makeTable(const char* name, std::initializer_list<qvtest::ColumnDefinition> cols) {
        return qvtest::makeStoredTable(name, cols);
    }
    static void insert(qv::staticTable* t, const std::vector<std::string>& texts) { qvtest::insertTexts(t, texts); }
    // Every row as the stored bytes of each column, in record order.
    static std::vector<std::vector<std::string>> rows(qv::Table* t) {
        std::vector<std::vector<std::string>> out;
        qv::Ref<qv::XQEnumerator> e = qv::XQEnumerator::startEnumerationFor(t->getElementList());
        while (qv::staticRecord* r = e->nextObject()) {
            std::vector<std::string> row;
            for (int32_t n = 0; n < t->numFields(); ++n) {
                // Leaving out two columns shifts the later ones: table column n is found at n - 2
                // in a row. The first column a test defines is table column 6, after six hidden
                // ones, and so stands at index 4.
                if (n == 3 || n == 4) continue;  // _created and _timestamp are the writer's
                const unsigned char* v = r->getField(n);
                // The stored bytes may hold zeros, so the length comes from the column type and
                // not from a terminator.
                row.emplace_back(reinterpret_cast<const char*>(v), qv::valueLength(t->getType(n), v));
            }
            out.push_back(row);
        }
        return out;
    }
};

TEST_F(DatabaseFilesTest, DumpRoundTripOfEveryTypeAndNull) {
    qv::staticTable* t = makeTable("every", {{"c", 'C', 255}, {"i", 'I', 4}, {"l", 'L', 4}, {"q", 'Q', 8},
                                             {"m", 'M', 8}, {"f", 'F', 8}, {"d", '!', 8}, {"t", 'T', 40}});
    // Values at the edges: 255 characters are the most a length byte can tell, 2147483647 is the
    // largest 32-bit number, the 64-bit one is one above the smallest. "a\nb" has a newline inside
    // a text, where it is data.
    insert(t, {std::string(255, 'x'), "-7", "2147483647", "-9223372036854775807", "123.45", "0.1", "1e-300", "a\nb"});
    // A lone newline is the text of NULL, here once for every type. The next row has an empty text
    // in the same column, which must not come back as NULL.
    insert(t, {"\n", "\n", "\n", "\n", "\n", "\n", "\n", "\n"});
    insert(t, {"", "0", "0", "0", "-0.05", "3.141592653589793", "2.5", "x"});
    qv::staticTable* u = makeTable("second", {{"name", 'C', 20}});
    insert(u, {"only"});
    // Taken from memory before the save, so the comparison covers both the writing and the
    // reading.
    auto before = rows(t);
    auto beforeU = rows(u);
    ASSERT_TRUE(DatabaseFiles::saveDBSNormal(false));

    // Two tables: exactly one "@" between them and one "$" at the end of
    // the rows (the row bytes of this data hold neither).
    clearTables();
    ASSERT_TRUE(DatabaseFiles::loadDBSNormal(true));
    qv::Table* back = DatabaseFiles::tableNamed("every");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(rows(back), before);
    ASSERT_NE(DatabaseFiles::tableNamed("second"), nullptr);
    EXPECT_EQ(rows(DatabaseFiles::tableNamed("second")), beforeU);
    EXPECT_FALSE(DatabaseFiles::refreshSecurity());
    // A new row continues after the loaded row ids.
    EXPECT_GT(back->uniqueRowIDForColumn(0), 3);
}

TEST_F(DatabaseFilesTest, DoubleThatNeedsSeventeenDigitsAndMoneyText) {
    qv::staticTable* t = makeTable("nums", {{"f", 'F', 8}, {"m", 'M', 8}});
    // This number is the double next above 0.3. Written with 16 digits it would read back as 0.3,
    // so the dump has to carry 17.
    insert(t, {"0.30000000000000004", "123.45"});
    ASSERT_TRUE(DatabaseFiles::saveDBSNormal(false));
    std::string dump = qvtest::readFile(DatabaseFiles::paths().dump());
    // Money is stored as a whole number of hundredths, 12345 here, but the dump holds it as
    // decimal text.
    EXPECT_NE(qv::scrambler::unscramble(dump).find("123.45"), std::string::npos);
    clearTables();
    ASSERT_TRUE(DatabaseFiles::loadDBSNormal(true));
    auto r = rows(DatabaseFiles::tableNamed("nums"));
    ASSERT_EQ(r.size(), 1u);
    double d;
    // Copied because the bytes of a string need not be aligned for a double. Indexes 4 and 5 are
    // the columns f and m.
    std::memcpy(&d, r[0][4].data(), 8);
    EXPECT_EQ(d, 0.30000000000000004);
    EXPECT_EQ(qv::getLE64s(reinterpret_cast<const unsigned char*>(r[0][5].data())), 12345);
}

TEST_F(DatabaseFilesTest, EmptyDatabaseDumpsTheEmptyForm) {
    ASSERT_TRUE(DatabaseFiles::saveDBSNormal(false));
    std::string dump = qvtest::readFile(DatabaseFiles::paths().dump());
    // The mark is 7 characters and a newline, and these 8 bytes can be unscrambled without the
    // rest of the file.
    EXPECT_EQ(qv::scrambler::unscramble(dump.substr(0, 8)), "<empty>\n");
    // The size is exact: 8 bytes of mark and 2700 more, 2708 in all.
    EXPECT_EQ(dump.size(), 8u + 300 * 9);
    ASSERT_TRUE(DatabaseFiles::loadDBSNormal(true));
    EXPECT_EQ(qv::ServerObject::tableList()->count(), 0u);
}

TEST_F(DatabaseFilesTest, ValueTooLongForItsLengthByteRefusesTheDumpAndKeepsTheOld) {
    // The column is wider than 255 on purpose: a value of 300 characters is then valid in the
    // table and fails only when the dump has to put its length into one byte.
    qv::staticTable* t = makeTable("long", {{"c", 'C', 400}});
    insert(t, {"short"});
    ASSERT_TRUE(DatabaseFiles::saveDBSNormal(false));
    const std::string good = qvtest::readFile(DatabaseFiles::paths().dump());
    insert(t, {std::string(300, 'y')});
    EXPECT_FALSE(DatabaseFiles::saveDBSNormal(false));
    // The refusal comes in the middle of the rows, after "short" could be written, so this shows
    // that a failed save does not touch the previous dump.
    EXPECT_EQ(qvtest::readFile(DatabaseFiles::paths().dump()), good);
}

TEST_F(DatabaseFilesTest, CorruptDumpTexts) {
    qv::staticTable* t = makeTable("bad", {{"c", 'C', 10}});
    insert(t, {"v"});
    ASSERT_TRUE(DatabaseFiles::saveDBSNormal(false));
    const std::string good = qvtest::readFile(DatabaseFiles::paths().dump());
    struct Case {
        std::string dump;
        const char* text;
    };
    // The row mark "<UU" stands unscrambled in the dump, so it can be searched for; adding 3 gives
    // the position of the "#" that opens the first value.
    const size_t hash = good.find("<UU#") + 3;
    std::string noHash = good;
    noHash[hash] = 'x';
    // Replaces the final "$" and keeps the size, so the missing end mark is what gives the damage
    // away, not the length.
    std::string truncated = good.substr(0, good.size() - 1) + "?";
    for (const Case& c : {Case{noHash, "data file error: character '#' not found."},
                          Case{truncated, "Truncated data file detected."}}) {
        // The first case may leave tables behind, so each load starts from an empty list.
        clearTables();
        qvtest::writeFile(DatabaseFiles::paths().dump(), c.dump);
        std::string why;
        EXPECT_FALSE(DatabaseFiles::loadDBSNormal(true, &why));
        EXPECT_EQ(why, c.text);
    }
}

TEST_F(DatabaseFilesTest, OlderFormWithOneLineColumnsAndOldNulls) {
    // A "*v4.2*" dump: pager line, one-line column descriptions, the old
    // 32-bit NULL text in a 64-bit column.
    std::string d = qv::scrambler::scramble("*v4.2*") + "\n" + qv::scrambler::scramble("old") + "\n1\n2\n0\n0\n" +
                    qv::scrambler::scramble("Q_rowid") + "\n" + qv::scrambler::scramble("Qn") + "\n0\n";
    // Builds one value of a row: "#", a byte with the length of the plain text, the scrambled
    // text, a zero byte. An empty text gives "#" and two zeros.
    auto value = [](const std::string& v) {
        return std::string("#") + static_cast<char>(v.size()) + qv::scrambler::scramble(v) + std::string(1, '\0');
    };
    // The hidden columns come from the table itself: values for all six
    // plus n.
    d = qv::scrambler::scramble("*v4.2*") + "\nX";  // replaced below
    // The 7 is the number of columns and has to match both the names below and the values in the
    // row.
    std::string cols = "7\n0\n0\n";
    // Each name is preceded by its type letter: "L_version" is the column _version of type L, "Qn"
    // the column n of type Q.
    for (const char* c : {"Q_rowid", "C_lock", "C_owner", "!_created", "L_timestamp", "L_version", "Qn"}) {
        cols += qv::scrambler::scramble(c) + "\n";
    }
    d = qv::scrambler::scramble("*v4.2*") + "\n" + qv::scrambler::scramble("old") + "\n1\n" + cols + "0\n<UU" +
        value("5") + value("") + value("") + value("\n") + value("0") + value("1") + value("-2147483648") + "$";
    qvtest::writeFile(DatabaseFiles::paths().dump(), d);
    ASSERT_TRUE(DatabaseFiles::loadDBSNormal(true));
    // These answers depend on the form of the dump just loaded: a dump in the current form gives
    // false here, as the round trip test shows.
    EXPECT_TRUE(DatabaseFiles::refreshSecurity());
    EXPECT_FALSE(DatabaseFiles::refreshBackupProcedure());
    EXPECT_TRUE(DatabaseFiles::remakeCatalogueTables());
    qv::Table* t = DatabaseFiles::tableNamed("old");
    ASSERT_NE(t, nullptr);
    auto r = rows(t);
    ASSERT_EQ(r.size(), 1u);
    // The last value was -2147483648, an ordinary number for a 64-bit column, so a plain
    // conversion would not give NULL.
    EXPECT_TRUE(qv::isNullValue('Q', reinterpret_cast<const unsigned char*>(r[0].back().data())));
}

TEST_F(DatabaseFilesTest, PermissionsFileRoundTripAndRules) {
    qv::staticTable* t = makeTable("guarded", {{"c", 'C', 10}});
    ASSERT_TRUE(t->newPermission("bob", 1, 0, 0, 0));
    ASSERT_TRUE(DatabaseFiles::savePermisions());
    // A line with a dot names the table; the lines after it hold four digits, in the order
    // getPermission returns them, followed directly by the user name.
    EXPECT_EQ(qvtest::readFile(DatabaseFiles::paths().permissions()), ".guarded\n1000bob\n");
    // Without this the permissions read below could be those still in memory from newPermission.
    t->clearPermissions();
    // Lines the loader has to pass over: "1111early" comes before any table line, "0110" has no
    // user name, and "1111eve" belongs to a table that does not exist.
    qvtest::writeFile(DatabaseFiles::paths().permissions(),
                      "1111early\n.guarded\n1000bob\n0110\n.missing\n1111eve\n");
    DatabaseFiles::loadPermissions(true);
    int s, i, u, d;
    t->getPermission("bob", &s, &i, &u, &d);
    EXPECT_EQ(std::vector<int>({s, i, u, d}), std::vector<int>({1, 0, 0, 0}));
    t->getPermission("early", &s, &i, &u, &d);
    // A sum of 0 means that none of the four is granted: the line ahead of the first table was not
    // applied to the table that follows.
    EXPECT_EQ(s + i + u + d, 0);
}

TEST_F(DatabaseFilesTest, InventoryRoundTripAndTheCasesThatMeanRecovery) {
    qv::staticTable* t = makeTable("kept", {{"c", 'C', 10}});
    insert(t, {"one"});
    ASSERT_TRUE(DatabaseFiles::saveChanges());
    const std::string inventory = qvtest::readFile(DatabaseFiles::paths().inventory());
    // rfind with position 0 matches at the start alone, so this asks whether the file begins with
    // this line.
    EXPECT_EQ(inventory.rfind(".1\n", 0), 0u);
    EXPECT_NE(inventory.find("\nend\n"), std::string::npos);

    clearTables();
    ASSERT_TRUE(DatabaseFiles::loadFromInventory()) << qvtest::readFile(root() + "/logs/files.xqlog");
    ASSERT_NE(DatabaseFiles::tableNamed("kept"), nullptr);
    EXPECT_EQ(rows(DatabaseFiles::tableNamed("kept")).size(), 1u);

    // The operation file one ahead of the inventory, or no "end": recovery,
    // and no table stays in the list.
    const std::string op = qvtest::readFile(DatabaseFiles::paths().operation());
    qvtest::writeFile(DatabaseFiles::paths().operation(), std::to_string(std::stol(op) + 1) + "\n");
    clearTables();
    EXPECT_FALSE(DatabaseFiles::loadFromInventory());
    // Puts the right operation number back, so the second failure can come from the inventory
    // alone.
    qvtest::writeFile(DatabaseFiles::paths().operation(), op);
    // Cuts the 4 bytes of "end" and its newline and leaves the lines before it whole.
    qvtest::writeFile(DatabaseFiles::paths().inventory(), inventory.substr(0, inventory.size() - 4));
    clearTables();
    EXPECT_FALSE(DatabaseFiles::loadFromInventory());
    EXPECT_EQ(qv::ServerObject::tableList()->count(), 0u);
}

TEST_F(DatabaseFilesTest, ViewsFileIsWrittenInOrderAndEndsWithTheEndLine) {
    DatabaseFiles::setViewDefinitions([] { return std::vector<std::string>{"CREATE VIEW a AS x", "CREATE VIEW b\nAS y"}; });
    ASSERT_TRUE(DatabaseFiles::saveViews());
    // The newline inside the second definition is written as a backslash and an n, so a definition
    // takes exactly one line and "@end" cannot be confused with a part of one.
    EXPECT_EQ(qvtest::readFile(DatabaseFiles::paths().views()), "CREATE VIEW a AS x\nCREATE VIEW b\\nAS y\n@end\n");
    // The function is held in static state and would otherwise supply these views to later tests.
    DatabaseFiles::setViewDefinitions(nullptr);
}

TEST_F(DatabaseFilesTest, IndexLogLineForAMissingTableFailsTheReplay) {
    makeTable("indexed", {{"c", 'C', 10}});
    const std::string log = DatabaseFiles::paths().indexLog();
    // An empty log has nothing to replay and counts as success. The last line names a table that
    // exists but lacks its final newline, and is refused as well.
    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"c:nosuch:add:k:1\n", false}, {"nocolon\n", false}, {"c:indexed:add:k:1", false}}) {
        qvtest::writeFile(log, text);
        EXPECT_EQ(DatabaseFiles::applyIndexLog(), ok) << text;
    }
}

TEST_F(DatabaseFilesTest, AStartFromASaveReplaysTheIndexLogLinesHeldUntilIt) {
    const std::string log = DatabaseFiles::paths().indexLog();
    const std::string messages = root() + "/logs/files.xqlog";
    // Closes a log that may be open from before, and sets the holding before the new one is
    // opened, so that no line is written straight through.
    qv::IndexControl::closeLog();
    qv::IndexControl::holdLinesUntilSave(true);
    qv::IndexControl::initLogFile(log.c_str());
    qv::staticTable* t = makeTable("logged", {{"num", 'I', 4, 1}, {"qty", 'I', 4, 2}, {"name", 'C', 20}});
    // Captures t by reference, so after t is set to the loaded table further down the same
    // function inserts there. Row 6 becomes "6", "20", "r6": num is different in every row, qty
    // takes just 0, 10, 20 and 30, so its keys have many rows.
    auto insertRows = [&](int from, int to) {
        for (int i = from; i <= to; ++i) insert(t, {std::to_string(i), std::to_string(i % 4 * 10), "r" + std::to_string(i)});
    };
    insertRows(1, 5);
    // The indexes were made since the last save: this one stores them and
    // empties the log.
    ASSERT_TRUE(DatabaseFiles::saveChanges());
    EXPECT_EQ(qvtest::readFile(log), "");
    insertRows(6, 40);
    EXPECT_EQ(qvtest::readFile(log), "");  // held
    // Nothing made since: the index files stay, the lines reach the log.
    ASSERT_TRUE(DatabaseFiles::saveChanges());
    // 28 is hexadecimal for 40, the last row inserted, so the held lines were written through to
    // the end.
    EXPECT_NE(qvtest::readFile(log).find("\nnum:logged:INSERT:28:"), std::string::npos);  // keys in hex
    const auto before = rows(t);

    // A crash right after the save: the start trusts the inventory, loads
    // the index files and replays the log onto them, with no rebuild.
    const auto rebuilds = [&] {
        // The message log goes on growing over the tests of this process, so its count is compared
        // before and after the load instead of with 0.
        const std::string text = qvtest::readFile(messages);
        size_t n = 0;
        for (size_t at = 0; (at = text.find("rebuilding indexes", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const size_t rebuildsBefore = rebuilds();
    clearTables();
    ASSERT_TRUE(DatabaseFiles::loadFromInventory()) << qvtest::readFile(messages);
    EXPECT_EQ(rebuilds(), rebuildsBefore);
    qv::Table* back = DatabaseFiles::tableNamed("logged");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(rows(back), before);
    // Each indexed column finds exactly the rows holding each key.
    for (int32_t n : {qv::Table::kHiddenColumns, qv::Table::kHiddenColumns + 1}) {
        SCOPED_TRACE(n);
        // Built from the rows themselves, so the index is checked against the data and not against
        // another index.
        std::map<std::string, std::set<int32_t>> expected;
        qv::Ref<qv::XQEnumerator> e = qv::XQEnumerator::startEnumerationFor(back->getElementList());
        while (qv::staticRecord* r = e->nextObject()) {
            char key[11];
            qv::indexKeyOf(back->getType(n), r->getField(n), key);
            expected[key].insert(r->keyNumber());
        }
        // Rows 1 to 40 give 40 keys in num and 4 in qty, with 10 rows for each of those. Rows 6 to
        // 40 are known to the index through the log alone.
        ASSERT_EQ(expected.size(), n == qv::Table::kHiddenColumns ? 40u : 4u);
        qv::FieldIndex* index = back->getFieldObject(n)->fieldIndex();
        ASSERT_NE(index, nullptr);
        for (const auto& [key, records] : expected) {
            qv::XQList found;
            index->findString(key.c_str(), &found);
            // Sets are compared because the order in which the index returns the rows does not
            // matter here.
            std::set<int32_t> got;
            for (int32_t i = 0; i < found.count(); ++i) got.insert(found.locationAt(i));
            EXPECT_EQ(got, records) << key;
        }
    }

    // The first change after a save moves the operation file ahead, so a
    // crash before the next save recovers, whatever the log was left with.
    t = static_cast<qv::staticTable*>(back);
    // Makes the current number count as the last saved one, so the tick that follows is the first
    // change after the save and puts the operation file one ahead of the inventory.
    qv::ServerObject::setLastOperation(qv::ServerObject::operationNumber());
    qv::ServerObject::tickOperation();
    insertRows(41, 45);
    clearTables();
    EXPECT_FALSE(DatabaseFiles::loadFromInventory());
    // The log and the holding are static state too, and are put back for the tests that follow.
    qv::IndexControl::closeLog();
    qv::IndexControl::holdLinesUntilSave(false);
}

} // namespace
