#include "process/hold_supervisor.hpp"

#include "process/hold_classifier.hpp"
#include "process/syscall_filter.hpp"
#include "process/syscall_table.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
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

// How often the watchdog looks at the read in progress.
constexpr auto watch_period = memory_read_bound / 4;
// How long the destructor waits for a stuck reader once its faulting process has been ended.
constexpr std::chrono::seconds stuck_reader_end{2};

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // Linux 6.9: a pidfd of a thread that leads no thread group
#endif

// A pidfd of the thread `tid` (the notified caller); invalid where the kernel gives none.
Fd thread_pidfd(pid_t tid) {
    long fd = ::syscall(SYS_pidfd_open, tid, PIDFD_THREAD);
    if (fd < 0) fd = ::syscall(SYS_pidfd_open, tid, 0);  // before 6.9: a thread-group leader
    return Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace

struct HoldSupervisor::State {
    struct Call {
        CallRecord record;
        std::set<HoldKey> passed;  // the key of each point it passed
        std::string output;        // its standard output as /proc names it
        Fd fd;
        bool exit_reported = false;
        bool hung_up = false;  // no process uses the filter any more: nothing left to poll
        bool asked_for_listener = false;
        std::uint8_t other_abis = 0;  // a bit per ABI (1 << Abi) it was noted for
    };
    // The descriptors one round of the serving loop polls: the wake-up first, then the calls'.
    struct Polled {
        std::vector<pollfd> fds;
        std::vector<CallId> calls;         // per entry after the first
        std::vector<std::string> outputs;  // the standard output of each polled call
        int timeout_ms = -1;               // until the first hold's time is up; -1: none
    };
    // The notification whose memory the serving thread reads now.
    struct Reading {
        CallId call;
        std::uint64_t id;
        int nr;
        pid_t pid;
        HoldClock::time_point since;
    };
    // A serving thread: the current one, or one that was stuck in a read and handed over.
    struct Server {
        std::thread thread;
        bool done = false;
        Fd faulting;  // a pidfd of the caller whose memory it was stuck in, when one was had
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

    // The loop of serving thread number `me`, and its steps; the watchdog's loop, and the
    // destructor's end of the serving threads.
    void serve(std::size_t me);
    bool prepare_round(std::size_t me, Polled& polled);
    void close_exited_calls();
    int next_deadline_ms(HoldClock::time_point now) const;
    bool serve_notification(std::size_t me, CallId id, int fd, const std::string& output);
    bool go_on_unclassified(CallId id, int fd, const seccomp_notif& notification);
    bool record_point(std::size_t me, CallId id, int fd, const seccomp_notif& notification,
                      std::optional<HoldPoint> point);
    std::optional<std::size_t> planned_hold_at(const Call& call, std::size_t index) const;
    void release_waiters_of(CallId id, const HoldPoint& passed);
    void watch(const std::shared_ptr<State>& state);
    void start_server(const std::shared_ptr<State>& state);
    void hand_over();
    void end_servers();

    mutable std::mutex lock;
    std::vector<Call> calls;
    std::vector<MadeHold> holds;
    std::vector<Held> holding;
    std::vector<HoldNotice> notices;
    bool armed;
    bool let_everything_go = false;
    bool stopping = false;

    static constexpr std::size_t no_server = static_cast<std::size_t>(-1);
    std::vector<Server> servers;
    std::size_t serving = no_server;  // the one that serves; none: the watchdog starts one
    std::optional<Reading> reading;   // of the serving one
    std::size_t stuck_readers = 0;
    bool unread = false;               // max_stuck_readers reached: every call goes on unclassified
    std::condition_variable watching;  // the watchdog's sleep, cut short by the destructor
    std::condition_variable ended;     // a serving thread has ended
};

Result<std::unique_ptr<HoldSupervisor>> HoldSupervisor::start(Options options) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error::last_os();
    auto state = std::make_shared<State>(std::move(options), std::move(wake));
    {
        const std::lock_guard<std::mutex> guard(state->lock);
        state->start_server(state);
        if (state->serving == State::no_server) return Error::os(EAGAIN);
    }
    try {
        return std::unique_ptr<HoldSupervisor>(new HoldSupervisor(state));
    } catch (const std::system_error& error) {
        {
            const std::lock_guard<std::mutex> guard(state->lock);
            state->stopping = true;
        }
        state->notify_thread();
        state->end_servers();
        return Error::os(error.code().value());
    }
}

HoldSupervisor::HoldSupervisor(std::shared_ptr<State> state)
    : state_(std::move(state)), watchdog_([state = state_] { state->watch(state); }) {}

HoldSupervisor::~HoldSupervisor() {
    release_all();
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    state_->notify_thread();
    state_->watching.notify_all();
    watchdog_.join();
    state_->end_servers();
}

// With the lock held. A thread that cannot be started is retried by the watchdog.
void HoldSupervisor::State::start_server(const std::shared_ptr<State>& state) {
    const std::size_t me = servers.size();
    try {
        servers.push_back(Server{});
        servers.back().thread = std::thread([state, me] {
            state->serve(me);
            const std::lock_guard<std::mutex> guard(state->lock);
            state->servers[me].done = true;
            state->ended.notify_all();
        });
        serving = me;
    } catch (const std::system_error&) {
        servers.resize(me);
    }
}

void HoldSupervisor::State::watch(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        watching.wait_for(guard, watch_period);
        if (stopping) return;
        if (serving != no_server) {
            if (!reading || HoldClock::now() - reading->since < memory_read_bound) continue;
            hand_over();
        }
        start_server(state);
    }
}

