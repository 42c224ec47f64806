// The sub-query as expressions see it: a parenthesised SELECT inside an
// expression, on the right of IN or EXISTS or as a value of its own.
//
// The search that answers it is built elsewhere; this class is what the
// expression parser and the nodes call. A maker installed with setMaker
// builds the real sub-query; until one is installed, no sub-query can be
// made and an expression holding one does not parse.
//
// A sub-query whose references to outer tables were hung onto the outer
// expression (CalcColumn::addFillIn) is correlated and runs its search again
// at every evaluation; an uncorrelated one runs it once and keeps the answer.
#pragma once

#include "sql/CalcNode.h"
#include "sql/XQTokenize.h"

#include <cstdint>
#include <string>

namespace qv {

class CalcColumn;
class ClientConn;
class TokenSource;

class SubSelect : public CalcNode {
public:
    // Makes a sub-query in calcCol's arena, records calcCol as its owning
    // expression and parses the SELECT at index (which stands at the SELECT
    // token) up to and including the ")" that closes it. conn is the client
    // connection of the statement: the sub-query checks the select right of
    // each of its tables against it, always. Errors go to the source's client
    // connection as statement errors.
    using Maker = SubSelect* (*)(int32_t& index, ClientConn* conn, TokenSource& source, CalcColumn& calcCol);
    static void setMaker(Maker maker) noexcept;

    // The new sub-query, also when its SELECT did not parse (parsed() tells);
    // on success index stands after its ")". Nil when no maker is installed.
    static SubSelect* createSubStatement(int32_t& index, ClientConn* conn, TokenSource& source,
                                         CalcColumn& calcCol);

    // Reads the sub-query's SELECT from index; true with index after the
    // sub-query, false after an error already reported.
    virtual bool parseSelect(int32_t& index, ClientConn* conn, TokenSource& source) = 0;
    bool parsed() const noexcept { return parsed_; }

    // Runs the search unless the sub-query is uncorrelated and answered.
    CalcNode* evaluate() override = 0;
    // Element 0 evaluates first; the values of every column of each result
    // row, row after row; nil past the last.
    CalcNode* objectAt(uint32_t index) override = 0;
    // Evaluates first; true without a first result value or when it is NULL.
    bool isNull() override = 0;
    // The first result value in the type asked; without one the zero of the
    // type (0.0, the empty text, 0).
    ValueRef forceToType(char type) override = 0;
    // EXISTS: whether the search finds at least one row (remembered).
    bool performSearchNoResult() override = 0;
    // Lets go of the result values.
    void freeObjects() override = 0;

    char naturalType() const noexcept override { return naturalType_; }
    void setType(char type) override { naturalType_ = type; }

    // A token list of the sub-query's own, apart from the statement's: the
    // tokens of sql after the WHERE-parenthesis pass, replacing any list it
    // held. 1 when the text is tokenized (also when it holds no token); 0 on
    // a lexer fault, which leaves the list empty.
    int32_t tokenize(const char* sql);
    // Reads that list as a token source does: 0 (and an empty text) when it
    // is empty, index is at or past its end, or no token is there; otherwise
    // remembers index as the current token, copies the token's text (its own,
    // or the keyword's canonical text) and answers the token number with
    // index advanced. The statement's parsers read through the executor, so
    // in a running statement this list stays empty.
    int32_t nextToken(int32_t& index, std::string& text);
    uint32_t currentToken() const noexcept { return currentToken_; }
    // Result rows of the last run (0 before the first).
    int32_t rowsChanged() const noexcept { return rowsChanged_; }

protected:
    bool parsed_ = false;
    char naturalType_ = 0;
    int32_t rowsChanged_ = 0;

private:
    TokenList tokenList_;
    uint32_t currentToken_ = 0;
};

} // namespace qv
