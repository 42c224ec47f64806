// The ordinary index's compact posting lists against a plain vector, its
// walk in number order against a brute-force model over random integer
// columns (negative and 64-bit values, values sharing their low 32 bits,
// NULL), the value-to-key-number bounds, and a store and load that keeps
// the file byte for byte and the number order.
#include "StoredTableFixture.h"
#include "core/Collation.h"
#include "storage/IndexControl.h"
#include "storage/IndexData.h"
#include "storage/IndexKey.h"
#include "storage/XQList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

using qvtest::readFile;

std::vector<int32_t> entriesOf(const IndexList& list) {
    std::vector<int32_t> out;
    list.forEach([&](int32_t r) { out.push_back(r); });
    return out;
}

std::vector<int32_t> keysIn(XQList* list) {
    std::vector<int32_t> out;
    for (int32_t i = 0; list && i < list->count(); ++i) out.push_back(list->locationAt(i));
    return out;
}

TEST(IndexListTest, AnswersWhatAVectorHoldsThroughAddsAndRemoves) {
    // Record keys ascending (the usual order rows come in), descending, and
    // scattered over the whole 32-bit range; removals at the front, in the
    // middle (across the marks) and at the end, and of keys not held.
    for (int shape = 0; shape < 3; ++shape) {
        std::mt19937 random(17 + shape);
        IndexList list;
        std::vector<int32_t> model;
        int32_t next = shape == 1 ? 5000000 : 0;
        for (int step = 0; step < 3000; ++step) {
            if (random() % 4 != 0 || model.empty()) {
                int32_t key = shape == 0   ? (next += 1 + static_cast<int32_t>(random() % 2000))
                              : shape == 1 ? (next -= 1 + static_cast<int32_t>(random() % 3))
                                           : static_cast<int32_t>(random());
                if (random() % 50 == 0 && !model.empty()) key = model[random() % model.size()];  // a repeat
                list.addLocationValue(key);
                model.push_back(key);
            } else {
                int32_t key = random() % 8 == 0 ? -7 : model[random() % model.size()];
                auto at = std::find(model.begin(), model.end(), key);
                EXPECT_EQ(list.removeLocationValue(key), at != model.end());
                if (at != model.end()) model.erase(at);
            }
        }
        ASSERT_EQ(list.count(), static_cast<int32_t>(model.size()));
        EXPECT_EQ(entriesOf(list), model);
        for (int32_t i = 0; i < list.count(); ++i) ASSERT_EQ(list.locationValueAt(i), model[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(list.locationValueAt(list.count()), -1);
        EXPECT_EQ(list.locationValueAt(-1), -1);
        list.compact();
        EXPECT_EQ(entriesOf(list), model);
    }
}

TEST(IndexListTest, RowsAddedInKeyOrderTakeAtMostTwoBytesEach) {
    // One key of 1000 values spread over a million rows: steps of 1000.
    IndexList list;
    for (int32_t r = 7; r < 1000000; r += 1000) list.addLocationValue(r);
    list.compact();
    EXPECT_LE(list.encodedBytes(), static_cast<size_t>(2 * list.count()));
    EXPECT_EQ(list.locationValueAt(999), 999007);
}

// The stored bytes of a value of type I or Q.
std::string storedOf(char type, int64_t v) {
    unsigned char bytes[8];
    if (type == 'Q') putLE64s(bytes, v);
    else putLE32s(bytes, static_cast<int32_t>(v));
    return std::string(reinterpret_cast<char*>(bytes), type == 'Q' ? 8 : 4);
}

std::string keyOf(char type, const std::string& stored) {
    char key[11];
    indexKeyOf(type, stored.empty() ? nullptr : reinterpret_cast<const unsigned char*>(stored.data()), key);
    return key;
}

int64_t drawValue(std::mt19937_64& random, const std::vector<int64_t>& drawn) {
    switch (random() % 6) {
    case 0: return static_cast<int64_t>(random() % 40);
    case 1: return -static_cast<int64_t>(random() % 40);
    case 2: return static_cast<int64_t>(random() % 2 ? INT32_MAX : INT32_MIN) - static_cast<int64_t>(random() % 3);
    case 3: return static_cast<int64_t>(random());
    case 4: return drawn.empty() ? 1 : drawn[random() % drawn.size()] + (int64_t{1} << 32);  // same low 32 bits
    default: return drawn.empty() ? 2 : drawn[random() % drawn.size()];                    // a shared value
    }
}

// The model: record key -> its key number (none for NULL), rows of a key
// in the order they were added.
struct Model {
    std::map<int32_t, std::vector<int32_t>> rowsOfNumber;
    // What a range walk must answer: keys ascending, rows in order added.
    std::vector<int32_t> range(int32_t low, int32_t high) const {
        std::vector<int32_t> out;
        for (auto it = rowsOfNumber.lower_bound(low); it != rowsOfNumber.end() && it->first <= high; ++it)
            out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }
};

void expectSameRanges(const IndexData& d, const Model& m, std::mt19937_64& random) {
    ASSERT_TRUE(d.walksNumerically());
    ASSERT_EQ(d.numberCount(), static_cast<int32_t>(m.rowsOfNumber.size()));
    const int32_t edges[] = {INT32_MIN, -40, -1, 0, 1, 39, INT32_MAX - 2, INT32_MAX};
    for (int i = 0; i < 60; ++i) {
        int32_t a = i < 64 && random() % 2 ? edges[random() % std::size(edges)] : static_cast<int32_t>(random());
        int32_t b = random() % 3 == 0 ? a : edges[random() % std::size(edges)];
        if (a > b) std::swap(a, b);
        XQList l;
        EXPECT_EQ(keysIn(d.fillRange(&l, a, b)), m.range(a, b)) << a << ".." << b;
    }
    XQList all;
    EXPECT_EQ(keysIn(d.fillRange(&all, INT32_MIN, INT32_MAX)), m.range(INT32_MIN, INT32_MAX));
    for (int32_t n = 1; n < d.numberCount(); ++n) ASSERT_LT(d.numberAt(n - 1), d.numberAt(n));
}

TEST(IndexNumberOrderTest, ARangeWalkAnswersTheRowsOfEveryKeyInRangeThroughChanges) {
    for (char type : {'I', 'Q'}) {
        std::mt19937_64 random(type);
        IndexData d;
        d.setNumericKeys(true);
        Model m;
        std::vector<int64_t> drawn;
        std::vector<std::pair<int32_t, std::string>> rows;  // record key, its key
        for (int32_t step = 0; step < 1500; ++step) {
            if (random() % 3 != 0 || rows.empty()) {
                int64_t v = drawValue(random, drawn);
                drawn.push_back(v);
                const bool null = random() % 20 == 0;
                std::string key = keyOf(type, null ? std::string() : storedOf(type, v));
                ASSERT_TRUE(d.addRecordLocation(step, key.c_str()));
                rows.emplace_back(step, key);
                uint32_t number = 0;
                if (numberOfKey(key.c_str(), &number)) m.rowsOfNumber[static_cast<int32_t>(number)].push_back(step);
            } else {
                size_t i = random() % rows.size();
                auto [r, key] = rows[i];
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
                ASSERT_TRUE(d.removeRecordLocation(r, key.c_str()));
                uint32_t number = 0;
                if (numberOfKey(key.c_str(), &number)) {
                    auto& list = m.rowsOfNumber[static_cast<int32_t>(number)];
                    list.erase(std::find(list.begin(), list.end(), r));
                    if (list.empty()) m.rowsOfNumber.erase(static_cast<int32_t>(number));
                }
            }
            if (step % 500 == 499) expectSameRanges(d, m, random);
        }
        // The order a load builds at once is the one kept through changes.
        d.finishLoad();
        expectSameRanges(d, m, random);
    }
}

// The model of a whole index: (key, record key) pairs in key order under
// the index collation, the pairs of one key in the order added.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return XQcaseCmp(a.c_str(), b.c_str(), static_cast<int>(kKeySlot)) < 0;
    }
};
using IndexModel = std::multimap<std::string, int32_t, CaseLess>;

