// The value conversions and LIKE. The input is a text and a pattern (split
// at the first newline) and a buffer size (the first byte). LIKE must agree
// with a plain recursive matcher; every in-place conversion either answers
// a text that fits its buffer or refuses and leaves the buffer alone.
#include "core/Collation.h"
#include "core/ConvertTypes.h"
#include "core/Like.h"
#include "core/Numbers.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The meaning of LIKE, written for clarity, not speed: "%" and "*" match any
// run, "?" and "_" one character, anything else a character of the same case
// weight. Memoised, so it is text length times pattern length.
bool reference(const std::string& t, const std::string& p) {
    std::vector<signed char> memo((t.size() + 1) * (p.size() + 1), -1);
    auto match = [&](auto&& self, size_t i, size_t j) -> bool {
        signed char& m = memo[i * (p.size() + 1) + j];
        if (m >= 0) return m;
        bool r;
        if (j == p.size()) r = i == t.size();
        else if (p[j] == '%' || p[j] == '*') r = self(self, i, j + 1) || (i < t.size() && self(self, i + 1, j));
        else if (i == t.size()) r = false;
        else if (p[j] == '?' || p[j] == '_') r = self(self, i + 1, j + 1);
        else r = qv::XQcharCaseCmp(t[i], p[j]) && self(self, i + 1, j + 1);
        m = r;
        return r;
    };
    return match(match, 0, 0);
}

// The text in a buffer of at least size bytes, as callers hold it.
void inPlace(char* (*convert)(char*, size_t), const std::string& text, size_t room) {
    const size_t size = std::max(room, text.size() + 1);
    std::vector<char> buffer(size);
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    const std::string before(buffer.data());
    char* out = convert(buffer.data(), size);
    if (out) {
        QV_FUZZ_CHECK(out == buffer.data() && std::strlen(out) < size);
    } else {
        QV_FUZZ_CHECK(before == buffer.data());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        qvfuzz::root();
        qv::ConvertTypes::initDefaults();
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 4096) return 0;
    const size_t bufferSize = static_cast<size_t>(data[0] % 64) + 1;
    std::string all(qvfuzz::bytesOf(data + 1, size - 1));
    all = all.substr(0, all.find('\0'));
    const size_t nl = all.find('\n');
    const std::string text = all.substr(0, nl);
    const std::string pattern = nl == std::string::npos ? std::string() : all.substr(nl + 1);

    if (text.size() <= 256 && pattern.size() <= 256) {
        QV_FUZZ_CHECK((qv::XQlikecmp(text.c_str(), pattern.c_str()) == 0) == reference(text, pattern));
    }

    for (auto convert : {qv::ConvertTypes::convertToDate, qv::ConvertTypes::convertFromDate,
                         qv::ConvertTypes::convertToTime, qv::ConvertTypes::convertFromTime,
                         qv::ConvertTypes::movePointToLeft, qv::ConvertTypes::movePointToRight}) {
        inPlace(convert, text, bufferSize);
    }
    std::vector<char> money(std::max(bufferSize, text.size() + 1));
    std::memcpy(money.data(), text.c_str(), text.size() + 1);
    (void)qv::ConvertTypes::MoneyToLong(money.data(), money.size());
    const int64_t hundredths = qv::ConvertTypes::MoneyToLongLong(text.c_str());
    char shown[64];
    (void)qv::ConvertTypes::LongLongToMoney(hundredths, shown, sizeof shown);
    (void)qv::ConvertTypes::dateTimeToFloat(text.c_str());
    (void)qv::ConvertTypes::isDateNumber(text.c_str());
    for (char type : {'D', 'T', '!'}) (void)qv::ConvertTypes::unreadableAs(type, text.c_str());
    QV_FUZZ_CHECK(qv::atoll(qv::lltoa(qv::atoll(text.c_str())).c_str()) == qv::atoll(text.c_str()));
    (void)qv::ahextoll(text.c_str());
    (void)qv::qv_atoi(text.c_str());
    for (char type : {'C', 'D', 'T', 'I', 'L', 'M', 'Q', 'F', '!'}) {
        char value[16] = {};
        std::memcpy(value, text.data(), std::min(text.size(), sizeof value));
        const void* v = (type == 'C' || type == 'D' || type == 'T') ? static_cast<const void*>(text.c_str()) : value;
        char out[128];
        qv::ConvertTypes::convertData(v, type, out, std::min(bufferSize, sizeof out), pattern.empty() ? '!' : 'D');
    }
    return 0;
}
