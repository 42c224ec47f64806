// Where the expression and statement parsers read a statement's tokens: the
// running executor, or a plain token list.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class ClientConn;
class QVList;

class TokenSource {
public:
    virtual ~TokenSource() = default;
    // The number of the token at index (0 past the end), its text copied into
    // text (its own text, or the keyword's canonical text), index advanced by
    // one.
    virtual int32_t nextToken(int32_t& index, std::string& text) = 0;
    // Where statement errors go; nil for a statement without a client.
    virtual ClientConn* clientConnection() = 0;
    // The statement text being run.
    virtual const char* sqlData() = 0;
};

// A token source over a token list (of XQToken) that it does not own.
class TokenListSource final : public TokenSource {
public:
    TokenListSource(const QVList* tokens, ClientConn* conn = nullptr, const char* sql = "")
        : tokens_(tokens), conn_(conn), sql_(sql ? sql : "") {}

    int32_t nextToken(int32_t& index, std::string& text) override;
    ClientConn* clientConnection() override { return conn_; }
    const char* sqlData() override { return sql_; }

private:
    const QVList* tokens_;
    ClientConn* conn_;
    const char* sql_;
};

} // namespace qv