// Every position, lookup and range of d against the model; thousands of
// keys, so the keys span many blocks.
void expectSameIndex(const IndexData& d, const IndexModel& m, std::mt19937_64& random) {
    std::vector<std::string> keys;
    std::map<int32_t, std::vector<int32_t>> rowsOfNumber;
    for (auto it = m.begin(); it != m.end(); it = m.upper_bound(it->first)) keys.push_back(it->first);
    ASSERT_EQ(d.count(), static_cast<int32_t>(keys.size()));
    for (int32_t i = 0; i < d.count(); ++i) {
        char key[kKeySlot + 1];
        keyFromSlot(d.collectionKeyAt(i), key);
        ASSERT_EQ(key, keys[static_cast<size_t>(i)]) << "position " << i;
        std::vector<int32_t> rows, expected;
        d.forEachEntryAt(i, [&](int32_t r) { rows.push_back(r); });
        auto [from, to] = m.equal_range(keys[static_cast<size_t>(i)]);
        for (auto it = from; it != to; ++it) expected.push_back(it->second);
        ASSERT_EQ(rows, expected) << key;
        ASSERT_EQ(d.entryCount(i), static_cast<int32_t>(expected.size()));
        ASSERT_EQ(d.entryAt(i, d.entryCount(i) - 1), expected.back());
        uint32_t number = 0;
        if (numberOfKey(key, &number)) rowsOfNumber[static_cast<int32_t>(number)] = expected;
    }
    EXPECT_EQ(d.collectionKeyAt(d.count()), nullptr);
    for (int probe = 0; probe < 200; ++probe) {
        char key[kKeySlot + 1];
        hexKey(static_cast<uint32_t>(random() % 3 ? random() : random() % 5000), key);
        bool found = false;
        const int32_t p = d.collectionPosition(key, &found);
        const auto at = std::lower_bound(keys.begin(), keys.end(), std::string(key), CaseLess{});
        ASSERT_EQ(p, at - keys.begin()) << key;
        ASSERT_EQ(found, at != keys.end() && *at == key) << key;
        XQList exact;
        std::vector<int32_t> expected;
        for (auto [from, to] = m.equal_range(key); from != to; ++from) expected.push_back(from->second);
        EXPECT_EQ(keysIn(d.fillList(&exact, key)), expected) << key;
    }
    ASSERT_TRUE(d.walksNumerically());
    ASSERT_EQ(d.numberCount(), static_cast<int32_t>(rowsOfNumber.size()));
    int32_t n = 0;
    for (const auto& [number, rows] : rowsOfNumber) {
        ASSERT_EQ(d.numberAt(n), number);
        ASSERT_EQ(d.entryCount(d.positionInNumberOrder(n)), static_cast<int32_t>(rows.size()));
        ++n;
    }
    for (int i = 0; i < 40; ++i) {
        int32_t a = static_cast<int32_t>(random()), b = i % 2 ? static_cast<int32_t>(random()) : a + 4000;
        if (a > b) std::swap(a, b);
        std::vector<int32_t> expected;
        for (auto it = rowsOfNumber.lower_bound(a); it != rowsOfNumber.end() && it->first <= b; ++it)
            expected.insert(expected.end(), it->second.begin(), it->second.end());
        XQList l;
        EXPECT_EQ(keysIn(d.fillRange(&l, a, b)), expected) << a << ".." << b;
    }
}

