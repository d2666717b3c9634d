#include "harness/interruptible_reporter.hpp"

#include "base/interrupt.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace torvik {

namespace {

// Writes text within bound, as the process ends right after: what a reader that does not read
// (a full pipe) leaves unwritten is dropped.
void write_within(int fd, std::string_view text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!text.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        // Room for PIPE_BUF bytes is what a writable pipe has at least: the write cannot block.
        const ssize_t written =
            ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (written < 0 && errno != EINTR && errno != EAGAIN) return;
        if (written > 0) text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Takes the lock within bound, trying again every millisecond (a plain mutex's try_lock, which
// every thread checker follows, rather than a timed wait).
bool try_lock_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::atomic<InterruptibleReporter*> active = nullptr;

}  // namespace

InterruptibleReporter::InterruptibleReporter(std::vector<OutputReport> reports)
    : reports_(std::move(reports)) {
    active.store(this);
    interrupt::set_last_words(&last_words);
}

InterruptibleReporter::~InterruptibleReporter() {
    interrupt::set_last_words(nullptr);
    active.store(nullptr);
}

void InterruptibleReporter::suite_started(const SuiteStarted& event) {
    const std::lock_guard lock(mutex_);
    for (const OutputReport& each : reports_) each.reporter.suite_started(event);
}

void InterruptibleReporter::case_started(const CaseStarted& event) {
    const std::lock_guard lock(mutex_);
    for (const OutputReport& each : reports_) each.reporter.case_started(event);
}

void InterruptibleReporter::case_finished(const CaseFinished& event) {
    const std::lock_guard lock(mutex_);
    for (const OutputReport& each : reports_) each.reporter.case_finished(event);
}

void InterruptibleReporter::suite_finished(const SuiteFinished& event) {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    for (const OutputReport& each : reports_) each.reporter.suite_finished(event);
}

// The last report first: an output file takes its end at once, and is what a CI server keeps,
// while stdout may be a pipe that drains slowly, or never.
void InterruptibleReporter::last_words(int signal_number, std::string_view line) {
    InterruptibleReporter* const self = active.load();
    if (self == nullptr) return;
    try {
        std::unique_lock lock(self->mutex_, std::defer_lock);
        if (!try_lock_within(lock, lock_bound) || self->finished_) return;
        self->finished_ = true;
        const Interruption event{.signal = interrupt::signal_name(signal_number),
                                 .line = std::string(line)};
        for (auto each = self->reports_.rbegin(); each != self->reports_.rend(); ++each)
            if (!each->output.failed())
                write_within(each->output.fd(), each->reporter.interrupted(event), write_bound);
    } catch (...) {
        // Out of memory: the exit status still tells what happened.
    }
}

}  // namespace torvik
