// The open-addressing key table against a standard map: random inserts,
// replacements and erases (present and absent keys) over key sets that
// collide in different ways, through growth; every key answered after each
// round, so an erase that breaks a probe run shows at once.
#include "storage/KeyTable.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace qv {
namespace {

struct Thing {
    int id;
};

TEST(KeyTableTest, AnswersWhatAMapAnswersThroughInsertsAndErases) {
    struct Shape {
        const char* what;
        int32_t spread;  // keys drawn below this
        int32_t stride;  // then multiplied by this
    };
    const Shape shapes[] = {
        {"dense consecutive keys", 3000, 1},
        {"keys sharing their low bits", 3000, 1 << 16},
        {"few keys, many repeats", 40, 7},
        {"the whole range", INT32_MAX / 2, 2},
    };
    std::vector<Thing> things(64);
    for (int i = 0; i < 64; ++i) things[static_cast<size_t>(i)].id = i;
    for (const Shape& shape : shapes) {
        std::mt19937 random(7);
        KeyTable<Thing> table;
        std::unordered_map<int32_t, Thing*> model;
        std::vector<int32_t> drawn;
        for (int round = 0; round < 40; ++round) {
            for (int step = 0; step < 200; ++step) {
                const int32_t key = static_cast<int32_t>(static_cast<int64_t>(random() % static_cast<uint32_t>(shape.spread)) *
                                                         shape.stride % INT32_MAX);
                drawn.push_back(key);
                // Inserts outweigh erases in early rounds, erases later ones.
                if (static_cast<int>(random() % 40) > round) {
                    Thing* t = &things[random() % things.size()];
                    table.insert(key, t);
                    model[key] = t;
                } else {
                    const int32_t gone = drawn[random() % drawn.size()];
                    table.erase(gone);
                    model.erase(gone);
                }
            }
            ASSERT_EQ(table.count(), model.size()) << shape.what << " round " << round;
            for (int32_t key : drawn) {
                auto it = model.find(key);
                ASSERT_EQ(table.find(key), it == model.end() ? nullptr : it->second) << shape.what << " key " << key;
            }
        }
    }
}

} // namespace
} // namespace qv
