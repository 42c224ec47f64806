// The numeric form of the unique index against the text form: the same
// answers to every change and lookup, the same pattern matches, the same
// keys in the same file order, over random integer columns with negative
// and 64-bit values and values that share their low 32 bits; a key that is
// no number's text turns the numeric form into the text form; a row id
// column is one run and survives a store and a load.
#include "StoredTableFixture.h"
#include "storage/IndexControl.h"
#include "storage/IndexKey.h"
#include "storage/StaticTable.h"
#include "storage/UniqueIndexControl.h"
#include "storage/XQList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

std::string keyOfValue(char type, int64_t value) {
    unsigned char bytes[8];
    if (type == 'Q') putLE64s(bytes, value);
    else putLE32s(bytes, static_cast<int32_t>(value));
    char key[11];
    indexKeyOf(type, bytes, key);
    return key;
}

std::vector<std::pair<std::string, int32_t>> keysOf(const UniqueIndexData& d) {
    std::vector<std::pair<std::string, int32_t>> keys;
    d.forEachKey([&](const char* key, int32_t r) {
        keys.emplace_back(key, r);
        return true;
    });
    return keys;
}

std::vector<int32_t> matches(const UniqueIndexData& d, const char* pattern) {
    XQList list;
    std::vector<int32_t> keys;
    if (d.fillList(&list, pattern)) {
        for (int32_t i = 0; i < list.count(); ++i) keys.push_back(list.locationAt(i));
    }
    return keys;
}

// A value drawn from one of several shapes: small, negative, near the 32-bit
// edges, 64-bit, or sharing its low 32 bits with an earlier one.
int64_t drawValue(std::mt19937_64& random, std::vector<int64_t>& drawn) {
    int64_t v = 0;
    switch (random() % 6) {
    case 0: v = static_cast<int64_t>(random() % 64); break;
    case 1: v = -static_cast<int64_t>(random() % 5000); break;
    case 2: v = static_cast<int64_t>(0xFFFFFFF0u + random() % 32) - (random() % 2 ? 0 : 0x100000000LL); break;
    case 3: v = static_cast<int64_t>(random()); break;
    case 4: v = drawn.empty() ? 7 : drawn[random() % drawn.size()] + (static_cast<int64_t>(random() % 7) << 32); break;
    default: v = 1000 + static_cast<int64_t>(random() % 3000); break;
    }
    drawn.push_back(v);
    return v;
}

TEST(NumericUniqueIndex, AgreesWithTheTextFormOnRandomColumns) {
    for (char type : {'Q', 'I'}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            UniqueIndexData text;
            UniqueIndexData numeric;
            numeric.setNumericType(true);
            ASSERT_TRUE(numeric.isNumericForm());
            std::mt19937_64 random(seed);
            std::vector<int64_t> drawn;
            std::vector<std::pair<std::string, int32_t>> entered;
            int32_t nextRecord = 0;
            for (int step = 0; step < 3000; ++step) {
                int what = static_cast<int>(random() % 10);
                if (what < 6 || entered.empty()) {
                    // Record keys mostly follow each other, as new rows' do.
                    int32_t r = random() % 4 ? nextRecord++ : static_cast<int32_t>(random() % 100000);
                    std::string key = random() % 50 ? keyOfValue(type, drawValue(random, drawn)) : "\n";
                    bool a = text.addRecordLocation(r, key.c_str());
                    ASSERT_EQ(numeric.addRecordLocation(r, key.c_str()), a) << key;
                    if (a) entered.emplace_back(key, r);
                } else if (what < 9) {
                    size_t i = random() % entered.size();
                    // Sometimes with a record key the key does not hold.
                    int32_t r = entered[i].second + (random() % 8 ? 0 : 1);
                    bool a = text.removeRecordLocation(r, entered[i].first.c_str());
                    ASSERT_EQ(numeric.removeRecordLocation(r, entered[i].first.c_str()), a);
                    if (a) entered.erase(entered.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    std::string key = keyOfValue(type, drawValue(random, drawn));
                    ASSERT_EQ(numeric.valueForUniqueKey(key.c_str()), text.valueForUniqueKey(key.c_str())) << key;
                }
                ASSERT_EQ(numeric.count(), text.count());
            }
            ASSERT_TRUE(numeric.isNumericForm());
            for (auto& [key, r] : entered) ASSERT_EQ(numeric.valueForUniqueKey(key.c_str()), r);
            EXPECT_EQ(keysOf(numeric), keysOf(text));
            for (const char* pattern : {"F*", "1*", "FFFFFFF*", "3E8", "0", "A", "*", "\n"}) {
                EXPECT_EQ(matches(numeric, pattern), matches(text, pattern)) << pattern;
            }
            // Texts that are no number's: absent in both, never entered.
            for (const char* odd : {"00A", "a", "123456789", ""}) {
                EXPECT_EQ(numeric.valueForUniqueKey(odd), -1) << odd;
                EXPECT_FALSE(numeric.removeRecordLocation(0, odd));
            }
            EXPECT_TRUE(numeric.isNumericForm());
        }
    }
}

