#include "explore/worker_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace torvik {
namespace {

// A run mostly waits: the CPUs carry more workers than there are of them, but an exploration
// never spreads its runs thinner than two a worker.
TEST(WorkerLimits, WorkersFollowTheRunsCostAndTheirNumber) {
    struct Row {
        const char* what;
        std::uint64_t runs;
        unsigned cpus;
        unsigned workers;
    };
    for (const Row& row : {
             Row{"cheap runs: more workers than CPUs, as many as they carry", 100, 15, 37},
             Row{"many runs: as many as the CPUs carry", 10000, 15, 37},
             Row{"few runs: two runs a worker", 40, 15, 20},
             Row{"an odd count: two a worker, never three", 41, 15, 21},
             Row{"one CPU carries two", 100, 1, 2},
             Row{"no more runs than a worker makes: one", 2, 15, 1},
             Row{"three runs: two workers", 3, 15, 2},
             Row{"no runs: one", 0, 15, 1},
             Row{"no CPU counted: as for one", 100, 0, 2},
         })
        EXPECT_EQ(auto_jobs(row.runs, row.cpus), row.workers) << row.what;
}

TEST(WorkerLimits, AskedJobsAreCappedAtWhatTheCpusCarry) {
    EXPECT_EQ(capped_jobs(8, 15), 8u);
    EXPECT_EQ(capped_jobs(30, 15), 30u);  // more than the CPUs: no cap yet
    EXPECT_EQ(capped_jobs(256, 15), 37u);
    EXPECT_EQ(capped_jobs(256, 1), 2u);
    EXPECT_EQ(capped_jobs(0, 4), 1u);
}

}  // namespace
}  // namespace torvik
