/*
 * Reorders the tables of a search root by permuting neworder_, which maps a join position to a
 * table number and which the position-based lookups here read. optimize sorts it by weights,
 * builds one node per table in that order, then repeatedly lays out the best root's tree and sorts
 * neworder_ towards the result. The nodes share their marks as state: a weighing walk clears the
 * marks of the remaining nodes when it ends, while a layout leaves its nodes marked so that later
 * walks pass them by.
 */
#include "sql/OptimizePathNode.h"

#include "sql/InfoRoot.h"
#include "storage/StaticList.h"
#include "storage/Table.h"

#include <algorithm>
#include <memory>

namespace qv {

OptimizePathNode::OptimizePathNode(int32_t indexedWeight, int32_t constraintWeight, double lengthPercent,
                                   int32_t sortedPos, int32_t actualPos) noexcept
    : tableLengthPercent_(lengthPercent),
      constraintWeight_(constraintWeight * 100),
      indexedWeight_(indexedWeight * 100),
      sortedPosition_(sortedPos),
      actualPosition_(actualPos) {}

int32_t OptimizePathNode::calculatePathWeight(int32_t depth) {
    // All unvisited children are claimed before any is walked, so a node reachable both directly
    // and through a sibling counts as a direct child, and cycles end.
    for (OptimizePathNode* child : childNodes_) {
        if (child->isMarked_) continue;
        child->isMarked_ = true;
        actualChildList_.push_back(child);
    }
    int32_t sum = 0;
    // The working list is copied out first: a child's walk may reach back
    // here only through marked nodes, but this node's list must not change
    // under the loop.
    const std::vector<OptimizePathNode*> collected = std::move(actualChildList_);
    // A moved-from vector has no promised content, and the next root's walk must start with an
    // empty list.
    actualChildList_.clear();
    for (OptimizePathNode* child : collected) sum += child->calculatePathWeight(depth + 1);
    // Deeper tables count for less. A leaf with indexed weight 1 is worth 100; under a root at
    // depth 1 with indexed weight 2 and no constraints it adds 100 / 2, giving 250.
    int32_t w = sum / (depth + 1) + indexedWeight_;
    if (constraintWeight_ != 0) {
        w = static_cast<int32_t>((1.0 - tableLengthPercent_) * constraintWeight_) + w;
    }
    return w;
}

int32_t OptimizePathNode::calculateRootNodeWeight(const std::vector<OptimizePathNode*>& remaining) {
    isMarked_ = true;
    int32_t w = calculatePathWeight(1);
    for (OptimizePathNode* node : remaining) {
        // A root of weight 250 that leaves two remaining tables unreached scores -19750, so reach
        // outweighs ordinary weights.
        if (!node->isMarked_) w -= 10000;
    }
    for (OptimizePathNode* node : remaining) node->isMarked_ = false;
    return w;
}

// Places this node at or after position, behind the nodes there that the first sort put earlier,
// then its unmarked children behind it. With a root sorted 0 and children sorted 2 and 1, child 2
// goes in at index 1 and child 1 then takes index 1, giving 0, 1, 2.
void OptimizePathNode::constructNodeOrder(std::vector<OptimizePathNode*>& order, size_t position) {
    size_t k = position;
    while (k < order.size() && order[k]->sortedPosition_ <= sortedPosition_) ++k;
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(k), this);
    isMarked_ = true;
    for (OptimizePathNode* child : childNodes_) {
        if (!child->isMarked_) child->constructNodeOrder(order, k + 1);
    }
}

void OptimizePathNode::nodeOrderFromNodes(std::vector<OptimizePathNode*>& remaining,
                                          std::vector<OptimizePathNode*>& order) {
    constructNodeOrder(order, order.size());
    std::erase_if(remaining, [&](OptimizePathNode* n) {
        return std::find(order.begin(), order.end(), n) != order.end();
    });
}

// --- InfoRoot's optimizer --------------------------------------------------------

const char* InfoRoot::tableNameUsingOptOrder(int32_t position) const {
    if (position < 0 || position >= maxtable_) return nullptr;
    return getTable(neworder_[static_cast<size_t>(position)])->getTableName();
}

const char* InfoRoot::tableAliasUsingOptOrder(int32_t position) const {
    if (position < 0 || position >= maxtable_) return nullptr;
    return getAlias(neworder_[static_cast<size_t>(position)]);
}

bool InfoRoot::hasIDConstraint(int32_t position) const {
    if (position < 0 || position >= maxtable_) return false;
    InfoSrch* list = getInfoSearch(neworder_[static_cast<size_t>(position)]);
    return list && list->hasIDConstraint();
}

