#include "core/QVObject.h"

#include <cassert>
#include <cstdio>

namespace qv {

QVObject* QVObject::retain() const noexcept {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return const_cast<QVObject*>(this);
}

void QVObject::release() const noexcept {
    int32_t before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        delete this;
        return;
    }
    if (before <= 0) {
        // Over-release: someone gave back a reference it never had. Leave the
        // object alone (it may already be gone) and make the fault visible.
        refs_.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "internal fault: object %p released below zero\n",
                     static_cast<const void*>(this));
        assert(!"reference count below zero");
    }
}

} // namespace qv
