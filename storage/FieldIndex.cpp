#include "storage/FieldIndex.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<FieldIndex::Maker> indexMaker{nullptr};
} // namespace

void FieldIndex::setMaker(Maker maker) { indexMaker.store(maker); }

Ref<FieldIndex> FieldIndex::make(bool unique) {
    Maker maker = indexMaker.load();
    return maker ? maker(unique) : nullptr;
}

} // namespace qv
