/*
 * Checks how a table's columns are built from descriptions, written to and read back from
 * inventory lines, and supplied with row ids. Small helpers make the descriptions and pass them
 * through temporary files, while the row-id tests plug in a fake unique index and a fake
 * replication peer. A new id comes from the column's local seed, moves past values the index
 * holds, and may be replaced by a connected peer's answer. The index maker and the replicator are
 * shared by the whole process, so a test that sets them has to clear them again.
 */
#include "core/Numbers.h"
#include "core/ReplicationChannel.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/Table.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

Ref<FieldDescriptor> column(const char* name, char type, int32_t length = 0, const char* defaultValue = nullptr) {
    Ref<FieldDescriptor> c = make<FieldDescriptor>();
    c->setFieldName(name);
    c->setFieldType(type);
    c->setLength(length);
    c->setDefaultValue(defaultValue);
    return c;
}

// A list of column descriptions that owns them.
struct Columns {
    QVList list;
    ~Columns() { list.freeObjects(); }
    Columns& add(Ref<FieldDescriptor> c) {
        // detach gives up the Ref's hold without releasing the object, so the list's freeObjects
        // in the destructor is what ends it.
        list.addObject(c.detach());
        return *this;
    }
};

std::vector<std::string> namesOf(const Table& t) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < t.numFields(); ++i) names.push_back(t.getFldName(i));
    return names;
}

// Answers the inventory text of one column. The size is taken with ftell right after the write,
// while the position is still at the end; rewinding first would give 0.
std::string linesOf(const FieldDescriptor& c) {
    FILE* f = std::tmpfile();
    EXPECT_TRUE(c.saveInventoryToFile(f));
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
}

// The reverse of linesOf; the result is null when the lines do not make up a whole column.
Ref<FieldDescriptor> readBack(const std::string& lines, Table* table) {
    FILE* f = std::tmpfile();
    std::fputs(lines.c_str(), f);
    std::rewind(f);
    Ref<FieldDescriptor> c = FieldDescriptor::createFromInventory(f, table);
    std::fclose(f);
    return c;
}

// Of the seven columns given, three survive behind the six hidden ones. "id", "wgroup" and
// "_version" are names of hidden columns, and the second "Name" is a duplicate, so the first keeps
// its type C. "name" differs in case and counts as a column of its own. The skipped ones do not
// make the call fail.
TEST(TableSchema, HiddenColumnsComeFirstAndTheirNamesAreRefused) {
    Columns cols;
    cols.add(column("Name", 'C', 30))
        .add(column("id", 'I'))
        .add(column("wgroup", 'L'))
        .add(column("_version", 'L'))
        .add(column("Name", 'I'))
        .add(column("name", 'F'))
        .add(column("price", 'M'));
    Table t;
    t.setTableName("a-table-name-longer-than-forty-nine-characters-to-be-cut");
    EXPECT_EQ(std::string(t.getTableName()).size(), 49u);
    ASSERT_TRUE(t.createTableFromList(cols.list));
    EXPECT_EQ(namesOf(t), (std::vector<std::string>{"_rowid", "_lock", "_owner", "_created", "_timestamp",
                                                     "_version", "Name", "name", "price"}));
    EXPECT_STREQ(t.fieldTypes(), "QCC!LLCFM");
    EXPECT_EQ(t.getType(6), 'C');
    EXPECT_EQ(t.getFieldObject(6)->length(), 30);
    EXPECT_EQ(t.getFieldObject(8)->length(), 256);  // 0 is taken as 256
    EXPECT_EQ(t.getFieldObject(2)->length(), 30);
    EXPECT_EQ(t.getFieldObject(6)->fieldLocation(), 6);
    EXPECT_EQ(t.getFieldObject(6)->tableObject(), &t);
    EXPECT_EQ(t.getFieldObject(9), nullptr);
    EXPECT_EQ(t.getFldName(9), nullptr);
    EXPECT_EQ(t.getFieldObjectNamed("name"), t.getFieldObject(7));
    EXPECT_EQ(t.getFieldObjectNamed("NAME"), nullptr);

    // Several spellings lead to one hidden column, and the answer is its position, or -1 for an
    // ordinary name. The match heeds case: "id" is column 0, "ID" is free to use.
    struct Case {
        const char* name;
        int32_t hidden;
    } cases[] = {{"_rowid", 0}, {"rowid", 0}, {"id", 0}, {"wlock", 1}, {"_owner", 2}, {"wcreated", 3},
                 {"wgroup", 4}, {"_updated", 5}, {"wupdated", 5}, {"ID", -1}, {"version", -1}};
    for (const Case& c : cases) EXPECT_EQ(Table::isRequiredField(c.name), c.hidden) << c.name;
    // Positions outside 0 to 5 get harmless answers: an empty name, type C and length 0.
    EXPECT_STREQ(Table::getRequiredField(6), "");
    EXPECT_EQ(Table::getRequiredType(-1), 'C');
    EXPECT_EQ(Table::getRequiredLength(7), 0);
    EXPECT_EQ(Table::getRequiredLength(2), 30);

    // The row id column answers its rules whatever its fields hold.
    FieldDescriptor* rowid = t.getFieldObject(0);
    EXPECT_EQ(rowid->notNull(), 1);
    EXPECT_EQ(rowid->indexType(), 1);
    EXPECT_EQ(rowid->generateValues(), 1);
    EXPECT_EQ(t.getFieldObject(1)->indexType(), 0);
}

