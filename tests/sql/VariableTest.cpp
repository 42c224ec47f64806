// Typed values: the conversion matrix, NULL from texts and from stored
// values, dates and times loaded from a row, the value operations.
#include "ExprFixture.h"

#include "core/Calendar.h"
#include "storage/Record.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace qv {
namespace {

using qvtest::TestRow;

// Checks typed values from three sides: made from a text, loaded from a stored row, and changed by
// the value operations. Most tests build a value with literal and read it back through asText,
// which asks for a type and prints the answer, so one comparison covers both the conversion and a
// refusal to convert. The row tests instead point a CalcVariable at a slot and a column and load
// it from a TestRow. The arena test at the end uses neither and counts constructions and
// destructions.
class VariableTest : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, so the variables a test holds locally are
    // gone first.
    qvtest::ExprRoot root;
};

// Variables are nodes and never copied: tests hold them by pointer.
std::unique_ptr<Variable> literal(char type, const char* text) {
    auto v = std::make_unique<Variable>();
    // The type is set before the text so that the text is taken as that type: "123.45" as 'M' is
    // held as 12345 hundredths.
    v->setType(type);
    v->setCStringValue(text);
    return v;
}

std::string asText(Variable& v, char type) {
    const ValueRef r = v.forceToType(type);
    if (!r) return "<none>";
    switch (type) {
    case 'C': case 'D': case 'T': return r.text();
    case 'I': case 'L': return std::to_string(r.int32());
    case 'M': case 'Q': return std::to_string(r.int64());
    default: {
        char b[64];
        std::snprintf(b, sizeof b, "%g", r.real());
        return b;
    }
    }
}

struct Conversion {
    char own;
    const char* value;
    char asked;
    const char* expected;
};

TEST_F(VariableTest, ConversionMatrix) {
    // Money is held in hundredths, and 'M' and 'Q' give them raw: 123.45 as 'Q' is 12345, and 'L'
    // 7 as 'M' is 700. 'Q' to 'M' does not scale, so 5 stays 5. Fractions are cut towards zero:
    // 1.999 becomes 1 as 'L' and 199 as 'M', and -1.5 becomes -1.
    const Conversion cases[] = {
        {'M', "123.45", 'F', "123.45"}, {'M', "123.45", 'L', "123"}, {'M', "123.45", 'Q', "12345"},
        {'M', "123.45", 'C', "$123.45"}, {'M', "123.45", 'D', "$123.45"}, {'M', "-0.07", 'I', "0"},
        {'L', "7", 'M', "700"}, {'I', "7", 'F', "7"}, {'I', "-7", 'C', "-7"}, {'I', "7", 'Q', "7"},
        // Integer to money in 64 bits: no wrap of the hundredths.
        {'L', "30000000", 'M', "3000000000"}, {'L', "-2147483648", 'M', "-214748364800"},
        {'F', "1.999", 'L', "1"}, {'F', "1.999", 'M', "199"}, {'F', "1.999", 'Q', "1"},
        {'F', "-1.5", 'L', "-1"}, {'F', "-1.5", 'M', "-150"}, {'F', "2.5", 'C', "2.5000000000"},
        // Out-of-range doubles come to the nearest end, never undefined.
        {'F', "1e30", 'L', "2147483647"}, {'F', "-1e30", 'Q', "-9223372036854775808"},
        {'F', "1.5", 'D', "<none>"}, {'F', "1.5", 'T', "<none>"},
        {'Q', "5", 'M', "5"}, {'Q', "5", 'F', "5"},
        // 64-bit values show exactly (2^53 + 1 does not survive a double).
        {'Q', "9007199254740993", 'C', "9007199254740993"}, {'Q', "-9223372036854775808", 'C', "-9223372036854775808"},
        {'Q', "4294967297", 'L', "1"}, // the low 32 bits
        {'C', "42", 'I', "42"}, {'C', "42", 'F', "42"}, {'C', "42.5", 'M', "4250"}, {'C', "42", 'Q', "42"},
        {'C', "abc", 'L', "0"}, {'C', "99999999999", 'L', "2147483647"}, {'C', " -12x", 'L', "-12"},
        {'C', "abc", 'C', "abc"}, {'C', "abc", 'O', "<none>"},
        {'!', "86400", 'F', "86400"}, {'!', "86400", 'L', "86400"}, {'!', "86400", 'D', "<none>"},
        {'O', "key", 'C', "<none>"},
    };
    for (const Conversion& c : cases) {
        auto v = literal(c.own, c.value);
        EXPECT_EQ(asText(*v, c.asked), c.expected) << c.own << " " << c.value << " as " << c.asked;
    }
}

