// HoldSupervisor: serves the notification descriptors of the calls of one run (each started
// with Child::spawn_held) on a serving thread of its own. Every notified system call is classified
// (HoldClassifier); a hold point gets an index per call (0, 1, 2, ... in the order seen, from
// the moment the supervisor is armed) and is recorded. A point that changes nothing and has
// the key of one the call passed before (a poll's next round) gets none and is never held,
// so that an index names the same action in every run, however often a call polled before it. The
// plan's holds keep a call waiting at the entry of its k-th hold point, each for a bounded time;
// everything else goes on at once, unchanged. A call's descriptor stays open and served until the
// caller says the call has exited (closing it earlier would fail the call's system calls with
// ENOSYS). add, arm, exited, release_all and report may be called from any thread; release_all
// returns once nothing is held. The destructor releases everything.
//
// Classifying reads the call's memory, and such a read can wait in the kernel for as long as the
// call likes (a page that userfaultfd keeps unfilled, a file of a FUSE server that does not
// answer). A watchdog thread sees a read that has taken memory_read_bound: it lets that call go
// on unheld, notes it, and hands the serving to a new thread, so that no other call waits
// longer; the stuck thread ends as soon as its read returns (at the latest when the faulting
// process dies) and is joined by the destructor. A faulting process that outlived the run is
// ended there, so that the destructor's wait is bounded too.
#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"
#include "process/hold_point.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvik {

// No hold lasts longer than this, whatever the plan says, so that a call that waits on the
// held one goes on and no deadline of the case sees it; and no run holds more than two.
inline constexpr std::chrono::milliseconds max_hold{1000};
inline constexpr std::size_t max_hold_depth = 2;

// A read of a call's memory that has taken this long waits on something the call controls:
// the call goes on unheld. An ordinary read takes microseconds; the margin is for a loaded
// machine, where the serving thread may wait its turn for a while, so that no ordinary point
// goes unheld. After max_stuck_readers such reads no call of the run is classified any more:
// each stuck read keeps a thread until its process dies.
inline constexpr std::chrono::milliseconds memory_read_bound{200};
inline constexpr std::size_t max_stuck_readers = 4;

// When a held call is let go, besides its time (`longest`, capped by the bound) running out.
enum class HoldUntil {
    other_point,  // another call has passed a hold point of its own, or has exited
    other_exit,   // another call has exited
    time,         // its time alone
};

// One hold of a plan: call `call` is held at its hold point number `point` (counted from 0);
// "another call" is any other one, or the call labelled `other` when that is given.
struct PlannedHold {
    std::string call;
    std::size_t point = 0;
    std::chrono::milliseconds longest = max_hold;
    HoldUntil until = HoldUntil::other_point;
    std::string other{};
};

struct HoldPlan {
    std::vector<PlannedHold> holds;  // the first max_hold_depth are made
};

using HoldClock = std::chrono::steady_clock;

// The index of a point that repeats one the call passed before.
inline constexpr std::size_t repeated_point = static_cast<std::size_t>(-1);

struct SeenPoint {
    std::size_t index;  // or repeated_point
    HoldClock::time_point at;
    HoldPoint point;
    std::string words;  // point.words(): "renameat(.kiv/plimery/S/new/X -> .kiv/plimery/S/cur/X)"
    bool held;
};

struct CallRecord {
    std::string label;
    std::size_t notifications = 0;  // notified system calls, hold points or not
    std::vector<SeenPoint> points;
    std::size_t indexed = 0;  // the points with an index
    bool exited = false;
};

// What let a hold go.
enum class HoldRelease {
    other_point,  // another call passed a hold point (releaser, releaser_words)
    other_exit,   // another call exited (releaser)
    time,         // its time was up
    release_all,  // release_all() or the supervisor's end
    call_gone,    // the held process died, or its call was reported exited
};

struct MadeHold {
    std::string call;
    std::size_t point;
    std::string words;  // the held point's
    HoldPoint held_point;
    HoldClock::time_point from;
    HoldClock::duration held_for{};
    HoldRelease released_by = HoldRelease::release_all;
    std::string releaser{};
    std::string releaser_words{};
};

// What a call did that the holds could not follow, or that they made fail.
enum class HoldNoticeKind {
    unreadable,         // its memory could not be read within memory_read_bound: not held
    classifying_ended,  // the max_stuck_readers-th such read: no call is classified from then on
    // It asked for a seccomp listener of its own (seccomp() with a new listener), which the
    // kernel refuses with EBUSY: a filter chain has one listener, and the supervisor holds it.
    // It goes on, and fails as it would.
    own_listener,
    // It made a call of the table through another ABI than x86_64's (x32, i386), whose
    // arguments the classifier does not read: that call and the like of it go on unheld.
    other_abi,
};

struct HoldNotice {
    std::string call;
    HoldClock::time_point at;
    HoldNoticeKind kind;
    std::string system_call;  // "openat", "seccomp"
    std::string abi{};        // other_abi's: "i386", "x32"
};

struct HoldReport {
    std::vector<CallRecord> calls;  // in the order they were added
    std::vector<MadeHold> holds;    // in the order they were made
    // In the order they happened; own_listener once a call, other_abi once a call and ABI.
    std::vector<HoldNotice> notices{};
};

const char* release_name(HoldRelease release);

class HoldSupervisor {
public:
    struct Options {
        std::filesystem::path home;  // a path inside it makes a hold point
        HoldPlan plan{};
        std::chrono::milliseconds bound = max_hold;  // for tests: a shorter bound
        // Unarmed, every call goes on at once and no hold point is counted until arm().
        bool armed = true;
    };
    using CallId = std::size_t;

    static Result<std::unique_ptr<HoldSupervisor>> start(Options options);
    ~HoldSupervisor();
    HoldSupervisor(const HoldSupervisor&) = delete;
    HoldSupervisor& operator=(const HoldSupervisor&) = delete;

    // A call as it starts: its label ("listener", "send", "hook-check", "stop"), which the
    // plan names, its notification descriptor, served from now on, and its standard output as
    // /proc names it (HeldChild::output; empty: any pipe or socket on descriptor 1 is it).
    CallId add(std::string label, Fd notifications, std::string output = {});
    // From now on hold points count, each call's from 0, and the plan's holds are made.
    void arm();
    // The call has exited and been reaped: its descriptor is closed, and holds waiting for
    // another call's exit are let go.
    void exited(CallId call);
    // Lets every held call go, and from now on lets every call go at once; returns when
    // nothing is held.
    void release_all();
    HoldReport report() const;

private:
    struct State;
    explicit HoldSupervisor(std::shared_ptr<State> state);

    // Shared with the serving threads: a stuck one that the destructor cannot free in time is
    // let run with it.
    std::shared_ptr<State> state_;
    std::thread watchdog_;
};

}  // namespace torvik
