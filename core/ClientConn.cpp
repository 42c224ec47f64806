#include "core/ClientConn.h"
#include "core/Text.h"

namespace qv {

void ClientConn::setMessage(const char* text) {
    copyLimited(message_, sizeof message_, text ? text : "");
}

} // namespace qv