// Several writers adding rows in key ranges of their own: their record keys
// interleave, so nearly every value is a run of its own in the middle of
// the others (tens of thousands of runs, many blocks), then removals split
// runs and re-entries join them again.
TEST(NumericUniqueIndex, InterleavedWritersOverRangesOfTheirOwnAgreeWithTheTextForm) {
    UniqueIndexData text;
    UniqueIndexData numeric;
    numeric.setNumericType(true);
    constexpr int kWriters = 8;
    constexpr int kEach = 3000;
    int32_t record = 0;
    for (int i = 0; i < kEach; ++i) {
        for (int w = 0; w < kWriters; ++w) {
            std::string key = keyOfValue('I', 1000000LL * (w + 1) + i);
            ASSERT_TRUE(text.addRecordLocation(record, key.c_str()));
            ASSERT_TRUE(numeric.addRecordLocation(record, key.c_str()));
            ++record;
        }
    }
    EXPECT_EQ(numeric.runCount(), static_cast<size_t>(kWriters) * kEach);
    std::mt19937 random(5);
    std::vector<std::pair<std::string, int32_t>> removed;
    for (int step = 0; step < 6000; ++step) {
        int64_t value = 1000000LL * (1 + random() % kWriters) + random() % kEach;
        std::string key = keyOfValue('I', value);
        int32_t r = text.valueForUniqueKey(key.c_str());
        ASSERT_EQ(numeric.valueForUniqueKey(key.c_str()), r) << key;
        if (r >= 0 && random() % 3) {
            ASSERT_TRUE(text.removeRecordLocation(r, key.c_str()));
            ASSERT_TRUE(numeric.removeRecordLocation(r, key.c_str()));
            removed.emplace_back(key, r);
        } else if (!removed.empty()) {
            auto [back, br] = removed[random() % removed.size()];
            bool a = text.addRecordLocation(br, back.c_str());
            ASSERT_EQ(numeric.addRecordLocation(br, back.c_str()), a) << back;
        }
        ASSERT_EQ(numeric.count(), text.count());
    }
    // A second pass of rows that follow each other joins runs end to end.
    for (int i = 0; i < 4000; ++i) {
        std::string key = keyOfValue('I', 9000000LL + i);
        ASSERT_TRUE(text.addRecordLocation(record + i, key.c_str()));
        ASSERT_TRUE(numeric.addRecordLocation(record + i, key.c_str()));
    }
    EXPECT_EQ(keysOf(numeric), keysOf(text));
    EXPECT_TRUE(numeric.isNumericForm());
}

TEST(NumericUniqueIndex, KeyTextsAreTheHexadecimalOfTheirBitsAndReadBack) {
    std::mt19937 random(5);
    std::vector<uint32_t> values = {0u, 1u, 9u, 10u, 15u, 16u, 255u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<uint32_t>(random()) >> (random() % 32));
    for (uint32_t v : values) {
        char key[11];
        char expected[11];
        hexKey(v, key);
        std::snprintf(expected, sizeof expected, "%X", v);
        ASSERT_STREQ(key, expected);
        uint32_t back = 1;
        ASSERT_TRUE(numberOfKey(key, &back));
        ASSERT_EQ(back, v);
    }
}