TEST_F(VariableTest, DateTimeTextIsTheCalendarForm) {
    auto v = literal('!', "86400");
    char expected[kDateTimeTextSize];
    // The expected text comes from the calendar function, so the test does not depend on how that
    // form is laid out.
    ConvertTypes::floatToDateTime(86400, expected, sizeof expected);
    EXPECT_EQ(asText(*v, 'C'), expected);
    // A date-time text reads back to the same seconds.
    auto back = literal('!', expected);
    EXPECT_DOUBLE_EQ(back->forceToType('F').real(), 86400.0);
}

// In fixed form 1e300 would need 301 digits before the point, more than the 255 characters a value
// text can hold, so values from 1e200 on change to an exponent.
TEST_F(VariableTest, HugeDoublesShowInExponentFormWithinAValueText) {
    for (double d : {1e300, -1.5e308, 1e200}) {
        char text[64];
        // Seventeen significant digits are enough for a double to read back exactly, so the
        // variable holds d itself.
        std::snprintf(text, sizeof text, "%.17g", d);
        auto v = literal('F', text);
        const std::string shown = asText(*v, 'C');
        EXPECT_LT(shown.size(), 40u) << shown;
        EXPECT_NE(shown.find("e+"), std::string::npos) << shown;
        EXPECT_DOUBLE_EQ(std::strtod(shown.c_str(), nullptr) / d, 1.0);
    }
    auto v = literal('F', "1e199");
    // 200 digits, the point and ten decimals make 211 characters, which still fit.
    EXPECT_EQ(asText(*v, 'C').size(), 200u + 11u); // still the fixed form below 1e200
}

// Both marker texts are tried with each type. NULL gives an empty text or a zero, but 'O' still
// has no value.
TEST_F(VariableTest, NullTextsReadAsTheZeroOfEveryType) {
    for (const char* marker : {"\n", "\xB6"}) {
        for (char own : {'C', 'F', 'I', 'L', 'M', 'Q', 'D', 'T', '!'}) {
            auto v = literal(own, marker);
            ASSERT_TRUE(v->isNull()) << own;
            EXPECT_EQ(asText(*v, 'C'), "") << own;
            EXPECT_EQ(asText(*v, 'D'), "") << own;
            EXPECT_EQ(asText(*v, 'F'), "0") << own;
            EXPECT_EQ(asText(*v, 'L'), "0") << own;
            EXPECT_EQ(asText(*v, 'M'), "0") << own;
            EXPECT_EQ(asText(*v, 'Q'), "0") << own;
            EXPECT_EQ(asText(*v, 'O'), "<none>") << own;
        }
    }
    // Only the marker alone is NULL; a missing text leaves the value.
    auto v = literal('C', "\n\n");
    EXPECT_FALSE(v->isNull());
    v->setCStringValue(nullptr);
    EXPECT_STREQ(v->forceToType('C').text(), "\n\n");
}

TEST_F(VariableTest, DatesAndTimesFromTexts) {
    // The month comes first: this is 3 February. Stored dates begin with '@' and stored times with
    // '#'.
    auto d = literal('D', "02/03/2001");
    EXPECT_EQ(asText(*d, 'D'), "@2001-02-03");
    char display[64] = "@2001-02-03";
    // Converts in place, which is why the buffer starts out with the stored form and has room to
    // spare.
    ConvertTypes::convertFromDate(display, sizeof display);
    EXPECT_EQ(asText(*d, 'C'), display);
    EXPECT_EQ(asText(*d, 'T'), "<none>");
    EXPECT_EQ(asText(*d, 'F'), "<none>");

    auto t = literal('T', "13:05");
    EXPECT_EQ(asText(*t, 'T'), "#13:05");
    EXPECT_EQ(asText(*t, 'D'), "<none>");

    // A text asked as a date is converted, also when its written form is long.
    auto c = literal('C', "February 3, 2001");
    EXPECT_EQ(asText(*c, 'D'), "@2001-02-03");
    // Asking for a date leaves the value as it was, so the original wording is still there.
    EXPECT_EQ(asText(*c, 'C'), "February 3, 2001");
}

TEST_F(VariableTest, LongTextsAreCutAtTheValueLimit) {
    const std::string longText(400, 'x');
    auto v = literal('C', longText.c_str());
    EXPECT_EQ(asText(*v, 'C'), std::string(255, 'x'));
    // Operand and target are the same object here. The sum would be 510 characters and is cut to
    // 255 again.
    v->varAdd(v.get());
    EXPECT_EQ(asText(*v, 'C').size(), 255u);
}

