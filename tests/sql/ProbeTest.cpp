// The index probe: which conditions a field index can answer, and the keys
// it looks up, against a stand-in for the search root and the index.
#include "ExprFixture.h"

#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/IndexKey.h"
#include "storage/XQList.h"

namespace qv {
namespace {

using qvtest::Parsed;

// An index that notes every lookup and answers one record key per lookup.
class NotingIndex final : public FieldIndex {
public:
    void createIndex() override {}
    void dropIndex() override {}
    XQList* findString(const char* key, XQList* list) override {
        lookups.emplace_back(key, true);
        // The record key is the number of the lookup, counted after noting it: 1 for the first, 2
        // for the second. Different lookups therefore add different keys, and a list's count shows
        // how many were made.
        return list->addLocation(static_cast<int32_t>(lookups.size()));
    }
    XQList* findStringOr(const char* key, XQList* list) override {
        lookups.emplace_back(key, false);
        return list->addLocationIfAbsent(static_cast<int32_t>(lookups.size()));
    }
    // The key looked up, and true for findString or false for findStringOr, which adds to what is
    // already found.
    std::vector<std::pair<std::string, bool>> lookups;
};

Ref<FieldIndex> makeNoting(bool) { return make<NotingIndex>(); }

// The columns of both tables as descriptors; "id" of each table indexed.
class ProbeTest : public ::testing::Test, public IndexProbeRoot {
protected:
    void SetUp() override {
        // The maker must be set before createIndex, which gets its index from it. It is global, so
        // it is cleared again once both tables are described.
        FieldIndex::setMaker(&makeNoting);
        for (int32_t slot = 0; slot < 2; ++slot) {
            for (const qvtest::Column& c : qvtest::tables()[slot]) {
                auto d = make<FieldDescriptor>();
                d->setFieldName(c.name.c_str());
                d->setFieldType(c.type);
                if (c.name == "id") {
                    d->setIndexType(2);
                    d->createIndex();
                }
                // detach gives the descriptor over to the list, which keeps it until TearDown
                // frees its objects.
                columns[slot].addObject(d.detach());
            }
        }
        FieldIndex::setMaker(nullptr);
    }
    void TearDown() override {
        for (auto& list : columns) list.freeObjects();
    }

    // Two things have to hold: the switch that lets a test turn index use off, and an index on the
    // column.
    bool isIndexed(int32_t slot, int32_t field) override { return indexed && fieldIndex(slot, field); }
    FieldIndex* fieldIndex(int32_t slot, int32_t field) override {
        return static_cast<FieldDescriptor*>(columns[slot].objectAt(static_cast<uint32_t>(field)))->fieldIndex();
    }
    char fieldType(int32_t slot, int32_t field) override { return qvtest::tables()[slot][field].type; }
    // 9 and 1 are the positions of "id" in the two tables. A column added before either one moves
    // it, and the null index found there would be dereferenced.
    NotingIndex& index(int32_t slot) { return *static_cast<NotingIndex*>(fieldIndex(slot, slot == 0 ? 9 : 1)); }

    // Builds the expected key in two steps, text to stored value and stored value to index key, so
    // the tests compare keys without knowing their bytes.
    static std::string keyOf(char type, const std::string& text) {
        std::string stored;
        storedValueFromText(type, text.c_str(), stored);
        char key[FieldIndex::kKeySize];
        indexKeyOf(type, reinterpret_cast<const unsigned char*>(stored.data()), key);
        return key;
    }

