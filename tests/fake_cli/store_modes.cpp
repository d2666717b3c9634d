#include "fake_cli/store_modes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listeners of racy_check_then_act and racy_print_before_claim gather a burst of
// messages and finish it in one go once no further message came for this long.
constexpr auto burst_quiet = 10ms;
// racy_hook_silent_claim: its send writes in place, so the hook check takes a message whose
// file changed less than this long ago for one that may still be written.
constexpr auto unfinished_age = 200ms;
// correct_blocking_send: how long the send waits for the message to leave new/.
constexpr auto send_wait = 2s;
constexpr auto stop_wait = 2s;
// The listener wakes at least this often even without events.
constexpr auto idle_wake = 1s;
// racy_send_in_place: its listener also sweeps new/ this often, as a listener that does not
// trust its events would.
constexpr auto sweep_every = 5ms;

constexpr std::array<std::pair<std::string_view, Variant>, 11> variant_names = {{
    {"correct_fast", Variant::correct_fast},
    {"correct_blocking_send", Variant::correct_blocking_send},
    {"racy_check_then_act", Variant::racy_check_then_act},
    {"racy_print_before_claim", Variant::racy_print_before_claim},
    {"racy_hook_peeks", Variant::racy_hook_peeks},
    {"racy_hook_silent_claim", Variant::racy_hook_silent_claim},
    {"racy_listener_reprints", Variant::racy_listener_reprints},
    {"racy_read_print_remove", Variant::racy_read_print_remove},
    {"racy_print_then_rename", Variant::racy_print_then_rename},
    {"racy_send_in_place", Variant::racy_send_in_place},
    {"racy_listener_unfinished", Variant::racy_listener_unfinished},
}};

// The sends that write the message in place: created in new/, then written in two writes.
bool writes_in_place(Variant variant) {
    return variant == Variant::racy_send_in_place || variant == Variant::racy_listener_unfinished;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(what);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One write, so that the line goes out whole.
void print(std::string text) {
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    write_all(1, text, "cannot print a message");
}

void note(const std::string& text) { std::fprintf(stderr, "fake_plim: %s\n", text.c_str()); }

// "<wall clock in ns, 20 digits>.<pid>": unique, and sorting by name sorts by send time.
std::string message_name() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char name[64];
    std::snprintf(name, sizeof name, "%020lld.%ld",
                  static_cast<long long>(std::chrono::nanoseconds(now).count()),
                  static_cast<long>(::getpid()));
    return name;
}

void sleep_briefly() { std::this_thread::sleep_for(2ms); }

// --- the inbox -------------------------------------------------------------------------------

class Inbox {
public:
    explicit Inbox(fs::path dir) : dir_(std::move(dir)) {}

    void create() const {
        for (const char* sub : {"tmp", "new", "cur"})
            if (::mkdir((dir_ / sub).c_str(), 0700) != 0 && errno != EEXIST)
                fail("cannot create " + (dir_ / sub).string());
    }

    fs::path fresh() const { return dir_ / "new"; }
    fs::path cur() const { return dir_ / "cur"; }
    fs::path tmp() const { return dir_ / "tmp"; }

    // The names in `sub`, oldest first; dot files are not messages.
    std::vector<std::string> names_in(const fs::path& sub) const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(sub, error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".")) names.push_back(name);
        }
        if (error) throw std::runtime_error("cannot read " + sub.string() + ": " + error.message());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> pending() const { return names_in(fresh()); }

    // The file's bytes; nullopt when it is gone (someone else took it).
    static std::optional<std::string> read(const fs::path& path) {
        const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) return std::nullopt;
            fail("cannot open " + path.string());
        }
        std::string data;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read " + path.string());
            if (n == 0) return data;
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // rename(new/X, cur/X): of any number of racing claimers exactly one gets true.
    bool claim(const std::string& name) const {
        if (::rename((fresh() / name).c_str(), (cur() / name).c_str()) == 0) return true;
        if (errno == ENOENT) return false;
        fail("cannot claim " + name);
    }

    // Claims and reads; nullopt when another claimer won.
    std::optional<std::string> take(const std::string& name) const {
        if (!claim(name)) return std::nullopt;
        std::optional<std::string> text = read(cur() / name);
        if (!text) throw std::runtime_error("claimed message " + name + " vanished from cur/");
        return text;
    }

    void remove(const std::string& name) const {
        if (::unlink((fresh() / name).c_str()) != 0 && errno != ENOENT)
            fail("cannot remove " + name);
    }

private:
    fs::path dir_;
};

// With `halves`, the bytes go out in two writes, the first half, then the rest.
void write_new_file(const fs::path& path, std::string_view bytes, bool halves = false) {
    const OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create " + path.string());
    if (halves) {
        write_all(fd.get(), bytes.substr(0, bytes.size() / 2), "cannot write " + path.string());
        bytes.remove_prefix(bytes.size() / 2);
    }
    write_all(fd.get(), bytes, "cannot write " + path.string());
}

// --- waiting on the file system --------------------------------------------------------------