// With the lock held: the read in progress has taken memory_read_bound. Its call goes on
// unheld; the thread stuck in the read serves no more.
void HoldSupervisor::State::hand_over() {
    const Reading stuck = *reading;
    reading.reset();
    Server& server = servers[serving];
    serving = no_server;
    Call& call = calls[stuck.call];
    if (call.fd && still_valid(call.fd.get(), stuck.id)) {
        // The pid names the caller while its notification waits (the man page's check).
        server.faulting = thread_pidfd(stuck.pid);
        if (!still_valid(call.fd.get(), stuck.id)) server.faulting.reset();
        ++call.record.notifications;
        const SyscallRow* row = find_call(Abi::x86_64, stuck.nr);
        notices.push_back(HoldNotice{call.record.label, stuck.since, HoldNoticeKind::unreadable,
                                     std::string(row ? row->name : "syscall")});
        let_go(call.fd.get(), stuck.id);
    }
    if (++stuck_readers == max_stuck_readers) {
        unread = true;
        notices.push_back(
            HoldNotice{call.record.label, HoldClock::now(), HoldNoticeKind::classifying_ended, {}});
    }
}

// The destructor's last step: every serving thread joined. One still stuck in a read after
// memory_read_bound waits on a process that outlived the run: that process is ended, which
// frees the read. One that even then does not end (another process keeps the memory's
// userfaultfd open) is let run with the state, which it keeps alive.
void HoldSupervisor::State::end_servers() {
    std::unique_lock<std::mutex> guard(lock);
    const auto all_ended = [this] {
        return std::all_of(servers.begin(), servers.end(),
                           [](const Server& server) { return server.done; });
    };
    if (!ended.wait_for(guard, memory_read_bound, all_ended)) {
        if (reading) hand_over();
        for (const Server& server : servers)
            if (!server.done && server.faulting)
                (void)::syscall(SYS_pidfd_send_signal, server.faulting.get(), SIGKILL, nullptr, 0);
        ended.wait_for(guard, stuck_reader_end, all_ended);
    }
    std::vector<std::thread> finished;
    for (Server& server : servers) {
        if (server.done)
            finished.push_back(std::move(server.thread));
        else
            server.thread.detach();
    }
    guard.unlock();
    for (std::thread& thread : finished) thread.join();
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
    report.notices = state_->notices;
    return report;
}

