// The first cell of every row a query streamed to the recording client:
// the chunks, then the final bytes of the executor's buffer.
#pragma once

#include "EngineFixture.h"

#include <string>
#include <vector>

namespace qvtest {

inline std::vector<std::string> firstColumnOf(const RecordingClient& client, qv::executor& ex) {
    if (client.headers.empty()) return {};
    size_t columns = std::stoul(client.headers.back().textOr("columnsReturned"));
    std::string bytes;
    for (const std::string& c : client.chunks) bytes += c;
    int32_t n = 0;
    if (const char* p = ex.getBuffer(&n)) bytes.append(p, static_cast<size_t>(n));
    std::vector<std::string> out;
    size_t cell = 0;
    for (size_t at = 0; at < bytes.size(); ++cell) {
        size_t end = bytes.find('\0', at);
        if (cell % columns == 0) out.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

} // namespace qvtest
