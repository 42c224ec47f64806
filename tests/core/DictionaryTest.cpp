#include "core/Dictionary.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qv {
namespace {

TEST(Dictionary, RoundTripKeepsEveryKindAndByte) {
    std::string allBytes;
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
    tight.maxDepth = 2;
    Dictionary deep{{"a", Dictionary{{"b", Dictionary{{"c", "d"}}}}}};
    EXPECT_FALSE(decode(encode(deep), tight));
    EXPECT_TRUE(decode(encode(deep)));
}

TEST(Dictionary, RandomBytesNeverCrash) {
    std::mt19937 rng(7);
    Dictionary d{{"action", "x"}, {"data", Value::bytes("1234")}};
    std::string base = encode(d);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = base;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
        (void)decode(bytes);
    }
}

} // namespace
} // namespace qv
