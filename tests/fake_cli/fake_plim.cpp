// fake_plim: a plim that plays the four calls torvik makes (poll ... listen, send, hook-check,
// stop) and misbehaves as FAKE_PLIM_MODE says (comma-separated flags, see mode_flags, or one
// of the message-store variants of store_modes.hpp, which then play the calls). State
// lives under $KIV_HOME/plimery/<session>/: info.json, the message the send left, the stop
// request. The listener polls for both every 10 ms. Every call checks what torvik gave it
// (arguments, environment, input) and records its name and any complaint in $FAKE_PLIM_LOG;
// the listener writes its pid to $FAKE_PLIM_PIDFILE, and a child that a call leaves running
// adds its own; $FAKE_PLIM_LIFE_LOG gets each call's start and end. Single-threaded.
#include "fake_cli/fake_texts.hpp"
#include "fake_cli/store_modes.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int usage_exit = 64;
constexpr auto listener_step = 10ms;
constexpr auto late_info_delay = 5s;  // far past the settle wait, even on a loaded machine
// A listener that nobody stops or kills ends by itself after this, so that a faulty torvik
// cannot leave it running for ever.
constexpr auto listener_lifetime = 120s;
constexpr std::size_t flood_bytes = (4u << 20) + (512u << 10);
constexpr std::size_t huge_line_filler = 1u << 20;
constexpr std::size_t vast_line_bytes = 256u << 20;
// A session file larger than any reader needs to take in (mode huge_info).
constexpr std::size_t huge_info_bytes = (1u << 20) + 1;
// The empty directories that mode litter leaves in $HOME/litter, so that removing the home
// takes a while; the link count of litter tells from outside how many are left.
constexpr int litter_dirs = 3000;
// The session id of mode long_id: more than a pipe holds (64 KiB), so that a hook check that does
// not read meets torvik's write of the payload while it is still blocked, and less than the
// 128 KiB that one entry of the environment (PLIM_SESSION_ID) may hold.
constexpr std::size_t long_id_bytes = 100'000;
// What the heavy grandchild holds: freeing it as the child dies takes some tens of ms.
constexpr std::size_t heavy_child_bytes = 256u << 20;

enum class Info { normal, absent, bad, overflow, numeric, odd, late, fifo, dev_zero, huge };
enum class HookEnd { normal, exit2, sigkill, sigsegv };

struct Mode {
    bool stream = true;  // the listener delivers
    bool hook = false;   // the hook check delivers
    bool late = false;   // the listener delivers only when it sees the stop request
    bool twice = false;
    bool crlf = false;
    bool no_eol = false;
    bool huge_line = false;
    bool vast_line_between = false;
    std::size_t flood_stream_mib = 0;  // after the message, this many MiB of 128-byte lines  // the
                                       // marker, a line of vast_line_bytes, the marker again
    bool bad_utf8_line = false;
    bool hook_garbage = false;
    Info info = Info::normal;
    bool send_fail = false;
    bool send_fail_quietly = false;  // exits 1 with nothing on stderr, the reason on stdout
    HookEnd hook_end = HookEnd::normal;
    bool ignore_stop = false;
    bool early_exit = false;
    bool flood_listener = false;
    bool flood_send = false;
    bool flood_hook = false;
    bool flood_stop = false;
    bool one_in_three = false;
    // Sick listeners and stops, which pass with a warning or fail with their error output.
    bool crash_before_info = false;       // a traceback on stderr, exit 1, no info.json
    bool crash_after_info = false;        // the same right after info.json is written
    bool exit3_at_stop = false;           // the listener exits 3 when it is stopped
    bool stop_exit1 = false;              // the stop call asks, then exits 1
    std::optional<store::Variant> store;  // a message store's variant plays the calls
    bool grandchild = false;   // the listener's printing goes on in a child that ignores the stop
    bool heavy_child = false;  // that child holds heavy_child_bytes, then leaves $HOME/heavy
    bool lingering_calls = false;  // send, hook-check and stop leave a child holding their outputs
    bool locked_dir = false;       // the listener leaves a directory that its owner cannot enter
    bool chatter_calls = false;    // send and hook-check leave a child that writes every 5 ms
    bool daemon_stdout =
        false;  // the listener leaves a child in a session of its own on its stdout
    bool take_foreground = false;  // the listener makes its group the terminal's foreground
    bool detached_calls = false;   // every call leaves a child in a session of its own, no outputs
    bool litter = false;           // the listener leaves litter_dirs directories in the home
    // As a sandboxing tool does: the listener installs a seccomp filter with a listener of its
    // own first, and exits 1 when it cannot.
    bool own_seccomp_listener = false;
    bool hook_no_read = false;       // the hook check finds its session by PLIM_SESSION_ID alone
    bool send_no_read = false;       // the send exits 0 at once, without reading its message
    bool long_id = false;            // info.json holds a session id of long_id_bytes
    bool send_fail_forging = false;  // exits 1, its stderr forging report lines
    // As it sees the stop request, the listener renames the home aside ($HOME.aside) and
    // renames $FAKE_PLIM_OUTSIDE, a directory outside the home, into its place.
    bool swap_home_at_stop = false;
};

