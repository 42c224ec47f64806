#include "sql/SubSelect.h"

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

} // namespace qv
