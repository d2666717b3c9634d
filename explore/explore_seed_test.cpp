#include "explore/explore.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvik {
namespace {

TEST(Explore, RunSeedsDifferAcrossIndexesAndBases) {
    std::set<std::uint64_t> seeds;
    for (std::uint64_t base : {0ull, 1ull})
        for (std::uint64_t index = 0; index < 1000; ++index) seeds.insert(run_seed(base, index));
    EXPECT_EQ(seeds.size(), 2000u);
    EXPECT_EQ(run_seed(5, 9), run_seed(5, 9));
    // A seed means the same everywhere: a replayed seed must be the one that failed.
    EXPECT_EQ(run_seed(0, 0), 0xE220A8397B1DCDAFu);
}

}  // namespace
}  // namespace torvik
