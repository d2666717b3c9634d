#include "scenario/schedule.hpp"

#include <algorithm>
#include <cstdio>

namespace torvik {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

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
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    // One rung of a doubling ladder: smallest, 2 x smallest, ... smallest << (rungs - 1), each
    // as likely, so that a narrow window and a wide one have similar odds.
    microseconds ladder(microseconds smallest, unsigned rungs) {
        return smallest * (std::int64_t{1} << (next() % rungs));
    }

private:
    std::uint64_t state_;
};

// The model of a draw, and its odds.
//
// A schedule is a timing schedule in 1 of 3 draws (always where holds are not available),
// else a hold schedule. The timing schedule is as it always was: the listener stopped before
// the send (7 in 8) and continued at a moment from a doubling ladder around the hook check,
// then slices for either call (1 in 2 each).
//
// A hold schedule has depth one (2 in 3) or two (1 in 3). Each hold picks its call (the
// listener 3 in 8, the hook check 3 in 8, the send 2 in 8: the send's window is one kind of
// fault, the claimers' are many), a point (1 in 2 among the first 8 hold points, where a
// call's claim lies, 1 in 4 among the first 16, else among all 64), a trigger (each of the three
// alike) and a bound from a ladder of 1, 2, 4 ... 512 ms and 800 ms (each rung alike; for depth two
// up to 256 ms, so that the two together stay within half a second). The depth-one holds
// that the systematic pass needs come from aimed seeds (aim_of), which draw them at once: the
// call's own trigger (systematic_trigger) and a bound of 128 ms or more (a rung of 128, 256,
// 512 and 800 ms, each alike).
constexpr std::uint64_t timing_in = 3;               // 1 in 3
constexpr std::uint64_t depth_two_in = 3;            // 1 in 3
constexpr std::uint64_t call_weights[] = {3, 2, 3};  // listener, send, hook check: of 8
constexpr std::uint64_t nearest_points = 8;          // 1 in 2 draws pick among these
constexpr std::uint64_t near_points = 16;            // 1 in 4 among these
constexpr std::uint64_t all_points = reachable_points;
constexpr unsigned bound_rungs = 10;     // 1 ms .. 512 ms, and one more for longest_hold
constexpr unsigned depth_two_rungs = 9;  // 1 ms .. 256 ms

// An aimed seed: the tag in its top 24 bits, then the kind (2 bits: 1 quiet, 2 timing, 3 hold),
// the call (2 bits) and the point (8 bits) of a hold, both 0 for the other kinds, and the
// variation. Any other seed draws as before; of the seeds drawn before aimed ones came, those
// with this tag on top (1 in 2^24) and a kind, call and point that decode draw otherwise now.
constexpr std::uint64_t aimed_tag = 0x7F1A1D;
constexpr unsigned tag_shift = 40;
constexpr unsigned kind_shift = 38;
constexpr unsigned call_shift = 36;
constexpr unsigned point_shift = aimed_variation_bits;
constexpr std::uint64_t variation_mask = (std::uint64_t{1} << aimed_variation_bits) - 1;
// An aimed hold's bound: 128, 256 or 512 ms or longest_hold, each alike.
constexpr unsigned aimed_bound_rungs = 4;

HoldCall draw_call(Draw& draw) {
    std::uint64_t pick = draw.below(8);
    for (std::size_t i = 0; i < std::size(hold_calls); ++i) {
        if (pick < call_weights[i]) return hold_calls[i];
        pick -= call_weights[i];
    }
    return HoldCall::listener;
}

ScheduledHold draw_hold(Draw& draw, bool deep) {
    ScheduledHold hold;
    hold.call = draw_call(draw);
    const std::uint64_t among = draw.below(4);
    hold.point = static_cast<std::size_t>(draw.below(among < 2    ? nearest_points
                                                     : among == 2 ? near_points
                                                                  : all_points));
    hold.trigger = static_cast<HoldTrigger>(draw.below(3));
    const std::uint64_t rung = draw.below(deep ? depth_two_rungs : bound_rungs + 1);
    hold.bound = rung == bound_rungs ? longest_hold : milliseconds(std::int64_t{1} << rung);
    return hold;
}

Slices draw_slices(Draw& draw) {
    // Empty slices have on() false, which leaves the process unpaced.
    if (!draw.chance(1, 2)) return {};
    // A braced list is evaluated from left to right, so run is drawn before stop with any
    // compiler; ordinary function arguments would not promise that.
    return {draw.ladder(microseconds(50), 5), draw.ladder(microseconds(500), 4)};
}

void draw_timing(Draw& draw, Schedule& schedule) {
    schedule.pause_listener = !draw.chance(1, 8);
    schedule.release_after_hook = draw.chance(1, 2);
    if (schedule.release_after_hook) {
        schedule.release = draw.chance(1, 4) ? microseconds(0) : draw.ladder(microseconds(250), 9);
    } else if (draw.chance(1, 3)) {
        schedule.release =
            -std::min<microseconds>(draw.ladder(microseconds(250), 8), milliseconds(40));
    } else {
        schedule.release = draw.ladder(microseconds(250), 10);
    }
    schedule.listener_slices = draw_slices(draw);
    schedule.hook_slices = draw_slices(draw);
    schedule.slice_span = milliseconds(100) * (1 + static_cast<int>(draw.next() % 3));
}