TEST(TableSchema, TheTypeStringLimitsATableTo199Columns) {
    Columns cols;
    // Six hidden columns and 194 given ones make 200, one too many. The call reports failure but
    // keeps the first 199, so position 198 holds c192 (6 + 192) and c193 is left out.
    for (int i = 0; i < 194; ++i) cols.add(column(("c" + std::to_string(i)).c_str(), 'I'));
    Table t;
    EXPECT_FALSE(t.createTableFromList(cols.list));
    EXPECT_EQ(t.numFields(), 199);
    EXPECT_EQ(std::string(t.fieldTypes()).size(), 199u);
    EXPECT_STREQ(t.getFldName(198), "c192");
    Columns fits;
    // 193 columns and the six hidden ones reach the limit of 199 exactly.
    for (int i = 0; i < 193; ++i) fits.add(column(("c" + std::to_string(i)).c_str(), 'I'));
    EXPECT_TRUE(t.createTableFromList(fits.list));
    EXPECT_EQ(t.numFields(), 199);
}

// An empty string is a real default and differs from having none. One blank means none, two blanks
// are kept as text, and a leading newline means none whatever follows it.
TEST(FieldDescriptorDefaults, BlankAndNullMarkerMeanNoDefault) {
    struct Case {
        const char* given;
        const char* expect;  // nullptr: no default
    } cases[] = {{nullptr, nullptr}, {"\n", nullptr}, {"\nrest", nullptr}, {" ", nullptr},
                 {"", ""},           {"  ", "  "},    {"abc", "abc"}};
    for (const Case& c : cases) {
        FieldDescriptor f;
        // Setting a value first shows that the "no default" inputs clear an existing default and
        // do not merely leave a new object empty.
        f.setDefaultValue("old");
        f.setDefaultValue(c.given);
        if (c.expect) {
            ASSERT_NE(f.defaultValue(), nullptr) << (c.given ? c.given : "(nil)");
            EXPECT_STREQ(f.defaultValue(), c.expect);
        } else {
            EXPECT_EQ(f.defaultValue(), nullptr) << (c.given ? c.given : "(nil)");
        }
    }
    // What cannot stand on one inventory line is refused, never cut.
    FieldDescriptor f;
    EXPECT_TRUE(f.setDefaultValue(std::string(254, 'x').c_str()));
    EXPECT_FALSE(f.setDefaultValue(std::string(255, 'y').c_str()));
    EXPECT_FALSE(f.setDefaultValue("two\nlines"));
    // The two refused calls have left the earlier 254-character default in place.
    EXPECT_EQ(std::string(f.defaultValue()), std::string(254, 'x'));
}