void HoldSupervisor::State::serve(std::size_t me) {
    Polled polled;
    for (;;) {
        if (!prepare_round(me, polled)) return;
        if (retry_eintr([&] {
                return ::poll(polled.fds.data(), static_cast<nfds_t>(polled.fds.size()),
                              polled.timeout_ms);
            }) < 0)
            continue;
        if (polled.fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake.get(), &count, sizeof count);
        }
        for (std::size_t i = 1; i < polled.fds.size(); ++i) {
            const pollfd& ready = polled.fds[i];
            if (ready.revents == 0) continue;
            const CallId id = polled.calls[i - 1];
            if (!(ready.revents & POLLIN)) {
                const std::lock_guard<std::mutex> guard(lock);
                calls[id].hung_up = true;
                continue;
            }
            // The descriptor is closed only by this thread.
            if (!serve_notification(me, id, ready.fd, polled.outputs[i - 1])) return;
        }
    }
}

// One round's start, under the lock: the calls reported exited closed, the holds whose time is
// up let go, and what to poll, for how long. False: this thread serves no more.
bool HoldSupervisor::State::prepare_round(std::size_t me, Polled& polled) {
    const std::lock_guard<std::mutex> guard(lock);
    if (stopping || serving != me) return false;
    close_exited_calls();
    const auto now = HoldClock::now();
    release_where([now](const Held& held) { return held.until <= now; }, HoldRelease::time);
    polled.timeout_ms = next_deadline_ms(now);
    polled.fds.assign(1, pollfd{wake.get(), POLLIN, 0});
    polled.calls.clear();
    polled.outputs.clear();
    for (CallId id = 0; id < calls.size(); ++id) {
        const Call& call = calls[id];
        if (!call.fd || call.hung_up) continue;
        polled.fds.push_back(pollfd{call.fd.get(), POLLIN, 0});
        polled.calls.push_back(id);
        polled.outputs.push_back(call.output);
    }
    return true;
}

// With the lock held. Calls reported exited: their descriptors close here, on the one thread
// that polls them, and whoever waited for their exit goes on.
void HoldSupervisor::State::close_exited_calls() {
    for (CallId id = 0; id < calls.size(); ++id) {
        Call& call = calls[id];
        if (!call.exit_reported || !call.fd) continue;
        release_where([id](const Held& held) { return held.call == id; }, HoldRelease::call_gone);
        call.record.exited = true;
        call.fd.reset();
        release_where(
            [&](const Held& held) {
                return held.plan->until != HoldUntil::time &&
                       waits_for(*held.plan, call.record.label);
            },
            HoldRelease::other_exit, call.record.label);
    }
}

// With the lock held: the milliseconds until the first hold's time is up; -1 while nothing is
// held.
int HoldSupervisor::State::next_deadline_ms(HoldClock::time_point now) const {
    int timeout_ms = -1;
    for (const Held& held : holding) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held.until - now);
        const int ms = static_cast<int>(std::max<long long>(0, left.count()));
        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    return timeout_ms;
}

// Receives one notification of the call and answers it: let go, or held. False: this thread
// was handed over while it read the call's memory, and serves no more.
bool HoldSupervisor::State::serve_notification(std::size_t me, CallId id, int fd,
                                               const std::string& output) {
    seccomp_notif notification{};
    if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) return true;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (go_on_unclassified(id, fd, notification)) return true;
        reading = Reading{id, notification.id, notification.data.nr,
                          static_cast<pid_t>(notification.pid), HoldClock::now()};
    }
    // May wait in the kernel for good: the watchdog then hands the serving over.
    std::optional<HoldPoint> point = classifier.classify(notification, output);
    return record_point(me, id, fd, notification, std::move(point));
}

