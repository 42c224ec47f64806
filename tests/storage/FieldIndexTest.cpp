/*
 * Checks column indexes from the inside out: the short key made from a stored value, the in-memory
 * maps from keys to record keys, and the index files and change log that let an index be loaded
 * instead of rebuilt. The file tests build one small table, save an index, and then load a second
 * index object from disk to compare with it. Log tests open the log, insert rows so that lines are
 * appended, and close it before reading it back. The log, the saved flag and the table list are
 * shared by the process, so tests set them up and drop their tables again.
 */
#include "StoredTableFixture.h"
#include "core/Files.h"
#include "storage/IndexControl.h"
#include "storage/IndexKey.h"
#include "storage/StoredValue.h"
#include "storage/UniqueIndexControl.h"
#include "storage/XQList.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

using namespace qv;
using namespace qvtest;

namespace {

// A key has at most ten characters and its end byte, hence the buffer of 11. The bytes go in as a
// column would store them, not as the text a user typed.
std::string keyOf(char type, const std::string& stored) {
    char key[11];
    indexKeyOf(type, reinterpret_cast<const unsigned char*>(stored.data()), key);
    return key;
}
std::string fromText(char type, const char* text) {
    std::string out;
    storedValueFromText(type, text, out);
    return out;
}
// Builds the stored form directly, eight bytes little-endian, so that exact values such as 2 to
// the power -149 need no text form.
std::string fromDouble(double v) {
    unsigned char b[8];
    putLEDouble(b, v);
    return std::string(reinterpret_cast<char*>(b), 8);
}

// A null list is how a lookup says that nothing was found, and it becomes an empty set. A set
// hides order and duplicates, so where duplicates matter the tests look at count() instead.
std::set<int32_t> keysOf(XQList* list) {
    std::set<int32_t> out;
    if (!list) return out;
    for (int32_t i = 0; i < list->count(); ++i) out.insert(list->locationAt(i));
    return out;
}

} // namespace