constexpr std::string_view crash_traceback =
    "Traceback (most recent call last):\n  File \"plim/listen.py\", line 42, in run\n"
    "KeyError: 'session'\n";

const std::vector<std::pair<std::string_view, std::function<void(Mode&)>>> mode_flags = {
    {"stream", [](Mode& m) { m.stream = true, m.hook = false; }},
    {"hook", [](Mode& m) { m.stream = false, m.hook = true; }},
    {"both", [](Mode& m) { m.stream = true, m.hook = true; }},
    {"neither", [](Mode& m) { m.stream = false, m.hook = false; }},
    // For the stress runner: the listener draws, for about one run in three, that the hook
    // check delivers too (it leaves the draw in the session's directory).
    {"one_in_three", [](Mode& m) { m.stream = true, m.hook = false, m.one_in_three = true; }},
    {"late", [](Mode& m) { m.late = true; }},
    {"twice", [](Mode& m) { m.twice = true; }},
    {"crlf", [](Mode& m) { m.crlf = true; }},
    {"no_eol", [](Mode& m) { m.no_eol = true; }},
    {"huge_line", [](Mode& m) { m.huge_line = true; }},
    {"vast_line_between", [](Mode& m) { m.vast_line_between = true; }},
    // For the memory benchmark: the listener's output is about this size.
    {"flood_stream_256", [](Mode& m) { m.flood_stream_mib = 256; }},
    {"flood_stream_1024", [](Mode& m) { m.flood_stream_mib = 1024; }},
    {"bad_utf8_line", [](Mode& m) { m.bad_utf8_line = true; }},
    {"hook_garbage", [](Mode& m) { m.hook_garbage = true; }},
    {"no_info", [](Mode& m) { m.info = Info::absent; }},
    {"bad_info", [](Mode& m) { m.info = Info::bad; }},
    {"overflow_info", [](Mode& m) { m.info = Info::overflow; }},
    {"numeric_id", [](Mode& m) { m.info = Info::numeric; }},
    {"odd_id", [](Mode& m) { m.info = Info::odd; }},
    {"late_info", [](Mode& m) { m.info = Info::late; }},
    {"fifo_info", [](Mode& m) { m.info = Info::fifo; }},
    {"dev_zero_info", [](Mode& m) { m.info = Info::dev_zero; }},
    {"huge_info", [](Mode& m) { m.info = Info::huge; }},
    {"send_fail", [](Mode& m) { m.send_fail = true; }},
    {"send_fail_quietly", [](Mode& m) { m.send_fail_quietly = true; }},
    {"hook_exit2", [](Mode& m) { m.hook_end = HookEnd::exit2; }},
    {"hook_sigkill", [](Mode& m) { m.hook_end = HookEnd::sigkill; }},
    {"hook_sigsegv", [](Mode& m) { m.hook_end = HookEnd::sigsegv; }},
    {"ignore_stop", [](Mode& m) { m.ignore_stop = true; }},
    {"early_exit", [](Mode& m) { m.early_exit = true; }},
    {"flood_listener", [](Mode& m) { m.flood_listener = true; }},
    {"flood_send", [](Mode& m) { m.flood_send = true; }},
    {"flood_hook", [](Mode& m) { m.flood_hook = true; }},
    {"flood_stop", [](Mode& m) { m.flood_stop = true; }},
    {"crash_before_info", [](Mode& m) { m.crash_before_info = true; }},
    {"crash_after_info", [](Mode& m) { m.crash_after_info = true; }},
    {"exit3_at_stop", [](Mode& m) { m.exit3_at_stop = true; }},
    {"stop_exit1", [](Mode& m) { m.stop_exit1 = true; }},
    {"grandchild", [](Mode& m) { m.grandchild = true; }},
    // A child slow to die: killed with its group, it is still dying once the listener is gone.
    {"heavy_grandchild", [](Mode& m) { m.grandchild = m.heavy_child = true; }},
    {"lingering_calls", [](Mode& m) { m.lingering_calls = true; }},
    {"chatter_calls", [](Mode& m) { m.chatter_calls = true; }},
    {"daemon_stdout", [](Mode& m) { m.daemon_stdout = true; }},
    {"detached_calls", [](Mode& m) { m.detached_calls = true; }},
    {"take_foreground", [](Mode& m) { m.take_foreground = true; }},
    {"locked_dir", [](Mode& m) { m.locked_dir = true; }},
    {"litter", [](Mode& m) { m.litter = true; }},
    {"own_seccomp_listener", [](Mode& m) { m.own_seccomp_listener = true; }},
    {"hook_no_read", [](Mode& m) { m.hook_no_read = true; }},
    {"send_no_read", [](Mode& m) { m.send_no_read = true; }},
    {"long_id", [](Mode& m) { m.long_id = true; }},
    {"send_fail_forging", [](Mode& m) { m.send_fail_forging = true; }},
    {"swap_home_at_stop", [](Mode& m) { m.swap_home_at_stop = true; }},
};

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// --- descriptors -----------------------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_fd_to_end(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> data = read_fd_to_end(fd);
    ::close(fd);
    return data;
}

