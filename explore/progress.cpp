/*
 * Counts the ended runs of an exploration and tells the progress through the err sink. On a
 * terminal each ended run redraws one line in place, which finish then closes with a newline;
 * elsewhere whole lines are written, spaced by log_interval. The caller passes in the time, so
 * nothing here reads a clock.
 */
#include "explore/progress.hpp"

#include <cstdio>

namespace torvik {

namespace {

// Erases what a longer earlier line would leave behind when a shorter one is drawn over it.
constexpr std::string_view clear_to_line_end = "\x1b[K";

}  // namespace

// A negative duration counts as 0. Minutes and hours are cut, not rounded: 125.9 s gives "2m05s",
// 3725 s gives "1h02m".
std::string progress_duration(std::chrono::duration<double> duration) {
    const double seconds = duration.count() < 0 ? 0 : duration.count();
    char buffer[32];
    if (seconds < 60) {
        std::snprintf(buffer, sizeof buffer, "%.1fs", seconds);
    } else if (seconds < 3600) {
        const auto whole = static_cast<long>(seconds);
        std::snprintf(buffer, sizeof buffer, "%ldm%02lds", whole / 60, whole % 60);
    } else {
        const auto minutes = static_cast<long>(seconds / 60);
        std::snprintf(buffer, sizeof buffer, "%ldh%02ldm", minutes / 60, minutes % 60);
    }
    return buffer;
}

ExploreProgress::ExploreProgress(std::uint64_t total, bool terminal, ReportSink err,
                                 Clock::time_point start)
    : total_(total),
      terminal_(terminal),
      err_(std::move(err)),
      start_(start),
      last_written_(start) {}

// With 50 of 200 runs done in 10 s, the rest is 10 * 150 / 50, "about 30.0s left".
std::string ExploreProgress::line(Clock::time_point now) const {
    const std::chrono::duration<double> elapsed = now - start_;
    std::string text = "explore: " + std::to_string(done_) + " of " + std::to_string(total_) +
                       " runs, " + std::to_string(failed_) + " failed, " +
                       progress_duration(elapsed) + " elapsed";
    // The runs left at the pace so far; with workers, the pace of all of them.
    if (done_ > 0 && done_ < total_)
        text += ", about " +
                progress_duration(elapsed * static_cast<double>(total_ - done_) /
                                  static_cast<double>(done_)) +
                " left";
    return text;
}

// Runs never reached count as neither: 3 ended of 200 with 1 failed gives "2 of 200 runs passed, 1
// failed".
std::string ExploreProgress::closing(Clock::time_point now) const {
    return "explore: " + std::to_string(done_ - failed_) + " of " + std::to_string(total_) +
           " runs passed, " + std::to_string(failed_) + " failed, in " +
           progress_duration(now - start_);
}

void ExploreProgress::run_ended(bool passed, Clock::time_point now) {
    ++done_;
    if (!passed) ++failed_;
    if (terminal_) {
        err_("\r" + line(now) + std::string(clear_to_line_end));
        wrote_line_ = true;
    } else if (now - last_written_ >= log_interval) {
        err_(line(now) + "\n");
        last_written_ = now;
    }
}

void ExploreProgress::finish(Clock::time_point now) {
    // Without a drawn line there is nothing to close, so log output and a second call add nothing.
    if (!wrote_line_) return;
    err_("\r" + line(now) + std::string(clear_to_line_end) + "\n");
    wrote_line_ = false;
}

}  // namespace torvik
