/*
 * Checks that a dictionary survives encoding and decoding, that malformed bytes are refused, and
 * that byte storage lives as long as something still views it. The decoding tests start from a
 * dictionary in memory, encode it and decode the bytes, either whole or damaged on purpose. decode
 * answers with an optional, so a refusal shows as an empty result. Two later tests drop the other
 * owners before reading again, which holds shared values, SharedBytes and ByteBlock to the same
 * ownership rule.
 */
#include "core/Dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Dictionary, RoundTripKeepsEveryKindAndByte) {
    std::string allBytes;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
    Dictionary inner{{"k", "v"}};
    Dictionary d{
        {"action", "call_executeSQL"},
        {"empty", ""},
        {"data", Value::bytes(allBytes)},
        {"list", Array{Value("a"), Value::bytes(std::string(3, '\0')), Value(inner)}},
        {"nested", inner},
    };
    auto back = decode(encode(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    EXPECT_EQ(*back->text("action"), "call_executeSQL");
    EXPECT_EQ(back->text("data"), nullptr);  // data is not a text
    ASSERT_NE(back->data("data"), nullptr);
    EXPECT_EQ(*back->data("data"), allBytes);
    EXPECT_EQ(back->textOr("missing", "dflt"), "dflt");
    EXPECT_EQ(*back->dictionary("nested")->text("k"), "v");
    EXPECT_EQ(back->array("list")->size(), 3u);
}

TEST(Dictionary, RefusesWhatIsNotOneDictionary) {
    Dictionary d{{"a", "b"}};
    // Two of the cases come from this good encoding, one byte short and one byte long, so decode
    // has to use up its input exactly.
    std::string good = encode(d);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing", good + "x"},
        {"an array", std::string("\x91\xa1x", 3)},
        {"integer value", std::string("\x81\xa1x\x05", 4)},
        {"integer key", std::string("\x81\x05\xa1x", 4)},
        {"huge string claim", std::string("\x81\xa1x\xdb\xff\xff\xff\xff", 8)},
    };
    for (const Case& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.name;

    DecodeLimits tight;
    // The dictionary below nests three levels, a, then b, then c, so a limit of 2 must refuse it
    // while the default limits accept the same bytes.
    tight.maxDepth = 2;
    Dictionary deep{{"a", Dictionary{{"b", Dictionary{{"c", "d"}}}}}};
    EXPECT_FALSE(decode(encode(deep), tight));
    EXPECT_TRUE(decode(encode(deep)));
}

TEST(Dictionary, RandomBytesNeverCrash) {
    // A fixed seed gives the same 20000 inputs on each run, so a crash can be repeated.
    std::mt19937 rng(7);
    Dictionary d{{"action", "x"}, {"data", Value::bytes("1234")}};
    std::string base = encode(d);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = base;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        // About one input in three is also cut, to a length from 0 up to its full size, hence the
        // + 1. The result is ignored because damaged bytes may still happen to be valid.
        if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
        (void)decode(bytes);
    }
}