// Written beside its place and renamed into it, so that a reader never sees half of it.
bool write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes);
    ::close(fd);
    return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

void append_to(const std::string& path, std::string_view line) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)write_all(fd, line);  // one write: lines of concurrent calls do not mix
    ::close(fd);
}

// --- reporting -------------------------------------------------------------------------------

std::string current_call = "?";

void record_call() { append_to(env_or_empty("FAKE_PLIM_LOG"), "call: " + current_call + "\n"); }

// For the interrupt storm: "start <call> <pid>" when a call begins and "end <call> <pid>" just
// before it returns, in $FAKE_PLIM_LIFE_LOG, so that a call with no end was ended from outside.
void record_life(std::string_view event) {
    append_to(env_or_empty("FAKE_PLIM_LIFE_LOG"),
              std::string(event) + " " + current_call + " " + std::to_string(::getpid()) + "\n");
}

// Something torvik did that the contract does not allow: to stderr and to the log.
void complain(const std::string& text) {
    const std::string line = "fake_plim " + current_call + ": " + text + "\n";
    (void)write_all(2, line);
    append_to(env_or_empty("FAKE_PLIM_LOG"), "complaint: " + current_call + ": " + text + "\n");
}

void flood_stderr() {
    const std::string line(1023, 'e');
    std::string chunk;
    while (chunk.size() < 65536) chunk += line + "\n";
    for (std::size_t sent = 0; sent < flood_bytes; sent += chunk.size())
        if (!write_all(2, chunk)) return;
}