// With the lock held: a call that is let go without a look at its arguments (a seccomp() that
// asks for a listener, a call of another ABI, any call once classifying has ended), noted.
bool HoldSupervisor::State::go_on_unclassified(CallId id, int fd,
                                               const seccomp_notif& notification) {
    Call& call = calls[id];
    const bool listener = asks_for_listener(notification.data);
    const std::optional<Abi> abi = abi_of(notification.data);
    const bool other_abi = abi && *abi != Abi::x86_64;
    if (!listener && !other_abi && !unread) return false;
    ++call.record.notifications;
    if (listener && !std::exchange(call.asked_for_listener, true))
        notices.push_back(HoldNotice{call.record.label, HoldClock::now(),
                                     HoldNoticeKind::own_listener, "seccomp"});
    if (other_abi) {
        const auto bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(*abi));
        if ((call.other_abis & bit) == 0) {
            call.other_abis = static_cast<std::uint8_t>(call.other_abis | bit);
            const SyscallRow* row = find_call(*abi, notification.data.nr);
            notices.push_back(
                HoldNotice{call.record.label, HoldClock::now(), HoldNoticeKind::other_abi,
                           std::string(row ? row->name : "syscall"), std::string(abi_name(*abi))});
        }
    }
    let_go(fd, notification.id);
    return true;
}

// Records what the classifier made of the notification (a hold point or none) and holds the
// call or lets it go. False: the serving was handed over meanwhile.
bool HoldSupervisor::State::record_point(std::size_t me, CallId id, int fd,
                                         const seccomp_notif& notification,
                                         std::optional<HoldPoint> point) {
    const std::lock_guard<std::mutex> guard(lock);
    if (serving != me) return false;  // handed over: the call went on unheld
    reading.reset();
    // The caller may have died, or a signal restarted its call, while we read it.
    if (!still_valid(fd, notification.id)) return true;
    Call& call = calls[id];
    ++call.record.notifications;
    if (!point || !armed) {
        let_go(fd, notification.id);
        return true;
    }
    const bool first_time = point->changes() || call.passed.insert(point->key()).second;
    const std::size_t index = first_time ? call.record.indexed++ : repeated_point;
    const auto now = HoldClock::now();
    // (a plain index, not an optional: g++ 12 takes an optional here for uninitialized at -O2)
    constexpr std::size_t no_plan = std::numeric_limits<std::size_t>::max();
    const std::size_t plan_at =
        first_time ? planned_hold_at(call, index).value_or(no_plan) : no_plan;
    std::string words = point->words();
    call.record.points.push_back(SeenPoint{index, now, *point, words, plan_at != no_plan});
    if (plan_at != no_plan) {
        const PlannedHold& planned = plan.holds[plan_at];
        used[plan_at] = true;
        holds.push_back(MadeHold{call.record.label, index, std::move(words), *point, now});
        holding.push_back(Held{holds.size() - 1, id, notification.id,
                               now + std::min(planned.longest, bound), &planned});
        return true;
    }
    let_go(fd, notification.id);
    // It has passed a new hold point: whoever was held until then goes on. A poll's next
    // round is no progress.
    if (first_time) release_waiters_of(id, *point);
    return true;
}

// With the lock held: the plan's hold, not made yet, at point `index` of the call, if one is
// to be made now.
std::optional<std::size_t> HoldSupervisor::State::planned_hold_at(const Call& call,
                                                                  std::size_t index) const {
    if (let_everything_go || holding.size() >= max_hold_depth) return std::nullopt;
    for (std::size_t p = 0; p < plan.holds.size(); ++p)
        if (!used[p] && plan.holds[p].call == call.record.label && plan.holds[p].point == index)
            return p;
    return std::nullopt;
}

// With the lock held: call `id` passed a new hold point; the holds that wait for that go on.
void HoldSupervisor::State::release_waiters_of(CallId id, const HoldPoint& passed) {
    const std::string& label = calls[id].record.label;
    release_where(
        [&](const Held& held) {
            return held.call != id && held.plan->until == HoldUntil::other_point &&
                   waits_for(*held.plan, label);
        },
        HoldRelease::other_point, label, passed.words());
}

}  // namespace torvik
