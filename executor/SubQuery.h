// The sub-query maker the executor installs into the expression parser
// (sql/SubSelect.h): a parenthesised SELECT parsed from the enclosing
// statement's tokens into a search of its own and answered in process.
#pragma once

#include <cstdint>

namespace qv {

class CalcColumn;
class ClientConn;
class SubSelect;
class TokenSource;

SubSelect* makeSubQuery(int32_t& index, ClientConn* conn, TokenSource& source, CalcColumn& calcCol);

// Searches run by the sub-queries of finished statements since start (tests
// read it to see that an uncorrelated sub-query searches once and a
// correlated one per outer row); a statement's searches count when its
// sub-queries are freed with its expressions.
uint64_t subQueryRuns();

} // namespace qv