// --- the contract ----------------------------------------------------------------------------

fs::path kiv_home() { return env_or_empty("KIV_HOME"); }
fs::path session_dir(const std::string& session) { return kiv_home() / "plimery" / session; }

std::string without_trailing_slash(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The home variables name one isolated home directly inside $TMPDIR, with the configuration.
std::optional<std::string> environment_fault() {
    const std::string home = env_or_empty("HOME");
    if (home.empty()) return "HOME is not set";
    if (env_or_empty("USERPROFILE") != home) return "USERPROFILE differs from HOME";
    if (kiv_home() != fs::path(home) / ".kiv") return "KIV_HOME is not $HOME/.kiv";
    const std::string tmpdir = env_or_empty("TMPDIR");
    if (!tmpdir.empty() &&
        without_trailing_slash(fs::path(home).parent_path().lexically_normal()) !=
            without_trailing_slash(fs::path(tmpdir).lexically_normal()))
        return "HOME " + home + " is not directly inside TMPDIR " + tmpdir;
    for (const char* file : {"settings.json", "LIVE_AGENT_IDS.json"}) {
        std::error_code error;
        if (!fs::is_regular_file(fs::path(home) / ".hivo" / file, error))
            return std::string("no .hivo/") + file + " in HOME";
    }
    return std::nullopt;
}

// Names carry the pid of the process that made them: torvik, this call's parent.
bool made_by_parent(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_match(text, match, std::regex(pattern)) &&
           match[1].str() == std::to_string(::getppid());
}

std::optional<std::string> session_fault(const std::string& session) {
    if (!made_by_parent(session, "torvik_([0-9]+)_[0-9]+"))
        return "session name '" + session + "' is not torvik_<parent pid>_<nanoseconds>";
    return std::nullopt;
}

std::string reversed(std::string text) { return {text.rbegin(), text.rend()}; }

std::string info_text(const Mode& mode, const std::string& session) {
    if (mode.info == Info::bad) return std::string(bad_info_text);
    if (mode.info == Info::overflow) return std::string(overflow_info_text);
    if (mode.info == Info::numeric) return R"({"session_id": 42})";
    // Never the session name, so that a torvik that passes the name instead shows.
    std::string id = "id-" + reversed(session);
    if (mode.info == Info::odd) id = "id-\"q\"\\b\x01\xc3\xa9-" + reversed(session);
    if (mode.long_id) id += std::string(long_id_bytes - id.size(), 'L');
    return nlohmann::json{{"session_id", id}, {"pid", ::getpid()}}.dump() + "\n";
}

// --- the calls -------------------------------------------------------------------------------

// Runs a call of the message store: 0, or 1 after a complaint.
int in_store(const std::function<void()>& call) {
    try {
        call();
        return 0;
    } catch (const std::exception& error) {
        complain(error.what());
        return 1;
    }
}

std::string line_end(const Mode& mode) { return mode.crlf ? "\r\n" : "\n"; }

void print(std::string_view bytes) { (void)write_all(1, bytes); }

std::optional<std::string> message_of(const std::string& session) {
    std::optional<std::string> text = read_file(session_dir(session) / "message");
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

// A child of this call that keeps its standard output and error and lives on (listener_lifetime
// at most); its pid is added to $FAKE_PLIM_PIDFILE. Runs body in the child, and returns in the
// parent only.
void leave_child(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child < 0) {
        complain("cannot fork");
        return;
    }
    if (child > 0) {
        append_to(env_or_empty("FAKE_PLIM_PIDFILE"), std::to_string(child) + "\n");
        return;
    }
    body();
    ::_exit(0);
}

void linger() { std::this_thread::sleep_for(listener_lifetime); }

// Writes a line every 5 ms to the inherited standard output, for listener_lifetime.
void chatter() {
    const auto end = std::chrono::steady_clock::now() + listener_lifetime;
    while (std::chrono::steady_clock::now() < end) {
        print("chatter\n");
        std::this_thread::sleep_for(5ms);
    }
}

// A child that lingers in a session (and so a process group) of its own, out of the caller's
// group, with /dev/null for its outputs if quiet; returns once the child has left the group.
void leave_detached_child(bool quiet) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        complain("cannot make a pipe");
        return;
    }
    leave_child([&] {
        ::close(ready[0]);
        (void)::setsid();
        const int null = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close(ready[1]);
        linger();
    });
    ::close(ready[1]);
    char byte;
    (void)::read(ready[0], &byte, 1);  // the end of the pipe: the child has left the group
    ::close(ready[0]);
}