// Large data decoded with an owner stays in the decoded bytes and is shared,
// not copied; everything reads the same as a plain decode, and the values
// keep the bytes alive after every other holder is gone.
TEST(Dictionary, DecodingWithAnOwnerSharesOnlyLargeData) {
    // One value sits exactly at the sharing threshold and one a byte below it, which pins the
    // comparison as "at least".
    const std::string big(kShareDataFrom, 'b'), under(kShareDataFrom - 1, 'u');
    Dictionary d{
        {"big", Value::bytes(big)},
        {"under", Value::bytes(under)},
        {"text", std::string(kShareDataFrom * 2, 't')}, // texts are always copied
        {"list", Array{Value::bytes(big + "x")}},
        {"nested", Dictionary{{"inner", Value::bytes(big + "y")}}},
    };
    auto input = std::make_shared<std::string>(encode(d));
    std::optional<Dictionary> plain = decode(*input);
    // The third argument is the owner that shared values hold on to; the plain decode above gets
    // none and serves as the yardstick.
    std::optional<Dictionary> shared = decode(*input, {}, input);
    ASSERT_TRUE(plain && shared);
    const char* lo = input->data();
    const char* hi = lo + input->size();
    // Tells by address, not content, whether a view lies in the encoded bytes, since a copy would
    // compare equal.
    auto inInput = [&](std::string_view v) { return v.data() >= lo && v.data() + v.size() <= hi; };
    struct Case {
        const char* name;
        const Value& value;
        bool sharedForm;
    } cases[] = {
        {"big", shared->at("big"), true},
        {"under", shared->at("under"), false},
        {"text", shared->at("text"), false},
        {"in an array", shared->array("list")->front(), true},
        {"in a dictionary", shared->dictionary("nested")->at("inner"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.isShared(), c.sharedForm) << c.name;
        EXPECT_EQ(inInput(c.value.view()), c.sharedForm) << c.name;
    }
    input.reset(); // the shared values alone keep the bytes now
    EXPECT_EQ(*shared, *plain);
    EXPECT_EQ(*shared->data("big"), big);
    EXPECT_EQ(shared->dataView("big"), std::optional<std::string_view>(big));
    EXPECT_EQ(shared->dataView("text"), std::nullopt); // a text is no data
    EXPECT_EQ(shared->dataView("missing"), std::nullopt);
    EXPECT_EQ(encode(*shared), encode(d));
    // The copy has to keep the bytes alive by itself once the decoded dictionary is gone.
    Dictionary copy = *shared;
    shared.reset();
    EXPECT_EQ(copy, *plain);
}

// str() of shared data is made once, whichever of many threads asks first.
TEST(Dictionary, SharedDataCopiesOnceForStrFromAnyThread) {
    auto block = std::make_shared<const std::string>(100000, 'z');
    const Value v = Value::bytes(SharedBytes(block, *block));
    EXPECT_TRUE(v.isData());
    // Sized up front so that each thread writes its own slot and the vector never reallocates
    // under them.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &v.str(); });
    for (std::thread& t : readers) t.join();
    for (const std::string* s : seen) {
        // Equal addresses, not merely equal text, show that a single string was made.
        EXPECT_EQ(s, seen.front());
        EXPECT_EQ(*s, *block);
    }
    EXPECT_EQ(v, Value::bytes(*block));
    EXPECT_NE(v, Value(*block)); // still data, not text
}

TEST(ByteBlock, GrowsWithoutLosingBytesAndCountsBytesWrittenInPlace) {
    std::shared_ptr<ByteBlock> b = ByteBlock::make(10);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->capacity(), 10u);
    b->append("0123456789", 10);
    // Far past the mapping: the pages move, the bytes stay.
    std::string expect = "0123456789";
    // Odd sizes are appended from outside and even ones written in place, so 1 and 77 take the
    // first path, 5000 and 3145728 the second. The fill letters come out as b, i, o and z, so
    // pieces cannot be mistaken for each other.
    for (size_t piece : {size_t(1), size_t(5000), size_t(3u << 20), size_t(77)}) {
        // Growing may move the pages, so data() is asked for again after this call and no earlier
        // pointer is kept.
        ASSERT_TRUE(b->reserve(piece));
        ASSERT_GE(b->capacity() - b->size(), piece);
        const std::string bytes(piece, static_cast<char>('a' + piece % 26));
        if (piece % 2) {
            b->append(bytes.data(), piece);
        } else {
            // Written in place first: append only counts it.
            std::memcpy(b->data() + b->size(), bytes.data(), piece);
            b->append(b->data() + b->size(), piece);
        }
        expect += bytes;
        ASSERT_EQ(b->view(), expect);
    }
    const SharedBytes whole(b);
    // From here whole is the only holder left, so its view depends on SharedBytes keeping the
    // block alive.
    b.reset();
    EXPECT_EQ(whole.view(), expect);
}

} // namespace
} // namespace qv
