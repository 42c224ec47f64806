// The aggregate functions of a column over a list of joined rows: COUNT,
// SUM, AVG, MIN and MAX, answered as display text (the empty text is NULL).
#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/Text.h"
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
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 10);
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string();
}

std::string decimal(int64_t v) { return std::to_string(v); }

std::string money(int64_t hundredths) {
    char text[64];
    return ConvertTypes::LongLongToMoney(hundredths, text, sizeof text) ? std::string(text) : std::string();
}

std::string dateTime(double seconds) {
    char text[64];
    return ConvertTypes::floatToDateTime(seconds, text, sizeof text) ? std::string(text) : std::string();
}

enum class Fn { Count, Sum, Avg, Max, Min, None };

Fn functionOf(const char* tag) {
    if (!tag) return Fn::None;
    if (std::strcmp(tag, "^CT") == 0) return Fn::Count;
    if (std::strcmp(tag, "^SUM") == 0) return Fn::Sum;
    if (std::strcmp(tag, "^AVG") == 0) return Fn::Avg;
    if (std::strcmp(tag, "^MAX") == 0) return Fn::Max;
    if (std::strcmp(tag, "^MIN") == 0) return Fn::Min;
    return Fn::None;
}

} // namespace

char* executor::sysFunction(const char* tag, int32_t field, int32_t slot, sList* list, char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    buffer[0] = 0;
    const Fn fn = functionOf(tag);
    if (fn == Fn::None) return buffer;
    const int32_t rows = list ? list->count() : 0;
    // COUNT over no rows is 0; every other aggregate of no value is NULL.
    if (rows == 0) {
        if (fn == Fn::Count) copyLimited(buffer, size, "0");
        return buffer;
    }
    if (fn == Fn::Count && field == 0) {
        copyLimited(buffer, size, std::to_string(rows));
        return buffer;
    }
    // The column's type comes from the table of the slot, not from the
    // first row, whose slot may be empty (an outer join without partner).
    InfoRoot* root = list->objectAt(0)->infoRoot();
    Table* table = root ? root->getTable(slot) : nullptr;
    if (!table || field < 0 || field >= table->numFields()) return buffer;
    const char type = table->getType(field);

    int64_t count = 0;
    int64_t isum = 0;     // I, L, M, Q: 64 bits, so a 32-bit column cannot wrap
    double dsum = 0;      // !, F and texts read as numbers
    int64_t ibest = 0;
    double dbest = 0;
    std::string tbest;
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
    while (const RowView* row = cursor.next()) {
        const unsigned char* v = row->getField(field);
        if (!v || isNullValue(type, v)) continue;
        const bool first = count == 0;
        ++count;
        switch (type) {
        case 'I':
        case 'L':
        case 'M':
        case 'Q': {
            int64_t x = (type == 'I' || type == 'L') ? getLE32s(v) : getLE64s(v);
            isum += x;
            if (first || (fn == Fn::Max && x > ibest) || (fn == Fn::Min && x < ibest)) ibest = x;
            break;
        }
        case '!':
        case 'F': {
            double x = getLEDouble(v);
            dsum += x;
            if (first || (fn == Fn::Max && x > dbest) || (fn == Fn::Min && x < dbest)) dbest = x;
            break;
        }
        case 'C':
        case 'D':
        case 'O':
        case 'T': {
            const char* x = reinterpret_cast<const char*>(v);
            if (fn == Fn::Sum || fn == Fn::Avg) dsum += std::strtod(x, nullptr);
            if (first || (fn == Fn::Max && std::strcmp(x, tbest.c_str()) > 0) ||
                (fn == Fn::Min && std::strcmp(x, tbest.c_str()) < 0))
                tbest = limitText(x, 255);
            break;
        }
        default:
            return buffer;
        }
    }

    std::string answer;
    const bool integer = type == 'I' || type == 'L' || type == 'M' || type == 'Q';
    const bool text = isTextType(type);
    switch (fn) {
    case Fn::Count:
        answer = std::to_string(count);
        break;
    case Fn::Sum:
        if (type == 'M')
            answer = money(isum);
        else if (integer)
            answer = decimal(isum);
        else
            answer = fixed10(dsum);
        break;
    case Fn::Avg:
        if (count == 0) break;
        if (type == 'M')
            answer = money(isum / count);
        else if (type == 'Q')
            answer = decimal(isum / count);
        else if (integer)
            answer = fixed10(static_cast<double>(isum) / static_cast<double>(count));
        else
            answer = fixed10(dsum / static_cast<double>(count));
        break;
    case Fn::Max:
    case Fn::Min:
        if (count == 0) break;
        if (type == 'M')
            answer = money(ibest);
        else if (integer)
            answer = decimal(ibest);
        else if (type == '!')
            answer = dateTime(dbest);
        else if (type == 'F')
            answer = fixed10(dbest);
        else if (text) {
            char shown[300];
            copyLimited(shown, sizeof shown, tbest);
            if (type == 'D' && shown[0] == '@') ConvertTypes::convertFromDate(shown, sizeof shown);
            if (type == 'T' && shown[0] == '#') ConvertTypes::convertFromTime(shown, sizeof shown);
            answer = shown;
        }
        break;
    case Fn::None:
        break;
    }
    copyLimited(buffer, size, answer);
    return buffer;
}

} // namespace qv