// The target's own type decides the form: 12.34 of money becomes the number 12.34 in an 'F' and
// "$12.34" in a 'C'. NULL passes between types as well, here from 'I' to 'L'. A null source gives
// nullptr instead of the target.
TEST_F(VariableTest, SetValueCopiesNullStateAndConvertedValue) {
    auto money = literal('M', "12.34");
    Variable target;
    target.setType('F');
    EXPECT_EQ(target.setValue(money.get()), &target);
    EXPECT_DOUBLE_EQ(target.forceToType('F').real(), 12.34);
    target.setType('C');
    target.setValue(money.get());
    EXPECT_EQ(asText(target, 'C'), "$12.34");
    auto date = literal('D', "Feb 3, 2001");
    target.setType('D');
    target.setValue(date.get());
    EXPECT_EQ(asText(target, 'D'), "@2001-02-03");
    auto null = literal('I', "\n");
    target.setType('L');
    target.setValue(null.get());
    EXPECT_TRUE(target.isNull());
    EXPECT_EQ(target.setValue(nullptr), nullptr);
}

TEST_F(VariableTest, OwnComparisonAndArithmetic) {
    auto a = literal('I', "7");
    auto b = literal('C', "2");
    // The answer is a pointer used as a truth value: the variable itself for true, nullptr for
    // false.
    EXPECT_EQ(a->cmpWith(b.get(), '>'), a.get());
    EXPECT_EQ(a->cmpWith(b.get(), 'L'), nullptr);
    EXPECT_EQ(a->cmpWith(b.get(), '!'), a.get());
    EXPECT_EQ(a->cmpWith(b.get(), '='), nullptr); // "=" is not one of its operators
    a->varDiv(b.get());
    EXPECT_EQ(asText(*a, 'L'), "3");
    auto zero = literal('I', "0");
    // Dividing by zero gives 0 and does not trap.
    a->varDiv(zero.get());
    EXPECT_EQ(asText(*a, 'L'), "0");

    auto m = literal('M', "12.50");
    auto two = literal('I', "2");
    // The factor counts as a plain number: 1250 hundredths times 2 is 2500. Were it scaled to
    // hundredths too, the product would be 250000.
    m->varMult(two.get());
    EXPECT_EQ(asText(*m, 'M'), "2500");
    m->varDiv(two.get());
    EXPECT_EQ(asText(*m, 'M'), "1250");

    auto text = literal('C', "ab");
    text->varAdd(two.get());
    EXPECT_EQ(asText(*text, 'C'), "ab2");
    // A text can be added to but not subtracted from, so it stays unchanged.
    text->varSubtract(two.get());
    EXPECT_EQ(asText(*text, 'C'), "ab2");

    auto p = literal('I', "2");
    auto ten = literal('I', "10");
    p->varPower(ten.get());
    // The power changes the variable's own type from 'I' to 'F'.
    EXPECT_EQ(p->naturalType(), 'F');
    EXPECT_DOUBLE_EQ(p->forceToType('F').real(), 1024.0);

    Variable result;
    auto four = literal('I', "4");
    // The root goes into the argument, and the return value tells whether there was one: zero
    // gives nullptr and leaves "0.0" in the result.
    EXPECT_EQ(four->varSQRT(&result), four.get());
    EXPECT_STREQ(result.charvalue(), "2.0000000000");
    EXPECT_EQ(zero->varSQRT(&result), nullptr);
    EXPECT_STREQ(result.charvalue(), "0.0");
}

TEST_F(VariableTest, FieldReferenceTypes) {
    CalcVariable ref;
    for (char keep : {'!', 'D', 'F', 'I', 'L', 'M', 'Q', 'T'}) {
        ref.setType(keep);
        EXPECT_EQ(ref.naturalType(), keep);
    }
    // Any type outside the kept ones falls back to 'C'.
    for (char other : {'C', 'O', 'X', '\0'}) {
        ref.setType(other);
        EXPECT_EQ(ref.naturalType(), 'C');
    }
    ref.setField(std::string(80, 'f').c_str());
    ref.setTable(std::string(80, 't').c_str());
    EXPECT_EQ(std::strlen(ref.fieldName()), 50u);
    EXPECT_EQ(std::strlen(ref.tableName()), 50u);
}

// A row of a table slot as a stored record: the bytes of its columns.
class RowRecord : public record {
public:
    explicit RowRecord(const std::string& value) : bytes_(value) {
        // Points into this object's own string, so a RowRecord must not be copied or moved: base_
        // would go on pointing at the old bytes.
        base_ = reinterpret_cast<unsigned char*>(bytes_.data());
    }

private:
    std::string bytes_;
};

