#include "sql/SubSelect.h"

#include "core/QVList.h"
#include "sql/XQOptimize.h"
#include "sql/XQToken.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<SubSelect::Maker> gMaker{nullptr};
} // namespace

void SubSelect::setMaker(Maker maker) noexcept { gMaker.store(maker, std::memory_order_release); }

SubSelect* SubSelect::createSubStatement(int32_t& index, ClientConn* conn, TokenSource& source,
                                         CalcColumn& calcCol) {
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
    text.clear();
    const QVList* list = tokenList_.get();
    if (!list || index < 0 || static_cast<uint32_t>(index) >= list->count()) return 0;
    const auto* token = static_cast<const XQToken*>(list->objectAt(static_cast<uint32_t>(index)));
    if (!token) return 0;
    currentToken_ = static_cast<uint32_t>(index);
    if (token->hasOwnText())
        text.assign(token->ownText());
    else if (const char* s = token->tokenString())
        text.assign(s);
    ++index;
    return token->tokenValue();
}

} // namespace qv
