#include "storage/KeptReads.h"

#include <cstddef>
#include <vector>

namespace qv {

namespace {
// At most one entry per sub-query of the thread's running statement.
thread_local std::vector<KeptReads::Holder*> holders;
} // namespace

void KeptReads::add(Holder* holder) { holders.push_back(holder); }

void KeptReads::remove(Holder* holder) {
    for (size_t i = holders.size(); i-- > 0;)
        if (holders[i] == holder) {
            holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

void KeptReads::giveBackAll() {
    if (holders.empty()) return;
    // Holders stay in the list while they answer; the ones that gave back
    // leave it.
    std::vector<Holder*> giving;
    giving.swap(holders);
    for (Holder* h : giving)
        if (!h->giveBackKeptReads()) holders.push_back(h);
}

} // namespace qv