TEST_F(VariableTest, LoadsStoredValuesAndTheirNullSentinels) {
    struct Load {
        char type;
        const char* stored;
        bool null;
        const char* text;
    };
    const Load cases[] = {
        {'C', "abc", false, "abc"}, {'C', "\n", true, ""}, {'C', "", false, ""},
        {'I', "12", false, "12"},   {'I', "\n", true, ""}, {'L', "-3", false, "-3"},
        {'M', "1.25", false, "$1.25"}, {'M', "\n", true, ""}, {'Q', "77", false, "77"}, {'Q', "\n", true, ""},
        {'F', "0.5", false, "0.5000000000"}, {'F', "\n", true, ""}, {'!', "\n", true, ""},
        {'D', "\n", true, ""}, {'T', "\n", true, ""},
    };
    for (const Load& c : cases) {
        TestRow row;
        // Slot 2 and column 4 are not the defaults, so the load succeeds only if both locations
        // set below are used.
        row.set(2, 4, c.type, c.stored);
        CalcVariable ref;
        ref.setType(c.type);
        ref.setTableLocation(2);
        ref.setFieldLocation(4);
        ref.setValueUsingTempRecord(row);
        EXPECT_EQ(ref.isNull(), c.null) << c.type << " " << c.stored;
        EXPECT_STREQ(ref.forceToType('C').text(), c.text) << c.type << " " << c.stored;
        if (c.null) {
            EXPECT_EQ(ref.forceToType('F').real(), 0.0);
            EXPECT_EQ(ref.forceToType('M').int64(), 0);
        }
    }
}

TEST_F(VariableTest, LoadsDatesAndTimesWithTheirDisplayForms) {
    TestRow row;
    row.set(0, 0, 'D', "@2001-02-03");
    row.set(0, 1, 'T', "#13:05");
    // date sets neither location and time sets only its column, so this also relies on both
    // starting at 0.
    CalcVariable date, time;
    date.setType('D');
    time.setType('T');
    time.setFieldLocation(1);
    date.setValueUsingTempRecord(row);
    time.setValueUsingTempRecord(row);
    char display[64] = "@2001-02-03";
    ConvertTypes::convertFromDate(display, sizeof display);
    EXPECT_STREQ(date.forceToType('D').text(), "@2001-02-03");
    EXPECT_STREQ(date.forceToType('C').text(), display);
    // Guards the test itself: if the display form equalled the stored one, the two checks before
    // could not tell 'C' from 'D'.
    EXPECT_STRNE(display, "@2001-02-03");
    char shownTime[64] = "#13:05";
    ConvertTypes::convertFromTime(shownTime, sizeof shownTime);
    EXPECT_STREQ(time.forceToType('T').text(), "#13:05");
    EXPECT_STREQ(time.forceToType('C').text(), shownTime);
    EXPECT_FALSE(time.forceToType('D'));
}

TEST_F(VariableTest, EmptyOuterJoinSlotAndCandidateRow) {
    TestRow row;
    row.set(0, 0, 'I', "5");
    row.set(1, 0, 'I', "6");
    CalcVariable ref;
    ref.setType('I');
    ref.setTableLocation(1);
    ref.setValueUsingTempRecord(row);
    EXPECT_EQ(ref.forceToType('L').int32(), 6);
    // The earlier 6 must not linger: an emptied slot has to load as NULL.
    row.empty(1);
    ref.setValueUsingTempRecord(row);
    EXPECT_TRUE(ref.isNull());
    EXPECT_EQ(ref.forceToType('L').int32(), 0);

    // The candidate row of the slot under test is read instead of the joined one.
    std::string stored;
    storedValueFromText('I', "41", stored);
    RowRecord candidate(stored);
    // The last argument names the slot the candidate stands for. Slot 1 is still empty in the row,
    // so 41 can only come from the candidate; without a candidate the slot reads as NULL, and a
    // reference to slot 0 still reads the row.
    ref.setValueUsingTempRecord(row, &candidate, 1);
    EXPECT_FALSE(ref.isNull());
    EXPECT_EQ(ref.forceToType('L').int32(), 41);
    ref.setValueUsingTempRecord(row, nullptr, 1);
    EXPECT_TRUE(ref.isNull());
    ref.setTableLocation(0);
    ref.setValueUsingTempRecord(row, &candidate, 1);
    EXPECT_EQ(ref.forceToType('L').int32(), 5);
}

TEST(StatementArenaTest, DestroysEverythingInOneStep) {
    // Static because a local struct may not use an automatic variable of the function around it.
    static int alive = 0;
    struct Counted {
        Counted() { ++alive; }
        ~Counted() { --alive; }
        // Makes each object at least 300 bytes, hence the 300000 expected below.
        char room[300];
    };
    {
        StatementArena arena;
        for (int i = 0; i < 1000; ++i) arena.make<Counted>();
        EXPECT_EQ(alive, 1000);
        EXPECT_GE(arena.bytesUsed(), 300000u);
        arena.reset();
        EXPECT_EQ(alive, 0);
        // Made after the reset to show that the arena can be used again; its destructor has to
        // destroy this one.
        arena.make<Counted>();
        void* big = arena.allocate(1 << 20, 16);
        // Writes every byte, so a block smaller than asked for would show under the sanitizers.
        std::memset(big, 1, 1 << 20);
    }
    EXPECT_EQ(alive, 0);
}

} // namespace
} // namespace qv
