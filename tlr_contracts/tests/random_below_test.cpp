#include "tlr_contracts/crypto.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace tlr;

// A bound of one or less has only 0 to give; larger bounds give results inside [0, bound) and, over many draws,
// every value of a small range (a draw that ignored the bound, or a shifted range, fails here).
TEST(RandomBelow, StaysInsideItsBoundAndReachesEveryValue) {
    for (const int bound : {INT_MIN, -5, 0, 1}) {
        EXPECT_EQ(crypto::randomBelow(bound), 0) << bound;
    }
    for (const int bound : {2, 7, 121, 901, INT_MAX}) {
        for (int i = 0; i < 200; ++i) {
            const int value = crypto::randomBelow(bound);
            ASSERT_GE(value, 0) << bound;
            ASSERT_LT(value, bound) << bound;
        }
    }
    std::vector<int> seen(7, 0);
    for (int i = 0; i < 2000; ++i) {
        ++seen[static_cast<std::size_t>(crypto::randomBelow(7))];
    }
    for (std::size_t value = 0; value < seen.size(); ++value) {
        // 2000 draws over 7 values: each expected about 286 times; below 150 is beyond any fair chance.
        EXPECT_GT(seen[value], 150) << value;
    }
}