// What the modes have every short call leave behind.
void leave_call_children(const Mode& mode) {
    if (mode.lingering_calls) leave_child(linger);
    if (mode.detached_calls) leave_detached_child(true);
}

// A directory tree that its owner may not enter: locked/inner/file with locked at mode 0.
void leave_locked_dir() {
    const fs::path locked = fs::path(env_or_empty("HOME")) / "locked";
    std::error_code error;
    fs::create_directories(locked / "inner", error);
    if (error || !write_file_atomically(locked / "inner" / "file", "x\n") ||
        ::chmod(locked.c_str(), 0) != 0)
        complain("cannot leave the locked directory");
}

// Touches heavy_child_bytes of memory in small pages (so that the exit frees each of them),
// then leaves $HOME/heavy. The memory is never released: the process holds it until it dies.
void hold_memory() {
    void* memory = ::mmap(nullptr, heavy_child_bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        complain("cannot map the heavy child's memory");
        return;
    }
    (void)::madvise(memory, heavy_child_bytes, MADV_NOHUGEPAGE);
    std::memset(memory, 1, heavy_child_bytes);
    if (!write_file_atomically(fs::path(env_or_empty("HOME")) / "heavy", "\n"))
        complain("cannot leave the heavy marker");
}

void leave_litter() {
    const fs::path litter = fs::path(env_or_empty("HOME")) / "litter";
    std::error_code error;
    fs::create_directories(litter, error);
    for (int i = 0; i < litter_dirs && !error; ++i) {
        if (::mkdir((litter / std::to_string(i)).c_str(), 0755) != 0) {
            complain("cannot leave the litter");
            return;
        }
    }
}

// info.json as something other than a regular file, or one too large to read whole.
bool write_odd_info(const Mode& mode, const fs::path& path) {
    switch (mode.info) {
    case Info::fifo: return ::mkfifo(path.c_str(), 0644) == 0;
    case Info::dev_zero: return ::symlink("/dev/zero", path.c_str()) == 0;
    case Info::huge: {
        const std::string padding(huge_info_bytes, ' ');
        return write_file_atomically(path, R"({"session_id":"x"})" + padding + "\n");
    }
    default: return false;
    }
}

void stream_message(const Mode& mode, const std::string& marker) {
    std::string line = mode.twice ? marker + " " + marker : marker;
    if (mode.huge_line) line = std::string(huge_line_filler, 'x') + " " + line;
    print(line + (mode.no_eol ? "" : line_end(mode)));
    if (mode.flood_stream_mib > 0) {
        std::string block;
        while (block.size() < huge_line_filler) block += std::string(127, 'f') + "\n";
        for (std::size_t mib = 0; mib < mode.flood_stream_mib; ++mib) print(block);
    }
    if (mode.vast_line_between) {
        const std::string filler(huge_line_filler, 'v');
        for (std::size_t written = 0; written < vast_line_bytes; written += filler.size())
            print(filler);
        print(line_end(mode) + line + line_end(mode));
    }
}

void swap_home() {
    const std::string home = env_or_empty("HOME");
    const std::string outside = env_or_empty("FAKE_PLIM_OUTSIDE");
    if (home.empty() || outside.empty() || ::rename(home.c_str(), (home + ".aside").c_str()) != 0 ||
        ::rename(outside.c_str(), home.c_str()) != 0)
        complain("cannot swap the home");
}