struct Events {
    std::vector<std::string> arrived;  // names that came whole into new/
    std::vector<std::string> left;     // names that left new/
    bool stop = false;
};

class Watch {
public:
    Watch() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_.get() < 0) fail("inotify_init1");
    }
    // Files renamed into new/ or closed after writing there (or, with on_create, created
    // there), and the ones that leave it.
    void inbox(const fs::path& fresh, bool on_create = false) {
        on_create_ = on_create;
        fresh_ = add(fresh, IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE |
                                (on_create ? IN_CREATE : 0u));
    }
    // The stop request, made by a rename into the session's directory.
    void session(const fs::path& dir) { session_ = add(dir, IN_MOVED_TO | IN_CREATE); }

    // Waits up to `timeout` for events; none is also an answer.
    Events wait(std::chrono::milliseconds timeout) const {
        pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
        if (n < 0 && errno != EINTR) fail("poll");
        return drain();
    }

private:
    int add(const fs::path& path, std::uint32_t mask) {
        const int watch = ::inotify_add_watch(fd_.get(), path.c_str(), mask | IN_ONLYDIR);
        if (watch < 0) fail("cannot watch " + path.string());
        return watch;
    }

    Events drain() const {
        Events events;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return events;
            if (n <= 0) fail("cannot read inotify events");
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const std::string name =
                    event.len > 0 ? std::string(buffer + at + sizeof event) : "";
                at += static_cast<ssize_t>(sizeof event + event.len);
                if (name.empty() || name.starts_with(".")) continue;
                const std::uint32_t came =
                    IN_MOVED_TO | IN_CLOSE_WRITE | (on_create_ ? IN_CREATE : 0u);
                if (event.wd == fresh_ && (event.mask & came)) events.arrived.push_back(name);
                if (event.wd == fresh_ && (event.mask & (IN_MOVED_FROM | IN_DELETE)))
                    events.left.push_back(name);
                if (event.wd == session_ && name == "stop") events.stop = true;
            }
        }
    }

    OwnedFd fd_;
    int fresh_ = -1;
    int session_ = -1;
    bool on_create_ = false;
};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// The listener holds an exclusive flock on this file for its whole life; the lock comes free
// when its process has exited, also while it is an unreaped zombie.
fs::path lock_path(const fs::path& session_dir) { return session_dir / "lock"; }

// --- the listener ----------------------------------------------------------------------------

class Listener {
public:
    Listener(Variant variant, const fs::path& session_dir)
        : variant_(variant), inbox_(session_dir) {}

    // A message that came whole into new/.
    void arrived(const std::string& name) {
        switch (variant_) {
        case Variant::racy_check_then_act:
            // Check: it is there, so it is ours to show. Act (print, remove) when the burst ends.
            if (const auto text = Inbox::read(inbox_.fresh() / name))
                burst_.emplace_back(name, *text);
            burst_end_ = Clock::now() + burst_quiet;
            return;
        case Variant::racy_print_before_claim:
            // Shown at once; the claims of a burst are made together when it ends.
            if (const auto text = Inbox::read(inbox_.fresh() / name)) {
                print(*text);
                burst_.emplace_back(name, "");
            }
            burst_end_ = Clock::now() + burst_quiet;
            return;
        case Variant::racy_read_print_remove:
            if (const auto text = Inbox::read(inbox_.fresh() / name)) {
                print(*text);
                inbox_.remove(name);
            }
            return;
        case Variant::racy_print_then_rename:
            if (const auto text = Inbox::read(inbox_.fresh() / name)) {
                print(*text);
                if (!inbox_.claim(name)) note("the hook check claimed " + name + " first");
            }
            return;
        default:
            if (const auto text = inbox_.take(name)) {
                print(*text);
                printed_.insert(name);
            }
        }
    }

    std::optional<Clock::time_point> burst_end() const { return burst_end_; }

    void end_burst() {
        for (const auto& [name, text] : burst_) {
            if (variant_ == Variant::racy_check_then_act) {
                print(text);
                inbox_.remove(name);
            } else if (!inbox_.claim(name)) {
                note("the hook check claimed " + name + " first");
            }
        }
        burst_.clear();
        burst_end_.reset();
    }

    void stopping() {
        end_burst();
        if (variant_ != Variant::racy_listener_reprints) return;
        // A listener that died between its claim and its print left the message in cur/;
        // hand out whatever is there that this one has not printed.
        for (const std::string& name : inbox_.names_in(inbox_.cur()))
            if (!printed_.contains(name))
                if (const auto text = Inbox::read(inbox_.cur() / name)) print(*text);
    }

private:
    Variant variant_;
    Inbox inbox_;
    std::vector<std::pair<std::string, std::string>> burst_;
    std::optional<Clock::time_point> burst_end_;
    std::set<std::string> printed_;
};

// --- the hook check ---------------------------------------------------------------------------

// racy_hook_silent_claim: the hook check claims each waiting message, then prints it only if
// its file has not changed for unfinished_age; a younger one may still be written, so it is
// parked in cur/ as X.unfinished for the next hook check, which prints it once it is old.
bool unfinished(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) fail("cannot stat " + path.string());
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - changed < unfinished_age;
}

