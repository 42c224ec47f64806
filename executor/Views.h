// CREATE VIEW and the view expansion of statements (executor/Views.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class ClientConn;
class executor;
class QVList;

// The CREATE VIEW handler: 1 when the view joined the view list, 0 after a
// statement error (nothing kept). Installed in the dispatch table.
int32_t sysCreateView(executor& ex, ClientConn* conn);

// Rewrites every view of the server's view list into tokens; the caller
// holds the view-list lock (the dispatcher's view replacement).
void expandViews(QVList* tokens);

// The views file's lines (taken under the view-list lock), and the statement
// to run for one line when loading (nothing for a line that is no CREATE
// VIEW statement).
std::vector<std::string> viewFileLines();
std::optional<std::string> viewFileStatement(std::string_view line);

} // namespace qv
