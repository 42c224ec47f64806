// A result's bytes as rows of cells: each cell ends with a zero byte, a NULL
// is the one byte 0xB6 (given as "NULL"), and every columns cells make a row.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

using Rows = std::vector<std::vector<std::string>>;

inline Rows resultRows(const std::string& bytes, size_t columns) {
    Rows rows;
    std::vector<std::string> row;
    for (size_t at = 0; columns > 0 && at < bytes.size();) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        std::string cell = bytes.substr(at, end - at);
        row.push_back(cell == "\xB6" ? "NULL" : cell);
        at = end + 1;
        if (row.size() == columns) {
            rows.push_back(row);
            row.clear();
        }
    }
    return rows;
}

} // namespace qvtest
