/*
 * Passes the creation of sub-queries to one maker shared by the whole process, and lets a
 * sub-query split a text into its own token list, which nextToken then walks by index.
 */
#include "sql/SubSelect.h"

#include "sql/TokenSource.h"
#include "sql/XQOptimize.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<SubSelect::Maker> gMaker{nullptr};
} // namespace

void SubSelect::setMaker(Maker maker) noexcept { gMaker.store(maker, std::memory_order_release); }

SubSelect* SubSelect::createSubStatement(int32_t& index, ClientConn* conn, TokenSource& source,
                                         CalcColumn& calcCol) {
    // Loaded once, so the pointer tested is the one called even if setMaker runs meanwhile;
    // acquire pairs with the release store there.
    const Maker maker = gMaker.load(std::memory_order_acquire);
    return maker ? maker(index, conn, source, calcCol) : nullptr;
}

int32_t SubSelect::tokenize(const char* sql) {
    tokenList_.reset();
    Tokenized t = XQTokenize::tokenizeSQL(sql);
    if (t.fault) return 0;
    tokenList_ = std::move(t.tokens);
    if (tokenList_) XQOptimize::optimizeSQL(tokenList_.get());
    return 1;
}

int32_t SubSelect::nextToken(int32_t& index, std::string& text) {
    // The same reading as any token list's; only the current token is ours.
    const int32_t at = index;
    const int32_t number = TokenListSource(tokenList_.get()).nextToken(index, text);
    // An unmoved index means nothing was read, so the last token read stays current.
    if (index != at) currentToken_ = static_cast<uint32_t>(at);
    return number;
}

} // namespace qv
