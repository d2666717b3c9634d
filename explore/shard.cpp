#include "explore/shard.hpp"

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <string_view>

namespace torvik {

namespace {

std::string_view env_text(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

// GitLab sets CI_NODE_TOTAL=1 alone in a job that is not parallel: no shard.
std::variant<Shard, std::string> shard_from_environment() {
    const struct {
        const char* total_name;
        const char* index_name;
        std::uint64_t first;
    } conventions[] = {{"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", 0},
                       {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", 0},
                       {"CI_NODE_TOTAL", "CI_NODE_INDEX", 1}};
    for (const auto& [total_name, index_name, first] : conventions) {
        const std::string_view total_text = env_text(total_name);
        const std::string_view index_text = env_text(index_name);
        if (total_text.empty() && index_text.empty()) continue;
        if (first == 1 && total_text == "1" && index_text.empty()) continue;
        const auto total = parse_decimal<std::uint64_t>(total_text);
        const auto index = parse_decimal<std::uint64_t>(index_text);
        if (total && index && *total > 0 && *index >= first && *index - first < *total)
            return Shard{*total, *index - first, *index, true};
        return std::string("invalid shard: ") + total_name + "=\"" + std::string(total_text) +
               "\" " + index_name + "=\"" + std::string(index_text) + "\" (expected a positive " +
               (first == 0 ? "count and an index below it" : "count and an index from 1 to it") +
               ")";
    }
    return Shard{};
}

void tell_the_shard_is_honoured(const ReportSink& err) {
    const std::string_view path = env_text("TEST_SHARD_STATUS_FILE");
    if (path.empty()) return;
    const Fd file(retry_eintr(
        [&] { return ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
    if (!file)
        err("warning: cannot create TEST_SHARD_STATUS_FILE " + std::string(path) + ": " +
            Error::last_os().render() + "\n");
}

std::uint64_t shard_runs(std::uint64_t planned, const Shard& shard) {
    return shard.index < planned ? (planned - shard.index + shard.total - 1) / shard.total : 0;
}

}  // namespace torvik