// Watches for the message and the stop request until the stop (or, ignoring it, the lifetime).
int deliver_until_stopped(const Mode& mode, const std::string& session) {
    const fs::path dir = session_dir(session);
    std::error_code error;
    const auto give_up = std::chrono::steady_clock::now() + listener_lifetime;
    bool delivered = false;
    bool stop_seen = false;
    while (std::chrono::steady_clock::now() < give_up) {
        if (!delivered) {
            if (const auto message = message_of(session)) {
                delivered = true;
                if (mode.stream && !mode.late) stream_message(mode, *message);
                if (mode.early_exit) return 0;
            }
        }
        if (!stop_seen && fs::exists(dir / "stop", error)) {
            stop_seen = true;
            if (mode.stream && mode.late)
                if (const auto message = message_of(session)) stream_message(mode, *message);
            if (mode.swap_home_at_stop) swap_home();
            if (!mode.ignore_stop) return mode.exit3_at_stop ? 3 : 0;
        }
        std::this_thread::sleep_for(listener_step);
    }
    return 0;
}

// A filter that allows everything, with a listener of its own (kept open); false with errno
// when the kernel refuses it.
bool install_own_listener() {
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                     &program) >= 0;
}

int run_listener(const Mode& mode, const std::string& session) {
    if (mode.own_seccomp_listener && !install_own_listener()) {
        (void)write_all(
            2, "cannot start the sandbox: seccomp: " + std::string(std::strerror(errno)) + "\n");
        return 1;
    }
    const std::string pid_file = env_or_empty("FAKE_PLIM_PIDFILE");
    if (!pid_file.empty()) write_file_atomically(pid_file, std::to_string(::getpid()) + "\n");

    const fs::path dir = session_dir(session);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        complain("cannot create " + dir.string() + ": " + error.message());
        return 1;
    }
    if (mode.crash_before_info) {
        (void)write_all(2, crash_traceback);
        return 1;
    }
    if (mode.info == Info::late) std::this_thread::sleep_for(late_info_delay);
    const bool odd_info =
        mode.info == Info::fifo || mode.info == Info::dev_zero || mode.info == Info::huge;
    if (odd_info ? !write_odd_info(mode, dir / "info.json")
                 : mode.info != Info::absent &&
                       !write_file_atomically(dir / "info.json", info_text(mode, session))) {
        complain("cannot write info.json");
        return 1;
    }
    if (mode.crash_after_info) {
        (void)write_all(2, crash_traceback);
        return 1;
    }
    if (mode.locked_dir) leave_locked_dir();
    if (mode.daemon_stdout) leave_detached_child(false);
    if (mode.take_foreground) {
        // Possible only on its controlling terminal; a background group must ignore SIGTTOU.
        std::signal(SIGTTOU, SIG_IGN);
        const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (terminal >= 0) {
            (void)::tcsetpgrp(terminal, ::getpgrp());
            ::close(terminal);
        }
    }
    if (mode.detached_calls) leave_detached_child(true);
    if (mode.litter) leave_litter();
    if (mode.one_in_three && std::random_device()() % 3 == 0 &&
        !write_file_atomically(dir / "hook_delivers_too", "\n")) {
        complain("cannot write the draw");
        return 1;
    }
    if (mode.flood_listener) flood_stderr();
    print(std::string(listening_prefix) + session + line_end(mode));
    if (mode.bad_utf8_line) print("\xff\xfe not text" + line_end(mode));
    if (mode.store) {
        const auto give_up = std::chrono::steady_clock::now() + listener_lifetime;
        return in_store([&] { store::listen(*mode.store, dir, give_up); });
    }
    if (mode.grandchild) {
        // The printing goes on in a child that never looks at the stop request; this process
        // waits for the stop and exits.
        Mode printing = mode;
        printing.grandchild = false;
        printing.ignore_stop = true;
        leave_child([&] {
            if (mode.heavy_child) hold_memory();
            (void)deliver_until_stopped(printing, session);
        });
        Mode waiting = mode;
        waiting.grandchild = waiting.stream = false;
        return deliver_until_stopped(waiting, session);
    }
    return deliver_until_stopped(mode, session);
}