// Integers become the hex digits of their low 32 bits: 4294967301 is 2^32 + 5 and gives "5". An
// 'F' value is first multiplied by 1000, so 1.5 gives 1500, which is 5DC, and values beyond 32
// bits give 80000000. Text is cut at ten characters, so "@1998-08-06" shares its key with the
// other days from 1 to 9 of that month. NULL is a lone newline in each type.
TEST(IndexKey, EveryColumnType) {
    struct Case {
        char type;
        std::string stored;
        const char* key;
    } cases[] = {
        {'C', fromText('C', "Smithson-Jones"), "Smithson-J"},
        {'C', fromText('C', "ab"), "ab"},
        {'C', fromText('C', "\n"), "\n"},
        {'D', fromText('D', "@1998-08-06"), "@1998-08-0"},
        {'T', fromText('T', "#12:30"), "#12:30"},
        {'I', fromText('I', "255"), "FF"},
        {'L', fromText('L', "-1"), "FFFFFFFF"},
        {'I', fromText('I', "\n"), "\n"},
        {'Q', fromText('Q', "4294967301"), "5"},
        {'M', fromText('M', "\n"), "\n"},
        {'F', fromDouble(1.5), "5DC"},
        {'F', fromDouble(0.0004), "0"},
        {'F', fromDouble(-1.0), "FFFFFC18"},
        {'F', fromDouble(1e12), "80000000"},
        {'F', fromDouble(std::ldexp(1.0, -149)), "\n"},
        {'!', fromDouble(1.9), "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(keyOf(c.type, c.stored), c.key) << c.type << " " << c.key;
    char key[11];
    // A null pointer for the stored value gives the same key as a stored NULL.
    indexKeyOf('I', nullptr, key);
    EXPECT_STREQ(key, "\n");
}

// Number keys go by their first two hex digits: "1A" is 26, and a lone "5" counts as 50 hex, which
// is 80. Lower-case letters are not digits here and give 0. Text keys go by the sum of their
// bytes, so "ab" is 97 + 98 = 195. A null key has bin 0.
TEST(UniqueIndexBins, ByHexDigitsOrByByteSum) {
    EXPECT_EQ(valueBin("1A", false), 26);
    EXPECT_EQ(valueBin("5", false), 80);
    EXPECT_EQ(valueBin("0", false), 0);
    EXPECT_EQ(valueBin("ab", false), 0);
    EXPECT_EQ(valueBin("ab", true), 195);
    EXPECT_EQ(valueBin("\xB6\xB6", true), 0);
    EXPECT_EQ(valueBin(nullptr, true), 0);
    EXPECT_EQ(mapCharacterToBin('F'), 15);
    EXPECT_EQ(mapCharacterToBin('f'), 0);
}

TEST(IndexDataEntries, SingleAndListEntries) {
    IndexData d;
    d.addRecordLocation(4, "k");
    d.addRecordLocation(9, "K");  // the same key, case-blind
    EXPECT_EQ(d.count(), 1);
    // The second record key turns the single entry into a list under the one key, so the number of
    // keys stays 1 while the entry grows to 2.
    EXPECT_EQ(d.entryCount(0), 2);
    EXPECT_TRUE(d.removeRecordLocation(4, "k"));
    EXPECT_EQ(d.entryCount(0), 1);
    EXPECT_EQ(d.entryAt(0, 0), 9);
    // A single entry holding another record key: YES, nothing changes.
    EXPECT_TRUE(d.removeRecordLocation(3, "k"));
    EXPECT_EQ(d.entryAt(0, 0), 9);
    EXPECT_TRUE(d.removeRecordLocation(9, "k"));
    // Removing the last record key takes the key itself away, which is why the next removal finds
    // nothing and answers false.
    EXPECT_EQ(d.count(), 0);
    EXPECT_FALSE(d.removeRecordLocation(9, "k"));
}

TEST(IndexDataLookups, ExactPrefixAndOrLookups) {
    IndexData d;
    d.addRecordLocation(1, "ab");
    d.addRecordLocation(2, "abc");
    d.addRecordLocation(3, "ABx");
    d.addRecordLocation(4, "ba");
    d.addRecordLocation(5, "Smithson-J");
    XQList l;
    EXPECT_EQ(keysOf(d.fillList(&l, "ab%")), (std::set<int32_t>{1, 2, 3}));
    l.empty();
    // The lookup uses just the part before the first wildcard, here "a", so "ab" and "ABx" come
    // back although they do not match "a_c". The result is a set of candidates, wider than the
    // pattern.
    EXPECT_EQ(keysOf(d.fillList(&l, "a_c")), (std::set<int32_t>{1, 2, 3}));
    l.empty();
    EXPECT_EQ(keysOf(d.fillList(&l, "smithson-j")), (std::set<int32_t>{5}));
    l.empty();
    EXPECT_EQ(d.fillList(&l, "zz"), nullptr);
    EXPECT_EQ(l.count(), 0);
    l.addLocation(1);
    // The list already holds 1, and the lookup would add 1, 2 and 3. The count of 3 shows that the
    // key already present was not added twice.
    EXPECT_EQ(d.fillListIfAbsent(&l, "a_c"), &l);
    EXPECT_EQ(l.count(), 3);
    // A wildcard lookup into a list that holds keys answers the list.
    EXPECT_EQ(d.fillList(&l, "q%"), &l);
}

TEST(UniqueIndexDataTest, CaseSensitiveKeysRefusedDuplicatesAndLookups) {
    UniqueIndexData d;
    d.setCharacterType(true);
    EXPECT_TRUE(d.addRecordLocation(1, "Smith"));
    EXPECT_TRUE(d.addRecordLocation(2, "SMITH"));
    // A refused duplicate leaves the first entry as it was, so "Smith" still leads to record 1.
    // The answer -1 stands for no such key, which is why -1 cannot serve as a record key.
    EXPECT_FALSE(d.addRecordLocation(3, "Smith"));
    EXPECT_EQ(d.valueForUniqueKey("Smith"), 1);
    EXPECT_EQ(d.valueForUniqueKey("absent"), -1);
    EXPECT_EQ(d.valueForUniqueKey(nullptr), -1);
    // The record key must match the entry here, and a wrong one answers false. The index with
    // duplicates above answers true in the same situation.
    EXPECT_FALSE(d.removeRecordLocation(9, "SMITH"));
    EXPECT_EQ(d.valueForUniqueKey("SMITH"), 2);
    d.addRecordLocation(4, "ab");
    d.addRecordLocation(5, "abc");
    d.addRecordLocation(6, "aB");
    d.addRecordLocation(7, "ABz");
    d.addRecordLocation(8, "ba");
    XQList l;
    // A wildcard lookup ignores case even in this index, so aB and ABz are found; the exact lookup
    // below keeps to the case and finds just "ab".
    EXPECT_EQ(keysOf(d.fillList(&l, "ab%")), (std::set<int32_t>{4, 5, 6, 7}));
    l.empty();
    EXPECT_EQ(keysOf(d.fillList(&l, "ab")), (std::set<int32_t>{4}));
}

TEST(UniqueIndex, GeneratedKeysByColumnType) {
    Ref<staticTable> t = makeTable("gen", {{"i", 'I', 4, 1}, {"q", 'Q', 8, 1}, {"c", 'C', 20, 1}});
    char key[11];
    // The columns declared in makeTable start at number 6, so i, q and c are 6, 7 and 8. For the
    // number 255 both number columns build the hex key FF, while the text column keeps the decimal
    // digits, in line with how their stored values are indexed.
    for (int32_t c : {6, 7}) {
        dynamic_cast<UniqueFieldIndex*>(t->fieldIndex(c))->generatedKeyStringFor(255, key);
        EXPECT_STREQ(key, "FF");
    }
    dynamic_cast<UniqueFieldIndex*>(t->fieldIndex(8))->generatedKeyStringFor(255, key);
    EXPECT_STREQ(key, "255");
    dropFromTableList(t.get());
}

class IndexFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Both switches are process-wide. With forceRebuild left on by something earlier, a reload
        // could rebuild from the table and the tests of loading would prove nothing.
        ServerObject::setNormalOperation(false);
        IndexControl::forceRebuild(false);
        t = makeTable("orders", {{"price", 'F', 8, 2}, {"name", 'C', 30, 1}});
        // The rows get record keys 0 to 3: prices 1.5 and 1.5 share key 5DC, 2 gives 7D0, and the
        // last is NULL. Names n0 to n3 are distinct because that column's index is unique.
        for (const char* p : {"1.5", "1.5", "2", "\n"}) {
            names.push_back(std::string("n") + std::to_string(names.size()));
            insertRow(*t, {p, names.back().c_str()});
        }
    }
    void TearDown() override { dropFromTableList(t.get()); }
    IndexControl* price() { return dynamic_cast<IndexControl*>(t->fieldIndex(6)); }
    UniqueIndexControl* name() { return dynamic_cast<UniqueIndexControl*>(t->fieldIndex(7)); }
    std::string path(const char* column) { return indexDir() + "/orders." + column + ".index"; }
    // A fresh index object of the column, made the way the start-up makes it.
    Ref<FieldIndex> reload(int32_t column) {
        FieldDescriptor* f = t->getFieldObject(column);
        Ref<FieldIndex> index = FieldIndex::make(f->indexType() == 1);
        // Field and type are set before createIndex, which loads the column's file or falls back
        // to building from the table. The table's own index object is not replaced, so both can be
        // compared.
        index->setFieldObject(f);
        index->setFieldType(f->fieldType());
        index->createIndex();
        return index;
    }
    // An index is one of two classes, each with its own wasLoaded, so the class has to be found
    // out first. False means that the file was missing or refused.
    bool loaded(FieldIndex* i) {
        if (auto* u = dynamic_cast<UniqueIndexControl*>(i)) return u->wasLoaded();
        return dynamic_cast<IndexControl*>(i)->wasLoaded();
    }
    Ref<staticTable> t;
    std::vector<std::string> names;
    // Replays onto index every line of the log that names its column.
    static void replayLog(FieldIndex* index, const std::string& logPath, const std::string& prefix) {
        FILE* f = std::fopen(logPath.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string line;
        while (IndexControl::readLogLine(f, line)) {
            // Searching backwards from position 0 can match just at the start of the line, so this
            // tests for the prefix without scanning the rest.
            if (line.rfind(prefix, 0) != 0) continue;
            std::string rest = line.substr(prefix.size());
            // The prefix "column:table:" is cut off first, because the command parser expects to
            // start at INSERT. It gets a writable copy since it takes a mutable buffer.
            EXPECT_NE(index->loadCommandFromLog(rest.data()), nullptr) << line;
        }
        std::fclose(f);
    }
};

TEST_F(IndexFiles, StoreWritesTheFormatAndLoadsBack) {
    ASSERT_TRUE(price()->storeIndex());
    // Keys in collation order (letters before digits), the NULL key as 0xB6.
    std::string text = readFile(path("price"));
    // Rows 0 and 1 share a key, so its record keys stand between "=>" and ".". A key with one
    // record has the record key directly on the next line, as NULL does with 3. The first line, 3,
    // counts the keys and not the rows.
    EXPECT_NE(text.find("5DC\n=>\n0\n1\n.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\xB6\n3\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 2), "3\n");
    EXPECT_EQ(text.substr(text.size() - 4), "end\n");
    Ref<FieldIndex> again = reload(6);
    EXPECT_TRUE(loaded(again.get()));
    XQList l;
    EXPECT_EQ(keysOf(again->findString("5DC", &l)), (std::set<int32_t>{0, 1}));
    l.empty();
    EXPECT_EQ(keysOf(again->findString("\n", &l)), (std::set<int32_t>{3}));

    ASSERT_TRUE(name()->storeIndex());
    Ref<FieldIndex> unique = reload(7);
    EXPECT_TRUE(loaded(unique.get()));
    EXPECT_EQ(dynamic_cast<UniqueFieldIndex*>(unique.get())->valueForUniqueKey("n2"), 2);
}

// Each text breaks one rule of the format, and the whole file is then given up for a rebuild from
// the table. In the last case "n1" and "1n" have the same byte sum, 159, so they share a bin,
// which is where order counts for a unique index.
TEST_F(IndexFiles, CorruptFilesAreNotUsed) {
    struct Case {
        const char* what;
        const char* text;
        bool unique;
    } cases[] = {
        {"list without its end line", "1\n5DC\n=>\n0\n1\nend\n", false},
        {"no end", "1\n5DC\n0\n", false},
        {"record key -1", "1\n5DC\n-1\nend\n", false},
        {"fewer keys than announced", "2\n5DC\n0\nend\n", false},
        {"a count no file could hold", "2147483647\n5DC\n0\nend\n", false},
        {"unique count no file could hold", "2147483647\nn0\n0\nend\n", true},
        {"keys out of order", "2\n7D0\n2\n5DC\n0\nend\n", false},
        {"unique list marker", "1\nn0\n=>\nend\n", true},
        {"unique without end", "1\nn0\n0\n", true},
        {"unique keys out of order in a bin", "2\nn1\n1\n1n\n0\nend\n", true},
    };
    for (const Case& c : cases) {
        writeFile(path(c.unique ? "name" : "price"), c.text);
        Ref<FieldIndex> index = reload(c.unique ? 7 : 6);
        EXPECT_FALSE(loaded(index.get())) << c.what;
    }
    // The text key "end" is a key like any other.
    writeFile(path("name"), "2\nend\n0\nn1\n1\nend\n");
    // The announced count of 2 tells the reader how many keys follow, so the first "end" is read
    // as a key and the one after them closes the file. The table has no row of that name: the form
    // of the file is checked, not its agreement with the rows.
    Ref<FieldIndex> index = reload(7);
    EXPECT_TRUE(loaded(index.get()));
    EXPECT_EQ(dynamic_cast<UniqueFieldIndex*>(index.get())->valueForUniqueKey("n1"), 1);
    EXPECT_NE(messageLog().find("index rebuilt for price"), std::string::npos);
}

TEST_F(IndexFiles, LogLinesReplayOntoALoadedIndex) {
    std::string logPath = indexDir() + "/indexlog";
    IndexControl::initLogFile(logPath.c_str());
    ASSERT_TRUE(IndexControl::isLogInitialized());
    ASSERT_TRUE(price()->storeIndex());
    // The flag is set by hand so that the insert can be seen to clear it; otherwise the check
    // below might pass with a flag that was false all along.
    IndexControl::setIndexesSavedSinceModify(true);
    int32_t key = insertRow(*t, {"1.5", "n9"});
    EXPECT_FALSE(IndexControl::indexesSavedSinceModify());
    std::string log = readFile(logPath);
    EXPECT_NE(log.find("price:orders:INSERT:5DC:" + std::to_string(key) + "\n"), std::string::npos) << log;
    IndexControl::closeLog();

    // The file was saved before the insert, so the reloaded index knows rows 0 and 1 under 5DC.
    // The new row can reach it just through the log line, which is what the final set proves.
    Ref<FieldIndex> again = reload(6);
    ASSERT_TRUE(loaded(again.get()));
    replayLog(again.get(), logPath, "price:orders:");
    XQList l;
    EXPECT_EQ(keysOf(again->findString("5DC", &l)), (std::set<int32_t>{0, 1, key}));
    // A line without separators and an unknown command both answer null. Arrays are used because
    // the parser takes a writable buffer, which a string literal is not.
    char bad[] = "INSERT-no-separators";
    EXPECT_EQ(again->loadCommandFromLog(bad), nullptr);
    char other[] = "MOVE:5DC:1";
    EXPECT_EQ(again->loadCommandFromLog(other), nullptr);
}

TEST(IndexLogLines, TheRecordKeyFollowsTheLastSeparatorAndLongLinesReadWhole) {
    // The command ends at the first colon and the record key begins after the last, so the colon
    // inside the time #12:30 stays in the key. With a single colon there is no room for a key, and
    // the line is refused.
    char line[] = "INSERT:#12:30:17";
    char* command;
    char* key;
    int32_t r = 0;
    ASSERT_TRUE(IndexControl::splitLogLine(line, &command, &key, &r));
    EXPECT_STREQ(command, "INSERT");
    EXPECT_STREQ(key, "#12:30");
    EXPECT_EQ(r, 17);
    char noKey[] = "INSERT:17";
    EXPECT_FALSE(IndexControl::splitLogLine(noKey, &command, &key, &r));

    TempDir dir;
    std::string path = dir.path() + "/log";
    // The line is long enough to outgrow a small fixed read buffer. It must come back whole and
    // without its newline, and the following line must start at its own first character.
    std::string longLine(5000, 'x');
    writeFile(path, longLine + "\nshort\n");
    FILE* f = std::fopen(path.c_str(), "r");
    std::string got;
    ASSERT_TRUE(IndexControl::readLogLine(f, got));
    EXPECT_EQ(got, longLine);
    ASSERT_TRUE(IndexControl::readLogLine(f, got));
    EXPECT_EQ(got, "short");
    EXPECT_FALSE(IndexControl::readLogLine(f, got));
    std::fclose(f);
}

TEST_F(IndexFiles, AKeyWithALineBreakIsNeverWrittenAndItsIndexIsRebuilt) {
    std::string logPath = indexDir() + "/indexlog";
    IndexControl::initLogFile(logPath.c_str());
    ASSERT_TRUE(price()->storeIndex());
    ASSERT_TRUE(std::filesystem::exists(path("price")));
    // The NULL key goes on its log line as the NULL byte and replays as NULL.
    int32_t nullRow = insertRow(*t, {"\n", "n7"});
    IndexControl::closeLog();
    std::string log = readFile(logPath);
    EXPECT_EQ(log.find("price:orders:INSERT:\n"), std::string::npos);
    EXPECT_NE(log.find("price:orders:INSERT:\xb6:" + std::to_string(nullRow) + "\n"), std::string::npos) << log;
    // Logging a NULL key leaves the saved file in place, unlike the text key further down, which
    // costs the index its file.
    ASSERT_TRUE(std::filesystem::exists(path("price")));
    Ref<FieldIndex> again = reload(6);
    ASSERT_TRUE(loaded(again.get()));
    size_t nullsBefore = 0;
    {
        XQList before;
        // The NULL rows are counted before the replay, so the test asks for exactly one more. The
        // file was saved before the insert and does not yet hold the new row.
        nullsBefore = keysOf(again->findString("\n", &before)).size();
    }
    replayLog(again.get(), logPath, "price:orders:");
    XQList l;
    std::set<int32_t> nulls = keysOf(again->findString("\n", &l));
    EXPECT_EQ(nulls.size(), nullsBefore + 1);
    EXPECT_TRUE(nulls.count(nullRow));

    // A text key of the NULL byte alone would replay as NULL: never written.
    IndexControl::initLogFile(logPath.c_str());
    ASSERT_TRUE(name()->storeIndex());
    ASSERT_TRUE(std::filesystem::exists(path("name")));
    // The insert happens while the log is open and a saved file exists. As the change cannot be
    // written as a line, the saved file would be out of date, so it is removed and the next load
    // has to rebuild.
    insertRow(*t, {"4", "\xb6"});
    IndexControl::closeLog();
    EXPECT_FALSE(std::filesystem::exists(path("name")));

    // A text key with a line break: no file at all.
    insertRow(*t, {"3", "a\nb"});
    // storeIndex answers true although no file results: leaving none is the intended outcome for
    // keys that the line format cannot carry. By now the index holds both such keys, the lone 0xB6
    // byte and the text with a line break.
    ASSERT_TRUE(name()->storeIndex());
    EXPECT_FALSE(std::filesystem::exists(path("name")));
}

TEST(IndexLogOpen, ALogThatCannotBeOpenedEndsTheProcessWithAFailure) {
    // The call runs in a child process, since it ends the process with code 1 instead of returning
    // an error to its caller.
    EXPECT_EXIT(IndexControl::initLogFile("/nonexistent-dir/indexlog"), ::testing::ExitedWithCode(1),
                "");
}
