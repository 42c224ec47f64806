// The sub-query maker the executor installs into the expression parser
// (sql/SubSelect.h): a parenthesised SELECT run by an executor of its own.
#pragma once

#include <cstdint>

namespace qv {

class CalcColumn;
class ClientConn;
class SubSelect;
class TokenSource;

SubSelect* makeSubQuery(int32_t& index, ClientConn* conn, TokenSource& source, CalcColumn& calcCol);

// Runs of sub-query SELECTs since start (tests read it to see that an
// uncorrelated sub-query runs once).
uint64_t subQueryRuns();

} // namespace qv
