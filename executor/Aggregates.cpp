// The aggregate functions of a column over a list of joined rows: COUNT,
// SUM, AVG, MIN and MAX, answered as display text (the empty text is NULL).
#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/Text.h"
#include "executor/Aggregates.h"
#include "executor/executor.h"
#include "sql/InfoRoot.h"
#include "sql/tempRecord.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/TableCursor.h"
#include "storage/Table.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {

// "%.10f" with a point whatever the locale.
std::string fixed10(double d) {
    // 400 bytes hold the longest finite double: a sign, 309 digits, the point and 10 decimals make
    // 321. The value 2.5 gives "2.5000000000".
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 10);
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string();
}

std::string decimal(int64_t v) { return std::to_string(v); }

// A failed conversion gives the empty text, which stands for NULL in an answer.
std::string money(int64_t hundredths) {
    char text[64];
    return ConvertTypes::LongLongToMoney(hundredths, text, sizeof text) ? std::string(text) : std::string();
}

std::string dateTime(double seconds) {
    char text[64];
    return ConvertTypes::floatToDateTime(seconds, text, sizeof text) ? std::string(text) : std::string();
}

} // namespace

// A missing or unknown tag leaves fn_ at None: known() is then false, add passes over every value
// and answer gives the empty text.
AggregateFold::AggregateFold(const char* tag, int32_t field, char type) : type_(type) {
    if (!tag) return;
    if (std::strcmp(tag, "^CT") == 0) fn_ = Fn::Count;
    else if (std::strcmp(tag, "^SUM") == 0) fn_ = Fn::Sum;
    else if (std::strcmp(tag, "^AVG") == 0) fn_ = Fn::Avg;
    else if (std::strcmp(tag, "^MAX") == 0) fn_ = Fn::Max;
    else if (std::strcmp(tag, "^MIN") == 0) fn_ = Fn::Min;
    countsRows_ = fn_ == Fn::Count && field == 0;
}

void AggregateFold::add(const unsigned char* v) {
    if (broken_ || !readsValues() || !v || isNullValue(type_, v)) return;
    const bool first = count_ == 0;
    ++count_;
    switch (type_) {
    case 'I':
    case 'L':
    case 'M':
    case 'Q': {
        int64_t x = (type_ == 'I' || type_ == 'L') ? getLE32s(v) : getLE64s(v);
        isum_ += x;
        // The first value seeds the best, so the starting 0 never competes: MAX over -5 and -3
        // takes -5, then -3.
        if (first || (fn_ == Fn::Max && x > ibest_) || (fn_ == Fn::Min && x < ibest_)) ibest_ = x;
        break;
    }
    case '!':
    case 'F': {
        double x = getLEDouble(v);
        dsum_ += x;
        if (first || (fn_ == Fn::Max && x > dbest_) || (fn_ == Fn::Min && x < dbest_)) dbest_ = x;
        break;
    }
    case 'C':
    case 'D':
    case 'O':
    case 'T': {
        const char* x = reinterpret_cast<const char*>(v);
        // strtod reads the leading number, so "12 pcs" adds 12 and a text without a number adds 0.
        if (fn_ == Fn::Sum || fn_ == Fn::Avg) dsum_ += std::strtod(x, nullptr);
        // Texts are compared byte by byte in their stored form, not as numbers, so "9" is greater
        // than "10".
        if (first || (fn_ == Fn::Max && std::strcmp(x, tbest_.c_str()) > 0) ||
            (fn_ == Fn::Min && std::strcmp(x, tbest_.c_str()) < 0))
            tbest_ = limitText(x, 255);
        break;
    }
    default:
        // From here on add passes over further values and answer gives the empty text, for a COUNT
        // of the column too.
        broken_ = true;
        break;
    }
}

// rows is the number of joined rows, count_ only the values that were not NULL. Over three rows
// with one NULL, COUNT(*) answers 3 and COUNT of the column 2.
std::string AggregateFold::answer(int64_t rows) const {
    if (fn_ == Fn::None) return {};
    if (rows == 0) return fn_ == Fn::Count ? "0" : "";
    if (countsRows_) return std::to_string(rows);
    if (broken_) return {};
    const bool integer = type_ == 'I' || type_ == 'L' || type_ == 'M' || type_ == 'Q';
    switch (fn_) {
    case Fn::Count:
        return std::to_string(count_);
    case Fn::Sum:
        if (type_ == 'M') return money(isum_);
        if (integer) return decimal(isum_);
        return fixed10(dsum_);
    case Fn::Avg:
        if (count_ == 0) return {};
        // The 64-bit types divide as integers and drop the fraction, so 1 and 2 in a Q column
        // average to 1. The 32-bit types go through double and give "1.5000000000".
        if (type_ == 'M') return money(isum_ / count_);
        if (type_ == 'Q') return decimal(isum_ / count_);
        if (integer) return fixed10(static_cast<double>(isum_) / static_cast<double>(count_));
        return fixed10(dsum_ / static_cast<double>(count_));
    case Fn::Max:
    case Fn::Min:
        if (count_ == 0) return {};
        if (type_ == 'M') return money(ibest_);
        if (integer) return decimal(ibest_);
        if (type_ == '!') return dateTime(dbest_);
        if (type_ == 'F') return fixed10(dbest_);
        if (isTextType(type_)) {
            char shown[300];
            copyLimited(shown, sizeof shown, tbest_);
            // The stored form served the comparisons in add. Only the winner is turned into
            // display form, and only when it begins with the mark tested here.
            if (type_ == 'D' && shown[0] == '@') ConvertTypes::convertFromDate(shown, sizeof shown);
            if (type_ == 'T' && shown[0] == '#') ConvertTypes::convertFromTime(shown, sizeof shown);
            return shown;
        }
        return {};
    case Fn::None:
        break;
    }
    return {};
}

char* executor::sysFunction(const char* tag, int32_t field, int32_t slot, sList* list, char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    // Emptied first, so each early return below leaves the empty text, which is NULL.
    buffer[0] = 0;
    const int32_t rows = list ? list->count() : 0;
    if (rows == 0 || (tag && std::strcmp(tag, "^CT") == 0 && field == 0)) {
        // No value is read on this path, so the type 'C' has no effect. COUNT gives "0" or the
        // number of rows, another function over no rows the empty text.
        copyLimited(buffer, size, AggregateFold(tag, field, 'C').answer(rows));
        return buffer;
    }
    // The column's type comes from the table of the slot, not from the
    // first row, whose slot may be empty (an outer join without partner).
    InfoRoot* root = list->objectAt(0)->infoRoot();
    Table* table = root ? root->getTable(slot) : nullptr;
    if (!table || field < 0 || field >= table->numFields()) return buffer;
    AggregateFold fold(tag, field, table->getType(field));
    if (!fold.known()) return buffer;
    // The slot's rows are read as views through a key cursor, page at a
    // time (the caller holds the tables' read permissions); an empty slot
    // or a key without a row is passed over, as a failed pin was.
    std::vector<int32_t> keys;
    keys.reserve(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t key = list->objectAt(i)->getRecordLocation(slot);
        if (key >= 0) keys.push_back(key);
    }
    TableCursor cursor(table->elementList(), std::move(keys));
    while (const RowView* row = cursor.next()) fold.add(row->getField(field));
    // The size of the joined list is passed, not the number of keys. When the slot is empty in
    // every row, COUNT of the column is still 0, because it comes from count_.
    copyLimited(buffer, size, fold.answer(rows));
    return buffer;
}

} // namespace qv