// What an aimed seed draws: nothing for a learning run, the systematic hold of its point (a
// timing schedule where holds are not available), or a timing schedule.
void draw_aimed(Draw& draw, const Aim& aim, bool holds_available, Schedule& schedule) {
    if (aim.kind == AimKind::quiet) return;
    if (aim.kind != AimKind::hold || !holds_available) return draw_timing(draw, schedule);
    const std::uint64_t rung = draw.below(aimed_bound_rungs);
    const milliseconds bound = rung == aimed_bound_rungs - 1
                                   ? longest_hold
                                   : systematic_bound_floor * (std::int64_t{1} << rung);
    schedule.holds.push_back({aim.call, aim.point, bound, systematic_trigger(aim.call)});
}

std::string text(microseconds duration) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g ms", static_cast<double>(duration.count()) / 1000.0);
    return buffer;
}

std::string text(const Slices& slices) {
    return "runs " + text(slices.run) + ", stops " + text(slices.stop);
}

std::string_view other_racer(HoldCall call) {
    return call == HoldCall::listener ? "the hook check" : "the listener";
}

}  // namespace

std::string describe(const ScheduledHold& hold, bool made) {
    // Counted from 0, as the timeline and the hold reports count the points.
    std::string out = std::string(call_label(hold.call)) + (made ? "" : " was to be") +
                      " held at hold point " + std::to_string(hold.point) + " ";
    const std::string most = std::to_string(hold.bound.count()) + " ms";
    switch (hold.trigger) {
    case HoldTrigger::bound: return out + "for " + most;
    case HoldTrigger::other_exit:
        if (hold.call == HoldCall::send)
            return out + "until the listener passed one, at most " + most;
        return out + "until " + std::string(other_racer(hold.call)) + " exited, at most " + most;
    case HoldTrigger::other_point:
        if (hold.call == HoldCall::send)
            return out + "until another call passed one, at most " + most;
        return out + "until " + std::string(other_racer(hold.call)) + " passed one, at most " +
               most;
    }
    return out;
}

namespace {

std::string describe_timing(const Schedule& s) {
    // A schedule that perturbs nothing is what an exploration's learning runs use.
    if (!s.pause_listener && !s.listener_slices.on() && !s.hook_slices.on())
        return "a learning run: nothing stopped or held, the calls' hold points are counted";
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

}  // namespace

Schedule draw_schedule(std::uint64_t seed, bool holds_available) {
    Draw draw(seed);
    Schedule schedule;
    schedule.seed = seed;
    if (const std::optional<Aim> aim = aim_of(seed)) {
        draw_aimed(draw, *aim, holds_available, schedule);
        return schedule;
    }
    const bool timing = draw.below(timing_in) == 0;
    if (timing || !holds_available) {
        draw_timing(draw, schedule);
        return schedule;
    }
    const bool deep = draw.below(depth_two_in) == 0;
    schedule.holds.push_back(draw_hold(draw, deep));
    if (deep) {
        ScheduledHold second = draw_hold(draw, deep);
        const ScheduledHold& first = schedule.holds.front();
        if (second.call == first.call && second.point == first.point) ++second.point;
        schedule.holds.push_back(second);
    }
    return schedule;
}

std::uint64_t aimed_seed(const Aim& aim, std::uint64_t variation) {
    const bool hold = aim.kind == AimKind::hold;
    const std::uint64_t kind = aim.kind == AimKind::quiet ? 1 : aim.kind == AimKind::timing ? 2 : 3;
    const std::uint64_t call = hold ? static_cast<std::uint64_t>(aim.call) : 0;
    const std::uint64_t point = hold ? std::min<std::uint64_t>(aim.point, reachable_points - 1) : 0;
    return aimed_tag << tag_shift | kind << kind_shift | call << call_shift | point << point_shift |
           (variation & variation_mask);
}

std::optional<Aim> aim_of(std::uint64_t seed) {
    if (seed >> tag_shift != aimed_tag) return std::nullopt;
    const std::uint64_t kind = (seed >> kind_shift) & 3;
    const std::uint64_t call = (seed >> call_shift) & 3;
    const std::uint64_t point = (seed >> point_shift) & 0xFF;
    if (kind == 3 && call < std::size(hold_calls) && point < reachable_points)
        return Aim{AimKind::hold, hold_calls[call], static_cast<std::size_t>(point)};
    if (kind == 0 || kind == 3 || call != 0 || point != 0) return std::nullopt;
    return Aim{kind == 1 ? AimKind::quiet : AimKind::timing};
}

HoldTrigger systematic_trigger(HoldCall call) {
    // The listener waits for the hook check to have run to its end; the hook check for the
    // listener to act; the send (whose window is between its own writes) for its time alone.
    switch (call) {
    case HoldCall::listener: return HoldTrigger::other_exit;
    case HoldCall::hook_check: return HoldTrigger::other_point;
    case HoldCall::send: return HoldTrigger::bound;
    }
    return HoldTrigger::bound;
}

std::string_view call_label(HoldCall call) {
    switch (call) {
    case HoldCall::listener: return "listener";
    case HoldCall::send: return "send";
    case HoldCall::hook_check: return "hook-check";
    }
    return "call";
}

std::optional<HoldCall> call_of_label(std::string_view label) {
    for (const HoldCall call : hold_calls)
        if (call_label(call) == label) return call;
    return std::nullopt;
}

std::string_view call_words(HoldCall call) {
    switch (call) {
    case HoldCall::listener: return "the listener";
    case HoldCall::send: return "the send";
    case HoldCall::hook_check: return "the hook check";
    }
    return "the call";
}

std::string describe(const Schedule& s) {
    if (s.timing()) return describe_timing(s);
    std::string out;
    for (const ScheduledHold& hold : s.holds) out += (out.empty() ? "" : "; and ") + describe(hold);
    return out;
}

}  // namespace torvik