TEST(NumericUniqueIndex, AKeyThatIsNoNumberTurnsItIntoTheTextForm) {
    UniqueIndexData text;
    UniqueIndexData numeric;
    numeric.setNumericType(true);
    for (int32_t i = 0; i < 300; ++i) {
        std::string key = keyOfValue('Q', i * 3);
        text.addRecordLocation(i, key.c_str());
        numeric.addRecordLocation(i, key.c_str());
    }
    EXPECT_EQ(numeric.runCount(), 300u);
    ASSERT_TRUE(text.addRecordLocation(999, "0FF"));
    ASSERT_TRUE(numeric.addRecordLocation(999, "0FF"));
    EXPECT_FALSE(numeric.isNumericForm());
    EXPECT_EQ(numeric.valueForUniqueKey("0FF"), 999);
    EXPECT_EQ(numeric.valueForUniqueKey("12"), 6);
    EXPECT_EQ(keysOf(numeric), keysOf(text));
}

TEST(NumericUniqueIndex, LoadedPairsSettleIntoRuns) {
    UniqueIndexData numeric;
    numeric.setNumericType(true);
    UniqueIndexData text;
    // File order: by bin, byte order in each; the runs form whatever the
    // order the pairs come in.
    for (int32_t i = 0; i < 5000; ++i) text.addRecordLocation(i, keyOfValue('Q', i + 1).c_str());
    for (auto& [key, r] : keysOf(text)) numeric.loadCollectionKey(key.c_str(), r);
    numeric.finishLoad();
    EXPECT_EQ(numeric.runCount(), 1u);
    EXPECT_EQ(numeric.count(), 5000);
    EXPECT_EQ(numeric.valueForNumber(4321), 4320);
    EXPECT_EQ(keysOf(numeric), keysOf(text));
}

TEST(NumericUniqueIndex, ARowIdColumnIsOneRunThroughAStoreAndALoad) {
    Ref<staticTable> t = qvtest::makeTable("numericrowids", {{"n", 'I', 4, 1}});
    for (int i = 0; i < 700; ++i) {
        std::string n = std::to_string(i % 2 ? -i : i * 1000003);
        ASSERT_GE(qvtest::insertRow(*t, {n.c_str()}), 0);
    }
    auto* ids = dynamic_cast<UniqueIndexControl*>(t->getHashTable());
    ASSERT_NE(ids, nullptr);
    ASSERT_TRUE(ids->searchData()->isNumericForm());
    EXPECT_EQ(ids->searchData()->runCount(), 1u);
    int64_t first = 0;
    {
        staticRecord* rec = t->getElementList()->findRecord(0);
        ASSERT_NE(rec, nullptr);
        first = getLE64s(rec->getField(0));
        rec->unlock();
    }
    EXPECT_EQ(ids->valueForUniqueValue(first + 5), 5);
    char key[FieldIndex::kKeySize];
    ids->generatedKeyStringFor(first + 5, key);
    EXPECT_EQ(ids->valueForUniqueKey(key), 5);
    // The column's own unique index, stored and loaded back the way the
    // start-up loads it.
    auto* column = dynamic_cast<UniqueIndexControl*>(t->fieldIndex(Table::kHiddenColumns));
    ASSERT_NE(column, nullptr);
    ASSERT_TRUE(column->searchData()->isNumericForm());
    ASSERT_TRUE(column->storeIndex());
    std::vector<std::pair<std::string, int32_t>> before = keysOf(*column->searchData());
    bool normal = ServerObject::isNormalOperation();
    bool rebuild = IndexControl::willForceRebuild();
    ServerObject::setNormalOperation(false);
    IndexControl::forceRebuild(false);
    FieldDescriptor* f = t->getFieldObject(Table::kHiddenColumns);
    Ref<FieldIndex> index = FieldIndex::make(true);
    index->setFieldObject(f);
    index->setFieldType(f->fieldType());
    index->createIndex();
    ServerObject::setNormalOperation(normal);
    IndexControl::forceRebuild(rebuild);
    auto* again = dynamic_cast<UniqueIndexControl*>(index.get());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->wasLoaded());
    ASSERT_TRUE(again->searchData()->isNumericForm());
    EXPECT_EQ(keysOf(*again->searchData()), before);
    EXPECT_EQ(again->valueForUniqueKey(keyOfValue('I', -7).c_str()), 7);
    qvtest::dropFromTableList(t.get());
}

} // namespace
} // namespace qv
