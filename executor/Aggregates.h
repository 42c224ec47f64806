// One aggregate function (COUNT, SUM, AVG, MIN, MAX) folded over the values
// of one column, row by row, and its answer as display text (the empty text
// is NULL). sysFunction folds the rows of a result list; SELECT folds the
// rows of its search as they are met when it keeps none. Both go through
// this class, so both answer alike.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class AggregateFold {
public:
    // tag: "^CT", "^SUM", "^AVG", "^MAX" or "^MIN"; type: the column's type
    // code; field 0 with "^CT" counts rows (COUNT(*)).
    AggregateFold(const char* tag, int32_t field, char type);

    // A usable function over a column of a known type.
    bool known() const noexcept { return fn_ != Fn::None; }
    // Whether value reading is needed at all (COUNT(*) reads none).
    bool readsValues() const noexcept { return fn_ != Fn::None && !countsRows_; }
    // One row's stored value; nil (an empty outer-join slot, a row that
    // could not be read) and NULL are passed over.
    void add(const unsigned char* value);
    // The answer after rows joined rows: COUNT over no rows is 0, any other
    // function of no row NULL.
    std::string answer(int64_t rows) const;

private:
    enum class Fn { Count, Sum, Avg, Max, Min, None };
    Fn fn_ = Fn::None;
    bool countsRows_ = false;
    bool broken_ = false;  // a column type the functions do not read
    char type_ = 0;
    int64_t count_ = 0;
    int64_t isum_ = 0;  // I, L, M, Q: 64 bits, so a 32-bit column cannot wrap
    double dsum_ = 0;   // !, F and texts read as numbers
    int64_t ibest_ = 0;
    double dbest_ = 0;
    std::string tbest_;
};

} // namespace qv
