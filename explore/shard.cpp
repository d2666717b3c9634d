#include "explore/shard.hpp"

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace torvik {

namespace {

std::string_view env_text(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

namespace {

// One convention's pair of variables, and where its index counts from.
struct Convention {
    const char* total_name;
    const char* index_name;
    std::uint64_t first;
};

// The shard of a total and an index counted from `first`; none for a pair that makes no sense.
std::optional<Shard> shard_of(std::string_view total_text, std::string_view index_text,
                              std::uint64_t first) {
    const auto total = parse_decimal<std::uint64_t>(total_text);
    const auto index = parse_decimal<std::uint64_t>(index_text);
    if (!total || !index || *total == 0 || *index < first || *index - first >= *total)
        return std::nullopt;
    return Shard{*total, *index - first, *index, true};
}

// The shard that a convention's pair gives; none when neither is set (or GitLab's
// CI_NODE_TOTAL=1 alone, which it sets in a job that is not parallel: no shard).
std::optional<std::variant<Shard, std::string>> shard_of(const Convention& convention) {
    const auto& [total_name, index_name, first] = convention;
    const std::string_view total_text = env_text(total_name);
    const std::string_view index_text = env_text(index_name);
    if (total_text.empty() && index_text.empty()) return std::nullopt;
    if (first == 1 && total_text == "1" && index_text.empty()) return std::nullopt;
    if (const std::optional<Shard> shard = shard_of(total_text, index_text, first)) return *shard;
    return std::string("invalid shard: ") + total_name + "=\"" + std::string(total_text) + "\" " +
           index_name + "=\"" + std::string(index_text) + "\" (expected a positive " +
           (first == 0 ? "count and an index below it" : "count and an index from 1 to it") + ")";
}

}  // namespace

std::variant<Shard, std::string> shard_from_environment() {
    constexpr Convention conventions[] = {{"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", 0},
                                          {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", 0},
                                          {"CI_NODE_TOTAL", "CI_NODE_INDEX", 1}};
    for (const Convention& convention : conventions)
        if (auto shard = shard_of(convention)) return std::move(*shard);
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