// Random adds and removes, growing to thousands of keys and shrinking again
// (blocks split and merge), against a multimap; then the index loaded in
// key order from what it holds, as a file load does, answers the same and
// keeps answering through further changes.
TEST(IndexBlocksTest, AddsRemovesLookupsAndRangesAgreeWithAMultimap) {
    std::mt19937_64 random(17);
    IndexData d;
    d.setNumericKeys(true);
    IndexModel m;
    std::vector<std::pair<int32_t, std::string>> rows;  // record key, its key
    int32_t next = 0;
    auto change = [&](IndexData& index, IndexModel& model, bool grow) {
        if (rows.empty() || random() % 10 < (grow ? 7u : 2u)) {
            char key[kKeySlot + 1];
            // Mostly distinct keys, some shared, some small to share ranges.
            uint32_t v = random() % 4 == 0 ? static_cast<uint32_t>(random() % 5000) : static_cast<uint32_t>(random());
            if (random() % 8 == 0 && !rows.empty()) std::snprintf(key, sizeof key, "%s", rows[random() % rows.size()].second.c_str());
            else hexKey(v, key);
            // A few negative record keys, which no inline entry can hold.
            const int32_t r = random() % 40 == 0 ? -(next + 1) : next;
            ++next;
            ASSERT_TRUE(index.addRecordLocation(r, key));
            model.emplace(key, r);
            rows.emplace_back(r, key);
            return;
        }
        const size_t i = random() % rows.size();
        auto [r, key] = rows[i];
        rows[i] = rows.back();
        rows.pop_back();
        ASSERT_TRUE(index.removeRecordLocation(r, key.c_str()));
        for (auto [from, to] = model.equal_range(key); from != to; ++from) {
            if (from->second == r) {
                model.erase(from);
                break;
            }
        }
    };
    for (int step = 0; step < 24000; ++step) {
        ASSERT_NO_FATAL_FAILURE(change(d, m, step < 16000));
        if (step % 4000 == 3999) {
            ASSERT_NO_FATAL_FAILURE(expectSameIndex(d, m, random));
        }
    }
    for (int step = 0; step < 6000; ++step) ASSERT_NO_FATAL_FAILURE(change(d, m, true));

    IndexData loaded(static_cast<uint32_t>(d.count()));
    loaded.setNumericKeys(true);
    for (int32_t i = 0; i < d.count(); ++i) {
        char key[kKeySlot + 1];
        keyFromSlot(d.collectionKeyAt(i), key);
        if (d.entryCount(i) == 1) {
            loaded.loadCollectionKey(key, d.entryAt(i, 0));
            continue;
        }
        Ref<IndexList> list = make<IndexList>();
        d.forEachEntryAt(i, [&](int32_t r) { list->addLocationValue(r); });
        loaded.loadCollectionKey(key, list);
    }
    loaded.finishLoad();
    ASSERT_NO_FATAL_FAILURE(expectSameIndex(loaded, m, random));
    for (int step = 0; step < 8000; ++step) ASSERT_NO_FATAL_FAILURE(change(loaded, m, step % 2 == 0));
    ASSERT_NO_FATAL_FAILURE(expectSameIndex(loaded, m, random));
}

