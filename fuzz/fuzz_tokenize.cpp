// The lexer and the parenthesis pass over any statement text.
#include "fuzz/FuzzSupport.h"
#include "sql/XQOptimize.h"
#include "sql/XQToken.h"
#include "sql/XQTokenize.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = qvfuzz::bytesOf(data, size);
    qv::Tokenized r = qv::XQTokenize::tokenizeSQL(text);
    // Tokens and a fault exclude each other; a result with neither passes here.
    QV_FUZZ_CHECK(!(r.tokens && r.fault));
    if (r.fault) {
        // The position may equal size, so a fault can point just past the last byte.
        QV_FUZZ_CHECK(r.fault->position >= 0 && static_cast<size_t>(r.fault->position) <= size);
        QV_FUZZ_CHECK(!r.fault->message.empty());
    }
    if (r.tokens) {
        // Starting at -1 lets the first token sit at position 0. After that each position must be
        // greater than the last, so two tokens starting at 4 fail.
        int32_t last = -1;
        for (uint32_t i = 0; i < r.tokens->count(); ++i) {
            auto* t = static_cast<qv::XQToken*>(r.tokens->objectAt(i));
            QV_FUZZ_CHECK(t->charPosition() > last && static_cast<size_t>(t->charPosition()) < size);
            last = t->charPosition();
        }
        qv::XQOptimize::optimizeSQL(r.tokens.get());
    }
    // The C-string form stops at the first NUL.
    const std::string cText(text.substr(0, text.find('\0')));
    // Without a NUL, find gives npos and substr keeps the whole text.
    qv::Tokenized c = qv::XQTokenize::tokenizeSQL(cText.c_str());
    if (c.tokens) qv::XQOptimize::optimizeSQL(c.tokens.get());
    return 0;
}
