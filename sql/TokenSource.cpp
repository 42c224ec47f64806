/*
 * Walks a token list by an index the caller holds; an index outside the list, negative ones
 * included, reads as token 0 with empty text and stays unmoved.
 */
#include "sql/TokenSource.h"

#include "core/QVList.h"
#include "sql/XQToken.h"

namespace qv {

int32_t TokenListSource::nextToken(int32_t& index, std::string& text) {
    if (!tokens_ || index < 0 || static_cast<uint32_t>(index) >= tokens_->count()) {
        text.clear();
        return 0;
    }
    const auto* token = static_cast<const XQToken*>(tokens_->objectAt(static_cast<uint32_t>(index)));
    ++index;
    if (token->hasOwnText()) {
        text.assign(token->ownText());
    } else {
        text.assign(token->tokenString());
    }
    return token->tokenValue();
}

} // namespace qv