TEST(IndexNumberOrderTest, AKeyThatIsNoNumberEndsTheWalkButNotTheTextLookups) {
    IndexData d;
    d.setNumericKeys(true);
    d.addRecordLocation(1, "1F");
    d.addRecordLocation(2, "\n");  // NULL stands outside the order
    ASSERT_TRUE(d.walksNumerically());
    XQList l;
    EXPECT_EQ(keysIn(d.fillRange(&l, 0, 100)), (std::vector<int32_t>{1}));
    d.addRecordLocation(3, "01F");  // not canonical: only a damaged log holds it
    EXPECT_FALSE(d.walksNumerically());
    l.empty();
    EXPECT_EQ(d.fillRange(&l, 0, 100), nullptr);
    EXPECT_EQ(keysIn(d.fillList(&l, "01F")), (std::vector<int32_t>{3}));
    // A text column never walks by number.
    IndexData text;
    text.addRecordLocation(1, "1F");
    EXPECT_FALSE(text.walksNumerically());
}

TEST(IndexNumberOrderTest, KeyNumberBoundsHoldTheKeyOfEveryValueInRange) {
    struct Case {
        char type;
        double low, high;
        bool walks;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {'I', -5, 7, true},           {'I', -2147483648.0, 2147483647.0, true}, {'I', 0.2, 0.8, true},
        {'I', 5, 2147483648.0, false}, {'Q', -2147483649.0, 0, false},
        {'L', -3.5, 3.5, true},       {'Q', -10, 4294967296.0, false},           {'M', -20000, 20000, true},
        {'F', -1.2345, 2.0005, true}, {'F', 0, 3000000.0, false},                {'!', -1e9, 1e9, true},
        {'!', -1e10, 0, false},       {'I', 3, 2, false},                        {'I', nan, 4, false},
        {'C', 0, 1, false},
    };
    for (const Case& c : cases) {
        int32_t first = 0, last = 0;
        ASSERT_EQ(keyNumberBounds(c.type, c.low, c.high, &first, &last), c.walks) << c.type << c.low << ".." << c.high;
        if (!c.walks) continue;
        // Values across the range: each one's key lies in the bounds.
        const double span = c.high - c.low;
        for (int i = 0; i <= 100; ++i) {
            double v = c.low + span * i / 100.0;
            if (c.type == 'I' || c.type == 'L' || c.type == 'M' || c.type == 'Q') v = std::ceil(v);
            if (v > c.high) continue;
            unsigned char bytes[8];
            if (c.type == 'F' || c.type == '!') putLEDouble(bytes, v);
            else if (c.type == 'M' || c.type == 'Q') putLE64s(bytes, static_cast<int64_t>(v));
            else putLE32s(bytes, static_cast<int32_t>(v));
            char key[11];
            indexKeyOf(c.type, bytes, key);
            uint32_t number = 0;
            if (!numberOfKey(key, &number)) continue;  // the column's NULL
            const int32_t k = static_cast<int32_t>(number);
            EXPECT_TRUE(k >= first && k <= last) << c.type << " value " << v << " key " << key;
        }
    }
    // No integer between 0.2 and 0.8: an empty walk.
    int32_t first = 0, last = 0;
    ASSERT_TRUE(keyNumberBounds('I', 0.2, 0.8, &first, &last));
    EXPECT_GT(first, last);
}


