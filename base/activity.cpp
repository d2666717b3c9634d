/*
 * Keeps one process-wide step record behind a mutex: begin and clear change it, current copies it
 * out, and describe words such a copy without needing the lock.
 */
#include "base/activity.hpp"

#include <mutex>

namespace torvik::activity {

namespace {

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

Current& state() {
    static Current value;
    return value;
}

}  // namespace

void begin(std::string_view step) {
    // Taken before the lock, so time spent waiting for it counts towards the step.
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard guard(lock());
    state().step.assign(step);
    state().since = now;
}

void clear() {
    const std::lock_guard guard(lock());
    // since keeps its old value; the empty step alone marks the record as unset.
    state().step.clear();
}

Current current() {
    const std::lock_guard guard(lock());
    return state();
}

std::string describe(const Current& current, std::chrono::steady_clock::time_point now) {
    if (current.step.empty()) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - current.since);
    return "the step '" + current.step + "' (running for " + std::to_string(ms.count()) + " ms)";
}

}  // namespace torvik::activity
