#include "scenario/schedule.hpp"

#include <algorithm>
#include <cstdio>

namespace torvik {

namespace {

using std::chrono::microseconds;

// splitmix64: small, fast, and the same sequence on every platform (the standard library's
// distributions are not).
class Draw {
public:
    explicit Draw(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // True in `numerator` out of `denominator` draws.
    bool chance(std::uint64_t numerator, std::uint64_t denominator) {
        return next() % denominator < numerator;
    }
    // One rung of a doubling ladder: smallest, 2 x smallest, ... smallest << (rungs - 1), each
    // as likely, so that a narrow window and a wide one have similar odds.
    microseconds ladder(microseconds smallest, unsigned rungs) {
        return smallest * (std::int64_t{1} << (next() % rungs));
    }

private:
    std::uint64_t state_;
};

Slices draw_slices(Draw& draw) {
    if (!draw.chance(1, 2)) return {};
    return {draw.ladder(microseconds(50), 5), draw.ladder(microseconds(500), 4)};
}

std::string text(microseconds duration) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g ms", static_cast<double>(duration.count()) / 1000.0);
    return buffer;
}

std::string text(const Slices& slices) {
    return "runs " + text(slices.run) + ", stops " + text(slices.stop);
}

}  // namespace

Schedule draw_schedule(std::uint64_t seed) {
    Draw draw(seed);
    Schedule schedule;
    schedule.seed = seed;
    schedule.pause_listener = !draw.chance(1, 8);
    schedule.release_after_hook = draw.chance(1, 2);
    if (schedule.release_after_hook) {
        schedule.release = draw.chance(1, 4) ? microseconds(0) : draw.ladder(microseconds(250), 9);
    } else if (draw.chance(1, 3)) {
        schedule.release = -std::min(draw.ladder(microseconds(250), 8), microseconds(40'000));
    } else {
        schedule.release = draw.ladder(microseconds(250), 10);
    }
    schedule.listener_slices = draw_slices(draw);
    schedule.hook_slices = draw_slices(draw);
    schedule.slice_span = std::chrono::milliseconds(100) * (1 + static_cast<int>(draw.next() % 3));
    return schedule;
}

std::string describe(const Schedule& s) {
    std::string out;
    if (s.pause_listener) {
        out = "listener stopped before the send, continued ";
        if (s.release_after_hook)
            out += text(s.release) + " after the hook check exited";
        else if (s.release.count() < 0)
            out += text(-s.release) + " before the hook check's start";
        else
            out += text(s.release) + " after the hook check's start";
    } else {
        out = "listener not stopped";
    }
    if (s.listener_slices.on())
        out += "; then the listener " + text(s.listener_slices) + " for " +
               std::to_string(s.slice_span.count()) + " ms";
    if (s.hook_slices.on()) out += "; the hook check " + text(s.hook_slices);
    return out;
}

}  // namespace torvik
