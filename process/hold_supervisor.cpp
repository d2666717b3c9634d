#include "process/hold_supervisor.hpp"

#include "process/hold_classifier.hpp"

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace torvik {

const char* release_name(HoldRelease release) {
    switch (release) {
    case HoldRelease::other_point: return "another call passed a hold point";
    case HoldRelease::other_exit: return "another call exited";
    case HoldRelease::time: return "its time was up";
    case HoldRelease::release_all: return "everything was let go";
    case HoldRelease::call_gone: return "the call ended";
    }
    return "released";
}

namespace {

// Lets the notified call go on with its system call as it was made.
void let_go(int fd, std::uint64_t id) {
    seccomp_notif_resp response{};
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // ENOENT: the caller died, or a signal interrupted the call, which then starts anew.
    (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// Whether the hold waits for what the call of this label does.
bool waits_for(const PlannedHold& plan, const std::string& label) {
    return plan.call != label && (plan.other.empty() || plan.other == label);
}

// Linux 6.6: a notified call and the supervisor hand the processor to each other directly,
// which makes a round trip several times cheaper. Older headers lack the names.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

void wake_synchronously(int fd) {
    // An older kernel refuses it (EINVAL), and the notifications work all the same.
    (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
}

bool still_valid(int fd, std::uint64_t id) {
    return ::ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

}  // namespace

struct HoldSupervisor::State {
    struct Call {
        CallRecord record;
        std::set<std::string> passed;  // the words of each point it passed
        std::string output;            // its standard output as /proc names it
        Fd fd;
        bool exit_reported = false;
        bool hung_up = false;  // no process uses the filter any more: nothing left to poll
    };
    struct Held {
        std::size_t hold;  // index into report.holds
        CallId call;
        std::uint64_t id;
        HoldClock::time_point until;
        const PlannedHold* plan;
    };

    State(Options options, Fd wake_fd)
        : classifier(options.home),
          plan(std::move(options.plan)),
          bound(options.bound),
          wake(std::move(wake_fd)),
          armed(options.armed) {
        if (plan.holds.size() > max_hold_depth) plan.holds.resize(max_hold_depth);
        used.assign(plan.holds.size(), false);
    }

    void notify_thread() const {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    // With the lock held.
    void release(std::size_t at, HoldRelease why, std::string releaser = {},
                 std::string releaser_words = {}) {
        const Held held = holding[at];
        holding.erase(holding.begin() + static_cast<std::ptrdiff_t>(at));
        MadeHold& made = holds[held.hold];
        made.held_for = HoldClock::now() - made.from;
        made.released_by = why;
        made.releaser = std::move(releaser);
        made.releaser_words = std::move(releaser_words);
        if (calls[held.call].fd) let_go(calls[held.call].fd.get(), held.id);
    }

    template <class Pred>
    void release_where(Pred pred, HoldRelease why, const std::string& releaser = {},
                       const std::string& releaser_words = {}) {
        for (std::size_t at = holding.size(); at-- > 0;)
            if (pred(holding[at])) release(at, why, releaser, releaser_words);
    }

    const HoldClassifier classifier;
    HoldPlan plan;
    std::vector<bool> used;  // per planned hold: made already
    const std::chrono::milliseconds bound;
    const Fd wake;

    mutable std::mutex lock;
    std::vector<Call> calls;
    std::vector<MadeHold> holds;
    std::vector<Held> holding;
    bool armed;
    bool let_everything_go = false;
    bool stopping = false;
};

Result<std::unique_ptr<HoldSupervisor>> HoldSupervisor::start(Options options) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error::last_os();
    auto state = std::make_unique<State>(std::move(options), std::move(wake));
    return std::unique_ptr<HoldSupervisor>(new HoldSupervisor(std::move(state)));
}

HoldSupervisor::HoldSupervisor(std::unique_ptr<State> state)
    : state_(std::move(state)), thread_([this] { serve(); }) {}

HoldSupervisor::~HoldSupervisor() {
    release_all();
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    state_->notify_thread();
    thread_.join();
}

HoldSupervisor::CallId HoldSupervisor::add(std::string label, Fd notifications,
                                           std::string output) {
    CallId id = 0;
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        id = state_->calls.size();
        State::Call call;
        call.record.label = std::move(label);
        call.fd = std::move(notifications);
        call.output = std::move(output);
        if (call.fd) wake_synchronously(call.fd.get());
        state_->calls.push_back(std::move(call));
    }
    state_->notify_thread();
    return id;
}

void HoldSupervisor::arm() {
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->armed = true;
}

void HoldSupervisor::exited(CallId call) {
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        if (call >= state_->calls.size()) return;
        state_->calls[call].exit_reported = true;
    }
    state_->notify_thread();
}

void HoldSupervisor::release_all() {
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->let_everything_go = true;
    state_->release_where([](const State::Held&) { return true; }, HoldRelease::release_all);
}

HoldReport HoldSupervisor::report() const {
    const std::lock_guard<std::mutex> guard(state_->lock);
    HoldReport report;
    for (const State::Call& call : state_->calls) report.calls.push_back(call.record);
    report.holds = state_->holds;
    return report;
}

void HoldSupervisor::serve() {
    State& state = *state_;
    std::vector<pollfd> polled;
    std::vector<CallId> polled_call;
    std::vector<std::string> polled_output;  // the standard output of each polled call
    for (;;) {
        int timeout_ms = -1;
        {
            std::unique_lock<std::mutex> guard(state.lock);
            if (state.stopping) return;
            // Calls reported exited: their descriptors close here, on the one thread that
            // polls them, and whoever waited for their exit goes on.
            for (CallId id = 0; id < state.calls.size(); ++id) {
                State::Call& call = state.calls[id];
                if (!call.exit_reported || !call.fd) continue;
                state.release_where([id](const State::Held& held) { return held.call == id; },
                                    HoldRelease::call_gone);
                call.record.exited = true;
                call.fd.reset();
                state.release_where(
                    [&](const State::Held& held) {
                        return held.plan->until != HoldUntil::time &&
                               waits_for(*held.plan, call.record.label);
                    },
                    HoldRelease::other_exit, call.record.label);
            }
            const auto now = HoldClock::now();
            state.release_where([now](const State::Held& held) { return held.until <= now; },
                                HoldRelease::time);
            for (const State::Held& held : state.holding) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(held.until - now);
                const int ms = static_cast<int>(std::max<long long>(0, left.count()));
                timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
            }
            polled.assign(1, pollfd{state.wake.get(), POLLIN, 0});
            polled_call.assign(1, 0);
            polled_output.assign(1, {});
            for (CallId id = 0; id < state.calls.size(); ++id) {
                const State::Call& call = state.calls[id];
                if (!call.fd || call.hung_up) continue;
                polled.push_back(pollfd{call.fd.get(), POLLIN, 0});
                polled_call.push_back(id);
                polled_output.push_back(call.output);
            }
        }
        if (retry_eintr([&] {
                return ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout_ms);
            }) < 0)
            continue;
        if (polled[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(state.wake.get(), &count, sizeof count);
        }
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            const CallId id = polled_call[i];
            const int fd = polled[i].fd;  // closed only by this thread
            if (!(polled[i].revents & POLLIN)) {
                const std::lock_guard<std::mutex> guard(state.lock);
                state.calls[id].hung_up = true;
                continue;
            }
            seccomp_notif notification{};
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) continue;
            std::optional<std::string> words =
                state.classifier.describe(notification, polled_output[i]);
            // The caller may have died, or a signal restarted its call, while we read it.
            if (!still_valid(fd, notification.id)) continue;

            const std::lock_guard<std::mutex> guard(state.lock);
            State::Call& call = state.calls[id];
            ++call.record.notifications;
            if (!words || !state.armed) {
                let_go(fd, notification.id);
                continue;
            }
            const bool first_time = call.passed.insert(*words).second || hold_point_changes(*words);
            const std::size_t index = first_time ? call.record.indexed++ : repeated_point;
            const auto now = HoldClock::now();
            std::optional<std::size_t> plan_at;
            if (first_time && !state.let_everything_go && state.holding.size() < max_hold_depth)
                for (std::size_t p = 0; p < state.plan.holds.size(); ++p)
                    if (!state.used[p] && state.plan.holds[p].call == call.record.label &&
                        state.plan.holds[p].point == index) {
                        plan_at = p;
                        break;
                    }
            call.record.points.push_back(SeenPoint{index, now, *words, plan_at.has_value()});
            if (plan_at) {
                const PlannedHold& planned = state.plan.holds[*plan_at];
                state.used[*plan_at] = true;
                state.holds.push_back(MadeHold{call.record.label, index, *words, now});
                state.holding.push_back(State::Held{state.holds.size() - 1, id, notification.id,
                                                    now + std::min(planned.longest, state.bound),
                                                    &planned});
                continue;
            }
            let_go(fd, notification.id);
            // It has passed a new hold point: whoever was held until then goes on. A poll's
            // next round is no progress.
            if (!first_time) continue;
            state.release_where(
                [&](const State::Held& held) {
                    return held.call != id && held.plan->until == HoldUntil::other_point &&
                           waits_for(*held.plan, call.record.label);
                },
                HoldRelease::other_point, call.record.label, *words);
        }
    }
}

}  // namespace torvik
