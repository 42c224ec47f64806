// A sequence of fixed-size items kept in caller-given order, in blocks of at
// most kBlock items, with positional access: what a sorted array offers
// (item at position p, position of a probe by binary search, walk in order)
// with insertion and removal in the middle costing O(kBlock + log n)
// amortised instead of a move of everything after p.
//
// Items are packed in each block (a block is one vector; blocks filled in
// order, as a load does, reach exactly kBlock items with no spare room). A
// Fenwick tree over the block sizes maps a position to its block in
// O(log blocks); a copy of each block's last item, in one array, makes the
// search for a probe's block one binary search there. A full block splits
// in two halves; a block that falls below a quarter merges with a
// neighbour when both fit in one, so there are never more than about
// 8n/kBlock + 1 blocks.
//
// No lock of its own: const members only read (several readers may share
// them), and the owner's writer excludes readers while it changes items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

template <class Item, size_t kBlock = 512>
class OrderedBlocks {
    static_assert(kBlock >= 8 && (kBlock & (kBlock - 1)) == 0, "kBlock: a power of two, so a block filled in order fits its room");

public:
    size_t size() const noexcept { return size_; }

    const Item& operator[](size_t pos) const noexcept {
        const auto [b, o] = locate(pos);
        return blocks_[b][o];
    }
    // For changing what an item carries, never where it sorts: the block
    // search reads a copy of each block's last item.
    Item& at(size_t pos) noexcept {
        const auto [b, o] = locate(pos);
        return blocks_[b][o];
    }

    // Puts item in pos's place, where it must sort as the item it replaces
    // (between its neighbours).
    void replace(size_t pos, const Item& item) noexcept {
        const auto [b, o] = locate(pos);
        blocks_[b][o] = item;
        if (o + 1 == blocks_[b].size()) lasts_[b] = item;
    }

    // The first position whose item is not before the probe (before(item)
    // is false); size() when every item is.
    template <class Before>
    size_t lowerBound(Before&& before) const {
        size_t lo = 0, hi = blocks_.size();  // the first block whose last item is not before
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (before(lasts_[mid])) lo = mid + 1;
            else hi = mid;
        }
        if (lo == blocks_.size()) return size_;
        const std::vector<Item>& block = blocks_[lo];
        size_t a = 0, z = block.size();
        while (a < z) {
            size_t mid = a + (z - a) / 2;
            if (before(block[mid])) a = mid + 1;
            else z = mid;
        }
        return prefix(lo) + a;
    }

    // Calls visit(item) for the items from position first on, in order,
    // while it answers true.
    template <class Visit>
    void forEachFrom(size_t first, Visit&& visit) const {
        if (first >= size_) return;
        auto [b, o] = locate(first);
        for (; b < blocks_.size(); ++b, o = 0) {
            for (; o < blocks_[b].size(); ++o) {
                if (!visit(blocks_[b][o])) return;
            }
        }
    }

    // Appends after the last item (a load, items already in order).
    void pushBack(const Item& item) {
        if (blocks_.empty() || blocks_.back().size() >= kBlock) {
            blocks_.emplace_back();
            blocks_.back().push_back(item);
            lasts_.push_back(item);
            tree_.push_back(0);
            const size_t i = blocks_.size();  // 1-based index of the new block
            // The new node covers blocks (i - lowbit(i), i].
            tree_[i - 1] = static_cast<uint32_t>(1 + prefix(i - 1) - prefix(i - (i & (0 - i))));
        } else {
            blocks_.back().push_back(item);
            lasts_.back() = item;
            add(blocks_.size() - 1, 1);
        }
        ++size_;
    }

    // Places item at pos (0..size()), moving the later ones up one place.
    void insert(size_t pos, const Item& item) {
        if (pos >= size_) return pushBack(item);
        auto [b, o] = locate(pos);
        std::vector<Item>& block = blocks_[b];
        block.insert(block.begin() + static_cast<std::ptrdiff_t>(o), item);
        ++size_;
        if (block.size() <= kBlock) {
            lasts_[b] = block.back();
            return add(b, 1);
        }
        std::vector<Item> upper(block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2), block.end());
        block.resize(block.size() / 2);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
        rebuild();
    }

    void erase(size_t pos) {
        if (pos >= size_) return;
        auto [b, o] = locate(pos);
        std::vector<Item>& block = blocks_[b];
        block.erase(block.begin() + static_cast<std::ptrdiff_t>(o));
        --size_;
        if (block.empty()) {
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
            return rebuild();
        }
        if (block.size() < kBlock / 4) {
            if (b + 1 < blocks_.size() && block.size() + blocks_[b + 1].size() <= kBlock) return mergeNext(b);
            if (b > 0 && block.size() + blocks_[b - 1].size() <= kBlock) return mergeNext(b - 1);
        }
        lasts_[b] = block.back();
        add(b, -1);
    }

    void clear() noexcept {
        blocks_.clear();
        lasts_.clear();
        tree_.clear();
        size_ = 0;
    }
    // Gives back the room of blocks not full (after a load or a build).
    void shrink() {
        for (std::vector<Item>& block : blocks_) block.shrink_to_fit();
        blocks_.shrink_to_fit();
        lasts_.shrink_to_fit();
        tree_.shrink_to_fit();
    }
    void reserve(size_t items) {
        blocks_.reserve(items / kBlock + 1);
        lasts_.reserve(items / kBlock + 1);
        tree_.reserve(items / kBlock + 1);
    }

private:
    // Sum of the sizes of blocks [0, b).
    size_t prefix(size_t b) const noexcept {
        size_t sum = 0;
        for (; b > 0; b &= b - 1) sum += tree_[b - 1];
        return sum;
    }
    void add(size_t b, int delta) noexcept {
        for (size_t i = b + 1; i <= tree_.size(); i += i & (0 - i)) tree_[i - 1] += static_cast<uint32_t>(delta);
    }
    // After blocks came or went: the last items and the tree anew.
    void rebuild() {
        lasts_.clear();
        for (const std::vector<Item>& block : blocks_) lasts_.push_back(block.back());
        tree_.assign(blocks_.size(), 0);
        for (size_t i = 1; i <= tree_.size(); ++i) {
            tree_[i - 1] += static_cast<uint32_t>(blocks_[i - 1].size());
            const size_t up = i + (i & (0 - i));
            if (up <= tree_.size()) tree_[up - 1] += tree_[i - 1];
        }
    }
    void mergeNext(size_t b) {
        std::vector<Item>& next = blocks_[b + 1];
        blocks_[b].insert(blocks_[b].end(), next.begin(), next.end());
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1));
        rebuild();
    }
    // The block and offset of position pos (< size()): the Fenwick descent.
    std::pair<size_t, size_t> locate(size_t pos) const noexcept {
        size_t b = 0;
        size_t step = 1;
        while (step * 2 <= tree_.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (b + step <= tree_.size() && tree_[b + step - 1] <= pos) {
                b += step;
                pos -= tree_[b - 1];
            }
        }
        return {b, pos};
    }

    std::vector<std::vector<Item>> blocks_;
    std::vector<Item> lasts_;     // the last item of each block, for the block search
    std::vector<uint32_t> tree_;  // Fenwick tree over the block sizes
    size_t size_ = 0;
};

} // namespace qv