int run_send(const Mode& mode, const std::string& session) {
    if (mode.send_no_read) {
        (void)write_all(2, send_no_read_stderr);
        return 0;
    }
    leave_call_children(mode);
    if (mode.chatter_calls) leave_child(chatter);
    if (mode.flood_send) flood_stderr();
    const std::optional<std::string> input = read_fd_to_end(0);
    if (!input) {
        complain("cannot read standard input");
        return 1;
    }
    if (!made_by_parent(*input, "RACE_TOKEN_body_([0-9]+)_[0-9]+\n"))
        complain("message is not RACE_TOKEN_body_<parent pid>_<nanoseconds> and a line end");
    const fs::path dir = session_dir(session);
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        complain("unknown session " + session);
        return 1;
    }
    if (mode.send_fail) {
        (void)write_all(2, send_fail_stderr);
        return send_fail_code;
    }
    if (mode.send_fail_forging) {
        (void)write_all(2, send_forging_stderr);
        return 1;
    }
    if (mode.send_fail_quietly) {
        (void)write_all(1, "error: the session has no room for messages\n");
        return 1;
    }
    if (mode.store) return in_store([&] { store::send(*mode.store, dir, *input); });
    if (!write_file_atomically(dir / "message", *input)) {
        complain("cannot write the message");
        return 1;
    }
    return 0;
}

// The session whose info.json holds this id, if any.
std::optional<std::string> session_with_id(const std::string& id) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kiv_home() / "plimery", error)) {
        const std::optional<std::string> text = read_file(entry.path() / "info.json");
        if (!text) continue;
        const nlohmann::json info = nlohmann::json::parse(*text, nullptr, false);
        if (info.is_object() && info.contains("session_id") && info["session_id"] == id)
            return entry.path().filename().string();
    }
    return std::nullopt;
}

// The payload must be JSON naming the id from info.json, as PLIM_SESSION_ID does; otherwise
// the reason goes to standard output too, where torvik's report shows it.
std::optional<std::string> hook_session(const std::string& payload) {
    std::string fault;
    const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    const char* env_id = std::getenv("PLIM_SESSION_ID");
    std::optional<std::string> session;
    if (payload.empty() || payload.back() != '}')
        fault = "payload does not end with '}'";
    else if (value.is_discarded())
        fault = "payload is not JSON";
    else if (!value.is_object() || value.size() != 1 || !value.contains("session_id") ||
             !value["session_id"].is_string())
        fault = "payload is not {\"session_id\": <string>}";
    else if (!env_id)
        fault = "PLIM_SESSION_ID is not set";
    else if (value["session_id"] != env_id)
        fault = "payload and PLIM_SESSION_ID name different sessions";
    if (fault.empty()) session = session_with_id(env_id);
    if (fault.empty() && !session) fault = "no session has the id from the payload";
    if (fault.empty()) return session;
    complain(fault);
    print("fake_plim hook-check: " + fault + "\n");
    return std::nullopt;
}

[[noreturn]] void die_by(int signal) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::abort();
}

