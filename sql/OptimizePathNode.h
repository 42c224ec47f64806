// The join-order optimizer's reachability graph: one node per table of a
// search root, connected from a table to each table it reaches through an
// indexed join (a join on the other's row id or on an indexed column of it).
//
// InfoRoot::optimize (OptimizePathNode.cpp) orders the tables in three
// phases: a bubble sort by weights (indexed weight, then size when the sizes
// differ by more than a fifth of all rows, then constraint count, then
// size; a row-id equality first; never a table before the one it is
// outer-joined to), a layout of the graph tree by tree from the heaviest
// root (a root loses 10000 for every remaining table it cannot reach), and a
// second bubble sort into that layout under the same outer-join guard. Both
// sorts stop after n * n + 1 passes. Only what the root holds is read:
// condition lists, index presence and row counts.
#pragma once

#include "core/QVObject.h"

#include <cstdint>
#include <vector>

namespace qv {

class OptimizePathNode final : public QVObject {
public:
    OptimizePathNode(int32_t indexedWeight, int32_t constraintWeight, double lengthPercent, int32_t sortedPos,
                     int32_t actualPos) noexcept;

    void addConnectionTo(OptimizePathNode* node) { childNodes_.push_back(node); }
    int32_t sortedPosition() const noexcept { return sortedPosition_; }
    int32_t actualPosition() const noexcept { return actualPosition_; }
    void setMarked(bool marked) noexcept { isMarked_ = marked; }
    bool isMarked() const noexcept { return isMarked_; }
    const std::vector<OptimizePathNode*>& childNodes() const noexcept { return childNodes_; }

    // The weight of the paths from this node at depth.
    int32_t calculatePathWeight(int32_t depth);
    // This node's weight as the root of the next tree among remaining.
    int32_t calculateRootNodeWeight(const std::vector<OptimizePathNode*>& remaining);
    // Inserts this node and its tree into order from position on.
    void constructNodeOrder(std::vector<OptimizePathNode*>& order, size_t position);
    // Lays out this node's tree at the end of order and takes the laid-out
    // nodes out of remaining.
    void nodeOrderFromNodes(std::vector<OptimizePathNode*>& remaining, std::vector<OptimizePathNode*>& order);

private:
    double tableLengthPercent_;
    int32_t constraintWeight_;
    int32_t indexedWeight_;
    std::vector<OptimizePathNode*> childNodes_;  // not owned
    int32_t sortedPosition_;
    int32_t actualPosition_;
    bool isMarked_ = false;
    std::vector<OptimizePathNode*> actualChildList_;
};

} // namespace qv