void hook_check_parking(const Inbox& inbox) {
    constexpr std::string_view parked = ".unfinished";
    for (const std::string& name : inbox.names_in(inbox.cur())) {
        const fs::path path = inbox.cur() / name;
        if (!name.ends_with(parked) || unfinished(path)) continue;
        const std::string done = name.substr(0, name.size() - parked.size());
        if (::rename(path.c_str(), (inbox.cur() / done).c_str()) != 0)
            continue;  // another hook check
        if (const auto text = Inbox::read(inbox.cur() / done)) print(*text);
    }
    for (const std::string& name : inbox.pending()) {
        if (!inbox.claim(name)) continue;
        const fs::path path = inbox.cur() / name;
        if (!unfinished(path)) {
            if (const auto text = Inbox::read(path)) print(*text);
        } else if (::rename(path.c_str(), (path.string() + std::string(parked)).c_str()) != 0) {
            fail("cannot park " + name);
        }
    }
}

}  // namespace

std::optional<Variant> variant_named(std::string_view flag) {
    for (const auto& [name, variant] : variant_names)
        if (name == flag) return variant;
    return std::nullopt;
}

void listen(Variant variant, const fs::path& session_dir, Clock::time_point give_up) {
    const Inbox inbox(session_dir);
    inbox.create();
    const OwnedFd lock(::open(lock_path(session_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        fail("cannot lock " + lock_path(session_dir).string());
    Watch watch;
    watch.inbox(inbox.fresh(), variant == Variant::racy_listener_unfinished);
    watch.session(session_dir);

    Listener listener(variant, session_dir);
    for (const std::string& name : inbox.pending()) listener.arrived(name);
    std::error_code error;
    bool stop = fs::exists(session_dir / "stop", error);
    while (!stop && Clock::now() < give_up) {
        const bool sweeps = variant == Variant::racy_send_in_place;
        auto wake = std::min(give_up, Clock::now() + (sweeps ? sweep_every : idle_wake));
        if (const auto burst_end = listener.burst_end()) wake = std::min(wake, *burst_end);
        const Events events = watch.wait(left_until(wake));
        for (const std::string& name : events.arrived) listener.arrived(name);
        if (sweeps)
            for (const std::string& name : inbox.pending()) listener.arrived(name);
        if (const auto burst_end = listener.burst_end(); burst_end && Clock::now() >= *burst_end)
            listener.end_burst();
        stop = events.stop || fs::exists(session_dir / "stop", error);
    }
    listener.stopping();
}

void send(Variant variant, const fs::path& session_dir, std::string_view message) {
    const Inbox inbox(session_dir);
    const std::string name = message_name();
    if (variant == Variant::racy_hook_silent_claim) {
        // Written in place: the listener takes it when inotify reports the file closed.
        write_new_file(inbox.fresh() / name, message);
        return;
    }
    if (writes_in_place(variant)) {
        write_new_file(inbox.fresh() / name, message, true);
        return;
    }
    Watch watch;
    if (variant == Variant::correct_blocking_send) watch.inbox(inbox.fresh());
    write_new_file(inbox.tmp() / name, message);
    if (::rename((inbox.tmp() / name).c_str(), (inbox.fresh() / name).c_str()) != 0) {
        const int error = errno;
        ::unlink((inbox.tmp() / name).c_str());
        errno = error;
        fail("cannot move the message into new/");
    }
    if (variant != Variant::correct_blocking_send) return;
    // Until a claimer has taken it, or the wait is over: then the message stays for the
    // listener or the hook check, whichever claims it first.
    const auto deadline = Clock::now() + send_wait;
    std::error_code error;
    while (fs::exists(inbox.fresh() / name, error) && Clock::now() < deadline) {
        const Events events = watch.wait(left_until(deadline));
        if (std::find(events.left.begin(), events.left.end(), name) != events.left.end()) return;
    }
}

void hook_check(Variant variant, const fs::path& session_dir) {
    const Inbox inbox(session_dir);
    switch (variant) {
    case Variant::racy_check_then_act:
    case Variant::racy_read_print_remove:
        for (const std::string& name : inbox.pending())
            if (const auto text = Inbox::read(inbox.fresh() / name)) {
                print(*text);
                inbox.remove(name);
            }
        return;
    case Variant::racy_hook_peeks:
        // The listener hands these out; the hook check only shows what waits.
        for (const std::string& name : inbox.pending())
            if (const auto text = Inbox::read(inbox.fresh() / name)) print(*text);
        return;
    case Variant::racy_hook_silent_claim: hook_check_parking(inbox); return;
    default:
        for (const std::string& name : inbox.pending())
            if (const auto text = inbox.take(name)) print(*text);
    }
}

void await_listener_exit(const fs::path& session_dir) {
    const OwnedFd lock(::open(lock_path(session_dir).c_str(), O_RDWR | O_CLOEXEC));
    if (lock.get() < 0) return;  // no listener ever ran
    const auto deadline = Clock::now() + stop_wait;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && Clock::now() < deadline) sleep_briefly();
}

}  // namespace fake::store
