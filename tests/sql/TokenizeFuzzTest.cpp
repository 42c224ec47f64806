// Random texts through the tokenizer and the parenthesis pass, checked for the
// invariants every caller relies on; bounded so that it runs quickly under
// the sanitizers.
#include "TokenLists.h"

#include "sql/TokenNumbers.h"
#include "sql/XQOptimize.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace qv {
namespace {

using qvtest::Tok;
using qvtest::Tokens;

// Feeds random texts to the tokenizer and checks that each gives either a fault placed inside the
// text or tokens with known numbers and rising positions. checkText holds these checks; when there
// is a list, it also runs the parenthesis pass on it and compares the other tokens before and
// after. The two random tests only build texts for it, from raw bytes and from fragments. The
// thread test stands apart and moves finished lists from the threads that made them to others that
// free them.
bool isKnownNumber(int32_t n) {
    if (*tok::tokenText(n)) return true;
    switch (n) {
    case tok::String: case tok::Integer: case tok::Float: case tok::Label:
    case tok::StartTransaction: case tok::ForUpdate: case tok::RollbackLocks: case tok::Default:
    case tok::Tail: case tok::SetServerSeed: case tok::CreateUniqueIndex: case tok::NoIndex:
    case tok::NestedTransaction: case tok::NestedCommit: case tok::NestedRollback:
    case tok::DescribeResults:
        return true;
    default:
        return false;
    }
}

void checkText(const std::string& sql) {
    Tokens t(sql);
    // A fault comes without a list. An empty text could not meet both position checks, so it must
    // not give a fault.
    if (t.fault()) {
        EXPECT_EQ(t.list(), nullptr);
        EXPECT_GE(t.fault()->position, 0);
        EXPECT_LT(static_cast<size_t>(t.fault()->position), sql.size());
        EXPECT_FALSE(t.fault()->nearText.empty());
        return;
    }
    const std::vector<Tok> all = t.all();
    // Starts below 0 so that a first token at position 0 passes the strict comparison.
    int32_t last = -1;
    // nextToken needs the number before, since a minus after a label or a number is an operator
    // but elsewhere can be a sign. End stands for the start of the text.
    int32_t previous = tok::End;
    for (const Tok& tk : all) {
        ASSERT_TRUE(isKnownNumber(tk.number)) << tk.number;
        ASSERT_GT(tk.pos, last);
        ASSERT_LT(static_cast<size_t>(tk.pos), sql.size());
        last = tk.pos;
        // The lexer step from the token's position reads the same token again.
        int32_t consumed = 0;
        std::string text;
        LexFault fault;
        ASSERT_EQ(nextToken(std::string_view(sql).substr(static_cast<size_t>(tk.pos)), consumed, text, &fault,
                            previous),
                  tk.number);
        previous = tk.number;
        ASSERT_EQ(text, tk.text);
        ASSERT_GT(consumed, 0);
        if (tk.number == tok::Label) {
            ASSERT_FALSE(tk.text.empty());
        }
        if (tk.number == tok::String) {
            ASSERT_LE(tk.text.size(), kQuotedTextMax);
        }
    }
    if (!t.list()) return;

    // The pass removes parentheses and nothing else.
    std::vector<int32_t> before;
    for (const Tok& tk : all) {
        if (tk.number != tok::LeftParen && tk.number != tok::RightParen) before.push_back(tk.number);
    }
    XQOptimize::optimizeSQL(t.list());
    std::vector<int32_t> after;
    // Read anew because the pass changes the list in place, while `all` is a copy from before it.
    for (int32_t n : t.numbers()) {
        if (n != tok::LeftParen && n != tok::RightParen) after.push_back(n);
    }
    EXPECT_EQ(before, after);
}

TEST(TokenizeFuzz, RandomBytes) {
    std::mt19937 rng(20240607);
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 119.
        std::string sql(rng() % 120, '\0');
        for (char& c : sql) c = static_cast<char>(rng() & 0xFF);
        checkText(sql);
    }
}

TEST(TokenizeFuzz, RandomFragments) {
    // Joined at random, these pieces complete keywords, just miss them, or leave a quote open: "IS
    // NOT " may meet "NULL", and "-" may meet "0x".
    static const char* const kFragments[] = {
        "SELECT ", "select", "FROM ", "WHERE ", "where", "AND ", "OR ", "(", ")", "((", "))", "'", "\"",
        "\xB6", "\\", "''", "NULL", "null_", "IS NOT ", "IN(", "NOT IN ", "0x", "-0x", "-", "1", "9.5",
        "ffff", "ORDER BY ", "GROUP BY ", "DESC", "ASC", ",", ";", "$", " ", "  ", "\t", "\r\n", "\n",
        "a", "_t", "%", "=", "<>", "!", "!=", "COMMIT", "ROLLBACK", "FOR UPDATE", "INDEX", "NONE ",
        "COUNT(", "DATE(", "IF(", "GETROW", "\x01", "~", "\xC3\xA9",
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        std::string sql;
        const int parts = static_cast<int>(rng() % 24);
        for (int p = 0; p < parts; ++p) sql += kFragments[rng() % std::size(kFragments)];
        checkText(sql);
    }
}

// Lists made on some threads and freed on others, as executors and the
// threads that clean up after them do.
TEST(TokenizeThreads, ListsMadeAndFreedOnDifferentThreads) {
    constexpr int kThreads = 4;
    constexpr int kStatements = 300;
    // Sized before the threads start; each maker appends to its own element, so no lock is needed.
    std::vector<std::vector<TokenList>> made(kThreads);
    std::vector<std::thread> makers;
    for (int k = 0; k < kThreads; ++k) {
        makers.emplace_back([k, &made] {
            for (int i = 0; i < kStatements; ++i) {
                std::string sql = "SELECT a, b FROM t" + std::to_string(k) + " WHERE (id = " + std::to_string(i) +
                                  ") AND name = 'n" + std::string(static_cast<size_t>(i % 40), 'x') + "'";
                Tokenized r = XQTokenize::tokenizeSQL(sql);
                ASSERT_TRUE(r.tokens);
                XQOptimize::optimizeSQL(r.tokens.get());
                made[static_cast<size_t>(k)].push_back(std::move(r.tokens));
            }
        });
    }
    // Joining all makers first means that the freers see finished lists.
    for (auto& m : makers) m.join();
    std::vector<std::thread> freers;
    for (int k = 0; k < kThreads; ++k) {
        // Shifted by one: freer 0 takes the lists of maker 1, freer 3 those of maker 0.
        freers.emplace_back([&list = made[static_cast<size_t>((k + 1) % kThreads)]] {
            for (TokenList& l : list) {
                ASSERT_EQ(l->count(), 14u); // 16 tokens, one pair removed
                l.reset();
            }
        });
    }
    for (auto& f : freers) f.join();
}

} // namespace
} // namespace qv