TEST(ColumnLines, NineLinesPerColumnAndTheyReadBack) {
    Ref<FieldDescriptor> name = column("name", 'C', 30);
    name->setNotNull(1);
    name->setFieldLocation(6);
    // The type is written as its character code, 67 for C. The third line is the position, the
    // fifth the not-null flag, the seventh the length and the last the default, with a mark
    // standing for none.
    EXPECT_EQ(linesOf(*name), "name\n67\n6\n0\n1\n0\n30\n0\n<<NULL>>\n");

    // The row id column writes its fields as they are, not its rules.
    Columns none;
    Table t;
    t.createTableFromList(none.list);
    t.createIndexes();
    // The fifth line is 0 although notNull() answers 1 for this column: the rule is applied when
    // asked and not saved.
    EXPECT_EQ(linesOf(*t.getFieldObject(0)), "_rowid\n81\n0\n1\n0\n0\n8\n0\n<<NULL>>\n");
    EXPECT_EQ(linesOf(*t.getFieldObject(3)), "_created\n33\n3\n0\n0\n0\n8\n0\n<<NULL>>\n");

    // The seeds include one beyond 32 bits and a negative one, which a narrower or unsigned
    // reading would change. The empty default has to come back as an empty string, not as none.
    struct Case {
        const char* name;
        char type;
        int64_t seed;
        const char* defaultValue;
    } cases[] = {{"price", 'M', 0, "12.50"},
                 {"big", 'Q', 9000000000000LL, nullptr},
                 {"neg", 'I', -42, ""},
                 {"stamp", '!', 7, "2001-01-01"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<FieldDescriptor> f = column(c.name, c.type, 8, c.defaultValue);
        f->setRowSeed(c.seed);
        f->setIndexType(2);
        f->setGenerateValues(1);
        f->setFieldLocation(9);
        Ref<FieldDescriptor> back = readBack(linesOf(*f), &t);
        ASSERT_TRUE(back);
        EXPECT_STREQ(back->fieldName(), c.name);
        EXPECT_EQ(back->fieldType(), c.type);
        EXPECT_EQ(back->fieldLocation(), 9);
        EXPECT_EQ(back->indexType(), 2);
        EXPECT_EQ(back->generateValues(), 1);
        EXPECT_EQ(back->length(), 8);
        EXPECT_EQ(back->currentRowSeed(), c.seed);
        EXPECT_EQ(back->tableObject(), &t);
        if (c.defaultValue) {
            ASSERT_NE(back->defaultValue(), nullptr);
            EXPECT_STREQ(back->defaultValue(), c.defaultValue);
        } else {
            EXPECT_EQ(back->defaultValue(), nullptr);
        }
    }
    // A default whose text is the no-default mark reads back as none.
    Ref<FieldDescriptor> marked = column("m", 'C', 5, "<<NULL>>");
    ASSERT_NE(marked->defaultValue(), nullptr);
    Ref<FieldDescriptor> back = readBack(linesOf(*marked), &t);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->defaultValue(), nullptr);
    // A block cut short is not a column.
    EXPECT_FALSE(readBack("name\n67\n6\n0\n1\n", &t));
}