TEST(IndexNumberOrderTest, StoreAndLoadKeepTheFileAndTheRangeWalk) {
    using namespace qvtest;
    ServerObject::setNormalOperation(false);
    IndexControl::forceRebuild(false);
    Ref<staticTable> t = makeTable("ranges", {{"n", 'I', 4, 2}});
    // 300 rows over 40 values, some negative, so lists run past one mark.
    for (int32_t i = 0; i < 300; ++i) insertRow(*t, {std::to_string((i * 7) % 40 - 12).c_str()});
    insertRow(*t, {"\n"});
    auto* index = dynamic_cast<IndexControl*>(t->fieldIndex(Table::kHiddenColumns));
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(index->walksNumerically());
    XQList before;
    std::vector<int32_t> expected = keysIn(index->findNumberRange(-3, 5, &before));
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(index->storeIndex());
    const std::string path = indexDir() + "/ranges.n.index";
    const std::string file = readFile(path);

    FieldDescriptor* column = t->getFieldObject(Table::kHiddenColumns);
    Ref<FieldIndex> again = FieldIndex::make(false);
    again->setFieldObject(column);
    again->setFieldType(column->fieldType());
    again->createIndex();
    auto* loaded = dynamic_cast<IndexControl*>(again.get());
    ASSERT_TRUE(loaded && loaded->wasLoaded());
    ASSERT_TRUE(loaded->walksNumerically());
    XQList after;
    EXPECT_EQ(keysIn(loaded->findNumberRange(-3, 5, &after)), expected);
    ASSERT_TRUE(loaded->storeIndex());
    EXPECT_EQ(readFile(path), file);
    dropFromTableList(t.get());
}