int run_hook_check(const Mode& mode) {
    leave_call_children(mode);
    if (mode.chatter_calls) leave_child(chatter);
    if (mode.flood_hook) flood_stderr();
    if (mode.hook_no_read) {
        // Its input closed unread; the session comes from the environment alone.
        ::close(0);
        const char* id = std::getenv("PLIM_SESSION_ID");
        const std::optional<std::string> session = id ? session_with_id(id) : std::nullopt;
        if (!session) complain("no session has the id in PLIM_SESSION_ID");
        if (session && mode.hook)
            if (const auto message = message_of(*session)) print(*message + line_end(mode));
        return 0;
    }
    const std::optional<std::string> payload = read_fd_to_end(0);
    if (!payload) {
        complain("cannot read standard input");
        return 0;
    }
    switch (mode.hook_end) {
    case HookEnd::normal: break;
    case HookEnd::exit2: return 2;
    case HookEnd::sigkill: die_by(SIGKILL);
    case HookEnd::sigsegv: die_by(SIGSEGV);
    }
    const std::optional<std::string> session = hook_session(*payload);
    if (!session) return 0;
    if (mode.store) {
        (void)in_store([&] { store::hook_check(*mode.store, session_dir(*session)); });
        return 0;
    }
    std::error_code error;
    const bool drawn =
        mode.one_in_three && fs::exists(session_dir(*session) / "hook_delivers_too", error);
    if (!mode.hook && !drawn) return 0;
    if (const auto message = message_of(*session))
        print((mode.hook_garbage ? std::string(hook_garbage) : "") + *message + line_end(mode));
    return 0;
}

int run_stop(const Mode& mode, const std::string& session) {
    leave_call_children(mode);
    if (mode.flood_stop) flood_stderr();
    pollfd input{.fd = 0, .events = POLLIN, .revents = 0};
    char byte;
    if (::poll(&input, 1, 0) != 1 || ::read(0, &byte, 1) != 0)
        complain("standard input is not empty");
    const fs::path dir = session_dir(session);
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        complain("unknown session " + session);
        return 1;
    }
    if (!write_file_atomically(dir / "stop", "stop\n")) {
        complain("cannot write the stop request");
        return 1;
    }
    if (mode.stop_exit1) {
        (void)write_all(2, "stop: the listener did not confirm\n");
        return 1;
    }
    if (mode.store) return in_store([&] { store::await_listener_exit(dir); });
    return 0;
}

std::optional<Mode> parse_mode(std::string_view text) {
    Mode mode;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view flag = text.substr(0, comma);
        bool known = false;
        if (const auto variant = store::variant_named(flag)) mode.store = variant, known = true;
        for (const auto& [name, apply] : mode_flags)
            if (name == flag) apply(mode), known = true;
        if (!known) {
            complain("unknown FAKE_PLIM_MODE flag '" + std::string(flag) + "'");
            return std::nullopt;
        }
        text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
    }
    return mode;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        complain("no arguments");
        return usage_exit;
    }
    current_call = args[0];
    record_call();
    record_life("start");
    const std::optional<Mode> mode = parse_mode(env_or_empty("FAKE_PLIM_MODE"));
    if (!mode) return usage_exit;
    if (const auto fault = environment_fault()) {
        complain(*fault);
        return usage_exit;
    }

    const auto expect = [&](std::vector<std::string> shape) {
        // "S" stands for the session name, which must be torvik's.
        if (shape.size() != args.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i] != "S" && shape[i] != args[i]) return false;
        return true;
    };
    const auto with_session = [&](int (*call)(const Mode&, const std::string&)) {
        if (const auto fault = session_fault(args[1])) {
            complain(*fault);
            return usage_exit;
        }
        return call(*mode, args[1]);
    };
    if (expect({"poll", "S", "listen", "--setup", "--pulse-interval", "10"}))
        return with_session(run_listener);
    if (expect({"send", "S", "racesender"})) return with_session(run_send);
    if (expect({"hook-check"})) return run_hook_check(*mode);
    if (expect({"stop", "S"})) return with_session(run_stop);

    std::string joined;
    for (const std::string& arg : args) joined += " '" + arg + "'";
    complain("unexpected arguments:" + joined);
    return usage_exit;
}

}  // namespace
}  // namespace fake

int main(int argc, char** argv) {
    try {
        const int code = fake::run({argv + 1, argv + argc});
        fake::record_life("end");
        return code;
    } catch (const std::exception& error) {  // a fault of the fake itself, not of its caller
        std::fprintf(stderr, "fake_plim: %s\n", error.what());
        return 70;
    }
}