// Stands in for a unique index: which row-id keys it holds.
class TakenIds : public UniqueFieldIndex {
public:
    std::set<std::string> taken;
    int built = 0;
    // Keys are the low 32 bits in upper-case hex, so 1000 becomes "3E8". Values that are
    // 4294967296 apart share a key: 1 and 4294967297 both give "1".
    static std::string keyOf(int64_t value) {
        char key[kKeySize];
        std::snprintf(key, sizeof key, "%X", static_cast<unsigned>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
        return key;
    }
    void take(int64_t value) { taken.insert(keyOf(value)); }
    void setFieldObject(FieldDescriptor*) override {}
    void setFieldType(char) override {}
    void createIndex() override { ++built; }
    void dropIndex() override {}
    void generatedKeyStringFor(int64_t value, char key[kKeySize]) override {
        std::snprintf(key, kKeySize, "%s", keyOf(value).c_str());
    }
    // 1 stands for a key that is taken; -1 means not found, which is also the answer for a null
    // key.
    int32_t valueForUniqueKey(const char* key) override { return key && taken.count(key) ? 1 : -1; }
};

// Lets the fixture reach the index that the table made through the maker. It holds no reference,
// so it is valid only as long as the table keeps the index.
TakenIds* lastMade = nullptr;
Ref<FieldIndex> makeTakenIds(bool unique) {
    if (!unique) return nullptr;
    Ref<TakenIds> index = make<TakenIds>();
    lastMade = index.get();
    return index;
}

// Answers every proposal with the same row id.
class StubbornPeer : public ReplicationChannel::Connection {
public:
    explicit StubbornPeer(std::string answer) : answer_(std::move(answer)) {}
    int asked = 0;
    std::string lastProposal;
    bool connected = true;
    bool isConnected() override { return connected; }
    // Counts and records each proposal. With an empty answer the reply still arrives but has no
    // "keyValue", which stands for a peer that has nothing to say about the id.
    std::optional<Dictionary> sendDictionary(const Dictionary& request) override {
        ++asked;
        lastProposal = request.textOr("keyValue");
        EXPECT_EQ(request.textOr("action"), "generateKey");
        Dictionary reply;
        if (!answer_.empty()) reply["keyValue"] = Value(answer_);
        return reply;
    }

private:
    std::string answer_;
};

// Gives each test a table whose row-id index is a TakenIds, with the plain column "code" at
// position 6 behind the hidden ones.
class RowIds : public ::testing::Test {
protected:
    void SetUp() override {
        // The maker has to be in place before createIndexes, which calls it for the row-id column.
        FieldIndex::setMaker(&makeTakenIds);
        Columns cols;
        cols.add(column("code", 'I'));
        table.createTableFromList(cols.list);
        table.createIndexes();
        ASSERT_TRUE(lastMade);
        ids = lastMade;
        EXPECT_EQ(ids->built, 1);
    }
    void TearDown() override {
        // Left set, the peer would go on answering key requests in later tests, including those
        // that expect no connection.
        ReplicationChannel::replicator()->setReplicationConnection(nullptr);
        FieldIndex::setMaker(nullptr);
    }
    Table table;
    TakenIds* ids = nullptr;
};

// The seed gives 1, then 2 and 3 are found in the index and passed over, so the next id is 4. Ids
// handed out are not entered in the index here; the seed alone keeps them from repeating. A column
// number out of range gives 0.
TEST_F(RowIds, RiseByOneAndSkipValuesTheIndexHolds) {
    EXPECT_EQ(table.uniqueRowIDForColumn(0), 1);
    ids->take(2);
    ids->take(3);
    EXPECT_EQ(table.uniqueRowIDForColumn(0), 4);
    EXPECT_TRUE(table.isRowidUsed(3, nullptr));
    EXPECT_FALSE(table.isRowidUsed(5, nullptr));
    EXPECT_EQ(table.uniqueRowIDForColumn(99), 0);
    // A column without a unique index takes no test.
    EXPECT_EQ(table.uniqueRowIDForColumn(6), 1);
    EXPECT_EQ(table.uniqueRowIDForColumn(6), 2);
    // Indexing: only index types other than 0, once.
    EXPECT_EQ(table.getHashTable(), ids);
    EXPECT_EQ(table.fieldIndex(6), nullptr);
    table.getFieldObject(0)->createIndex();
    EXPECT_EQ(ids->built, 1);
}

TEST_F(RowIds, APeersAnswerReplacesTheRowId) {
    Ref<StubbornPeer> peer = make<StubbornPeer>("1000");
    ReplicationChannel::replicator()->setReplicationConnection(peer);
    EXPECT_EQ(table.uniqueRowIDForColumn(0), 1000);
    EXPECT_EQ(peer->lastProposal, "1");
    Ref<StubbornPeer> silent = make<StubbornPeer>("");
    ReplicationChannel::replicator()->setReplicationConnection(silent);
    // The local seed went from 1 to 2 and did not jump to the peer's 1000. A reply without a key
    // leaves the local id standing.
    EXPECT_EQ(table.uniqueRowIDForColumn(0), 2);
}

// Each answer of 1000 is taken, so the table tries its next seed, until the limit ends what would
// otherwise be an endless exchange. The seeds 1 up to the limit have been offered by then, and the
// one after them is used without asking.
TEST_F(RowIds, APeerThatKeepsAnsweringATakenIdIsAskedOnlySoOften) {
    ids->take(1000);
    Ref<StubbornPeer> peer = make<StubbornPeer>("1000");
    ReplicationChannel::replicator()->setReplicationConnection(peer);
    int64_t id = table.uniqueRowIDForColumn(0);
    EXPECT_EQ(peer->asked, Table::kPeerKeyAttempts);
    // The local seeds go on past the values the peer was offered.
    EXPECT_EQ(id, Table::kPeerKeyAttempts + 1);
    EXPECT_FALSE(table.isRowidUsed(id, nullptr));
}

TEST(ReplicationChannel, WithoutAPeerTheIdStaysAndNothingIsPrinted) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReplicationChannel::replicator()->hasReplicationConnection());
    EXPECT_EQ(ReplicationChannel::replicator()->generateKey(77), 77);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ReplicationChannel, AnUnreachablePeerLeavesTheIdWithOneLine) {
    Ref<StubbornPeer> peer = make<StubbornPeer>("5");
    peer->connected = false;
    ReplicationChannel::replicator()->setReplicationConnection(peer);
    testing::internal::CaptureStdout();
    // The id is beyond 32 bits and negative, so it also shows that the full value survives. An
    // unconnected peer is not sent the request at all.
    EXPECT_EQ(ReplicationChannel::replicator()->generateKey(-9000000000LL), -9000000000LL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: could not distribute key value\n");
    EXPECT_EQ(peer->asked, 0);
    peer->connected = true;
    EXPECT_EQ(ReplicationChannel::replicator()->generateKey(-9000000000LL), 5);
    EXPECT_EQ(peer->lastProposal, "-9000000000");
    ReplicationChannel::replicator()->setReplicationConnection(nullptr);
    // Once the channel has let go of the peer, the test's own Ref is the only one left.
    EXPECT_EQ(peer->retainCount(), 1);
}

} // namespace
} // namespace qv