TEST(IndexLogBatchTest, HeldLinesReachTheLogByTheSaveAndARowsLinesAreNeverSplit) {
    using namespace qvtest;
    ServerObject::setNormalOperation(false);
    IndexControl::forceRebuild(false);
    Ref<staticTable> t = makeTable("held", {{"n", 'I', 4, 2}, {"u", 'C', 60, 1}});
    const std::string logPath = indexDir() + "/heldlog";
    IndexControl::closeLog();
    IndexControl::holdLinesUntilSave(true);
    IndexControl::initLogFile(logPath.c_str());
    const std::string pad(40, 'p');
    // Rows (three lines each: _rowid, n, u) until the held lines pass their
    // bound: then they are written, ending with the whole row just made.
    std::string written;
    int32_t rows = 0;
    for (; rows < 20000 && written.empty(); ++rows) {
        const std::string u = std::to_string(rows) + pad;  // unique in its first ten
        const int32_t key = insertRow(*t, {std::to_string(rows).c_str(), u.c_str()});
        ASSERT_GE(key, 0);
        if (std::filesystem::file_size(logPath) == 0) continue;
        written = readFile(logPath);
        EXPECT_GE(written.size(), size_t{256} << 10);
        ASSERT_EQ(written.back(), '\n');
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n') % 3, 0);
        const std::string last = written.substr(written.rfind('\n', written.size() - 2) + 1);
        EXPECT_EQ(last.rfind("u:held:INSERT:" + u.substr(0, 10) + ":", 0), 0u) << last;
        EXPECT_EQ(last.substr(last.rfind(':') + 1), std::to_string(key) + "\n") << last;
    }
    ASSERT_FALSE(written.empty()) << "no write after " << rows << " rows";
    int32_t second = -1, third = -1;
    {
        // A batch around two rows (a nested batch joins it): still held.
        IndexLogBatch outer;
        second = insertRow(*t, {"6", "b"});
        third = insertRow(*t, {"7", "c"});
    }
    EXPECT_EQ(readFile(logPath), written);
    // The save writes them before anything else of its own.
    ASSERT_TRUE(t->getElementList()->saveChanges());
    const std::string all = readFile(logPath);
    ASSERT_EQ(all.substr(0, written.size()), written);
    std::string rest = all.substr(written.size()), ids;
    for (size_t at = 0; (at = rest.find("_rowid:", at)) != std::string::npos;) {
        const size_t end = rest.find('\n', at) + 1;
        ids += rest.substr(at, end - at);
        rest.erase(at, end - at);
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 2) << all.substr(written.size());
    const std::string two = std::to_string(second), three = std::to_string(third);
    EXPECT_EQ(rest, "n:held:INSERT:6:" + two + "\nu:held:INSERT:b:" + two + "\nn:held:INSERT:7:" + three +
                        "\nu:held:INSERT:c:" + three + "\n");
    // Closing writes what is held too; after it, rows write at once again.
    const int32_t fourth = insertRow(*t, {"8", "d"});
    EXPECT_EQ(readFile(logPath), all);
    IndexControl::closeLog();
    EXPECT_NE(readFile(logPath).find("u:held:INSERT:d:" + std::to_string(fourth) + "\n", all.size()), std::string::npos);
    IndexControl::holdLinesUntilSave(false);
    IndexControl::initLogFile(logPath.c_str());
    const int32_t fifth = insertRow(*t, {"9", "e"});
    EXPECT_NE(readFile(logPath).find("u:held:INSERT:e:" + std::to_string(fifth) + "\n"), std::string::npos);
    IndexControl::closeLog();
    dropFromTableList(t.get());
}

} // namespace
} // namespace qv