bool InfoRoot::hasIndexedConnectionFrom(int32_t i, int32_t j) {
    if (i < 0 || j < 0 || i >= maxtable_ || j >= maxtable_) return false;
    const int32_t a = neworder_[static_cast<size_t>(i)];
    const int32_t b = neworder_[static_cast<size_t>(j)];
    // Either table's list may hold the join, so both are asked, but always for the direction from
    // a to b.
    for (InfoSrch* list : {getInfoSearch(a), getInfoSearch(b)}) {
        if (list && (list->hasIDConnectionFrom(a, b) || list->hasIdxConnFrom(a, b, *this))) return true;
    }
    return false;
}

bool InfoRoot::optimize() {
    const int32_t n = maxtable_;
    if (n <= 1) return false;
    std::array<int32_t, kMaxTables> oj{}, rows{}, cw{}, iw{};
    int32_t total = 0;
    for (int32_t t = 0; t < n; ++t) {
        InfoSrch* list = getInfoSearch(t);
        oj[t] = list ? list->hasOuterJoinTo() : -1;
        StaticList* records = getTable(t)->getElementList();
        rows[t] = records ? records->count() : 0;
        total += rows[t];
        cw[t] = list ? list->optimizeValueForConstraints() : 0;
        iw[t] = list ? list->optimizeValueForIndexedConstraints(*this) : 0;
    }
    bool changed = false;
    auto bubble = [&](auto wantSwap) {
        int32_t pass = 0;
        bool swapped = true;
        while (swapped && pass <= n * n) {
            swapped = false;
            ++pass;
            for (int32_t p = 1; p < n; ++p) {
                const int32_t a = neworder_[static_cast<size_t>(p - 1)];
                const int32_t b = neworder_[static_cast<size_t>(p)];
                // Two tables change their relative order only while they are neighbours, so this
                // check is enough to keep b behind the table it is outer-joined to.
                if (!wantSwap(p, a, b) || oj[b] == a) continue;
                std::swap(neworder_[static_cast<size_t>(p - 1)], neworder_[static_cast<size_t>(p)]);
                swapped = changed = true;
            }
        }
    };
    const double fifth = 0.2 * total;
    // The wish is not transitive, so the result depends on the starting order. With rows 10, 20,
    // 30 and constraint counts 1, 2, 3, a fifth is 12: the first table beats the third by size,
    // the third beats the second and the second beats the first by count.
    bubble([&](int32_t p, int32_t a, int32_t b) {
        bool wish;
        if (iw[b] != iw[a]) wish = iw[b] > iw[a];
        else if (static_cast<double>(rows[a] - rows[b]) > fifth) wish = true;
        else if (static_cast<double>(rows[b] - rows[a]) > fifth) wish = false;
        else if (cw[b] != cw[a]) wish = cw[b] > cw[a];
        else wish = rows[b] < rows[a];
        const bool idBefore = hasIDConstraint(p - 1);
        const bool idHere = hasIDConstraint(p);
        if (wish && idBefore && !idHere) return false;
        if (!wish && idHere && !idBefore) return true;
        return wish;
    });

    std::vector<std::unique_ptr<OptimizePathNode>> nodes;
    std::vector<OptimizePathNode*> remaining;
    for (int32_t p = 0; p < n; ++p) {
        const int32_t t = neworder_[static_cast<size_t>(p)];
        const double share = static_cast<double>((rows[t] + 1) / (total + 1));
        nodes.push_back(std::make_unique<OptimizePathNode>(iw[t], cw[t], share, p, t));
        remaining.push_back(nodes.back().get());
    }
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            if (i == j) continue;
            // The edge is left out when i's table is outer-joined to j's, as it would pull j's
            // table behind i's.
            if (hasIndexedConnectionFrom(i, j) && neworder_[static_cast<size_t>(j)] != oj[neworder_[static_cast<size_t>(i)]]) {
                nodes[static_cast<size_t>(i)]->addConnectionTo(nodes[static_cast<size_t>(j)].get());
            }
        }
    }
    std::vector<OptimizePathNode*> order;
    while (!remaining.empty()) {
        OptimizePathNode* best = nullptr;
        int32_t bestWeight = 0;
        for (OptimizePathNode* node : remaining) {
            const int32_t w = node->calculateRootNodeWeight(remaining);
            // A tie keeps the earlier node, and so the order of the first sort.
            if (!best || w > bestWeight) {
                best = node;
                bestWeight = w;
            }
        }
        // The chosen root is itself laid out and removed, so each round shrinks remaining and the
        // loop ends.
        best->nodeOrderFromNodes(remaining, order);
    }
    std::array<int32_t, kMaxTables> place{};
    // actualPosition holds the table number, so place is indexed by table, as the second sort
    // needs.
    for (size_t k = 0; k < order.size(); ++k) place[static_cast<size_t>(order[k]->actualPosition())] = static_cast<int32_t>(k);

    bubble([&](int32_t, int32_t a, int32_t b) { return place[b] < place[a]; });
    return changed;
}

} // namespace qv
