// Shard: the share of an exploration's runs that this process makes, by the convention test
// runners share (Bazel's TEST_TOTAL_SHARDS / TEST_SHARD_INDEX, else GoogleTest's GTEST_*, else
// GitLab's CI_NODE_*, whose index counts from 1); a pair that makes no sense is a usage error,
// as with GoogleTest. Reads the environment; the exploration's thread.
#pragma once

#include "harness/reporter.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace torvik {

struct Shard {
    std::uint64_t total = 1;
    std::uint64_t index = 0;  // from 0
    std::uint64_t shown = 0;  // the index as its variable has it, for the summary
    bool from_environment = false;
};

// The shard of this process; the whole when no variable says otherwise; the usage error's
// words for a pair that makes no sense.
std::variant<Shard, std::string> shard_from_environment();

// Bazel asks a test that honours its shards to create TEST_SHARD_STATUS_FILE; what cannot be
// created is said in a warning on `err`, and the shard still runs.
void tell_the_shard_is_honoured(const ReportSink& err);

// The runs of this shard: the indices below planned that it owns.
std::uint64_t shard_runs(std::uint64_t planned, const Shard& shard);

}  // namespace torvik