    qvtest::ExprRoot root;
    QVList columns[2];
    bool indexed = true;
};

struct Applies {
    const char* expression;
    int32_t slot;
    bool applies;
};

// An index serves an equality or an IN whose one side is the bare column and whose other side
// needs nothing but constants and earlier slots. Later slots have no row yet when the probe runs,
// and the same slot's row is what it is looking for.
TEST_F(ProbeTest, WhichConditionsTheIndexServes) {
    const Applies cases[] = {
        {"id = 5", 0, true},
        {"5 = id", 0, true},
        {"id IN (1, 2)", 0, true},
        {"id = 2 + 3", 0, true},
        {"u.id = t.qty", 1, true},    // t comes earlier
        {"u.id = t.qty + t.n", 1, true},
        {"id > 5", 0, false},
        {"id != 5", 0, false},
        {"id NOT IN (1, 2)", 0, false},
        {"id = u.b", 0, false},       // u comes later
        {"t.id = t.qty", 0, false},   // the same slot
        {"id = id + 1", 0, false},
        {"qty = 5", 0, false},        // no index on the column
        {"id + 0 = 5", 0, false},     // the field side is no reference
        {"id = 5", 1, false},         // the reference is of another slot
        {"(id = 5)", 0, true},
        {"UPPER(id)", 0, false},
    };
    for (const Applies& c : cases) {
        Parsed p(c.expression);
        ASSERT_TRUE(p.ok()) << c.expression;
        // This check reads the descriptors alone; it looks nothing up.
        const bool applies = p.column().checkFieldIndexForTableLocation(c.slot, columns[c.slot]) != nullptr;
        EXPECT_EQ(applies, c.applies) << c.expression << " at slot " << c.slot;
    }
}

TEST_F(ProbeTest, LooksUpTheKeyOfTheValueInTheColumnsType) {
    Parsed p("id = 2 + 3");
    ASSERT_TRUE(p.ok());
    XQList found;
    EXPECT_EQ(p.column().getFieldIndexUsing(p.row, 0, *this, &found), &found);
    ASSERT_EQ(index(0).lookups.size(), 1u);
    // The expression is worked out first: 2 + 3 gives 5, and the key is that of 5 as an integer.
    EXPECT_EQ(index(0).lookups[0].first, keyOf('I', "5"));
    EXPECT_TRUE(index(0).lookups[0].second);
    EXPECT_EQ(found.count(), 1);
}

TEST_F(ProbeTest, InLooksUpEveryElement) {
    Parsed p("id IN (1, qty, 3)");
    ASSERT_TRUE(p.ok());
    XQList found;
    // One unusable element refuses the whole IN. It must do so before any lookup, or the count of
    // three below would be higher.
    ASSERT_EQ(p.column().getFieldIndexUsing(p.row, 0, *this, &found), nullptr); // qty is of the same slot
    Parsed q("id IN (1, 2 * 2, 3)");
    ASSERT_EQ(q.column().getFieldIndexUsing(q.row, 0, *this, &found), &found);
    const auto& lookups = index(0).lookups;
    ASSERT_EQ(lookups.size(), 3u);
    // The first element starts the list and the others are added to it, so a record found for two
    // elements is listed once.
    EXPECT_EQ(lookups[0], std::make_pair(keyOf('I', "1"), true));
    EXPECT_EQ(lookups[1], std::make_pair(keyOf('I', "4"), false));
    EXPECT_EQ(lookups[2], std::make_pair(keyOf('I', "3"), false));
    EXPECT_EQ(found.count(), 3);
}

TEST_F(ProbeTest, EarlierSlotsAreLoadedFromTheJoinedRow) {
    Parsed p("u.id = t.qty * 10");
    ASSERT_TRUE(p.ok());
    XQList found;
    // Column 2 of slot 0 is qty, so the probe for u.id looks up 4 * 10 = 40.
    p.row.set(0, 2, 'I', "4");
    ASSERT_EQ(p.column().getFieldIndexUsing(p.row, 1, *this, &found), &found);
    ASSERT_EQ(index(1).lookups.size(), 1u);
    EXPECT_EQ(index(1).lookups[0].first, keyOf('I', "40"));
}

TEST_F(ProbeTest, NothingWhenTheSearchDoesNotUseTheIndex) {
    // The column still has its index here; it is the search root's answer that rules the probe
    // out.
    indexed = false;
    Parsed p("id = 5");
    XQList found;
    EXPECT_EQ(p.column().getFieldIndexUsing(p.row, 0, *this, &found), nullptr);
    EXPECT_TRUE(index(0).lookups.empty());
    indexed = true;
    Parsed later("id = u.b");
    EXPECT_EQ(later.column().getFieldIndexUsing(later.row, 0, *this, &found), nullptr);
    EXPECT_TRUE(index(0).lookups.empty());
}

} // namespace
} // namespace qv
