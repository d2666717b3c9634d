// The cost of the system-call interception: each call of a plim (send, then hook-check, which
// claims and prints what the send left) runs N times plain and N times under the hold-point
// filter, served by a supervisor with no plan, alternately. Reported per call: wall time and
// the ratio, the child's user+sys CPU, this process's user+sys CPU (the supervisor's thread;
// the plain runs' own share is subtracted), the notifications and the hold points; at the end,
// the notified calls whose memory could not be read within the bound (none, unless the machine
// is so loaded that an ordinary read waited that long). The session's listener is started plain
// and kept stopped, so that it claims nothing.
//   torvik_holds_bench [--runs N] [--plim NAME=PATH ...]
#include "process/child.hpp"
#include "process/held_spawn.hpp"
#include "process/hold_supervisor.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <optional>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace torvik;
using Clock = std::chrono::steady_clock;

// Sums over the runs of one command in one mode, which report divides by the run count. The last
// three stay zero for plain runs.
struct Cost {
    double wall_s = 0;
    double self_cpu_s = 0;
    double child_cpu_s = 0;
    std::size_t notifications = 0;
    std::size_t points = 0;
    std::size_t unread = 0;  // notified calls whose memory could not be read within the bound
};

// User plus system time, so 1 s and 250000 us give 1.25. RUSAGE_SELF takes in the supervisor's
// thread; RUSAGE_CHILDREN counts only children already waited for, so a reading before the wait
// would miss the call.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Moves the value out, so that move-only types such as the supervisor's unique_ptr pass through.
// An error becomes an exception that ends the benchmark in main.
template <class T>
T checked(Result<T> result, const std::string& what) {
    if (!result.ok()) throw std::runtime_error(what + ": " + result.error().render());
    return std::move(result).value();
}

struct Plim {
    std::string name;
    fs::path path;
};

// Keeps a plim's listener stopped while the object lives and builds the commands that run
// measures. It holds a reference to the Plim, which must outlive it.
class Session {
public:
    Session(const Plim& plim, const fs::path& home) : plim_(plim), home_(home) {
        fs::create_directories(home / ".hivo");
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before the listener starts.
        std::ofstream(home / ".hivo" / "settings.json") << "{}";
        std::ofstream(home / ".hivo" / "LIVE_AGENT_IDS.json") << "[]";
        listener_.emplace(checked(
            Child::spawn(command({"poll", name_, "listen", "--setup", "--pulse-interval", "10"},
                                 Stdio::null)),
            "listener"));
        // Looks every 5 ms, for up to 5 s, for the file that gives the session id. After a timeout
        // the code goes on, and parsing the missing file throws.
        const fs::path info = home / ".kiv" / "plimery" / name_ / "info.json";
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        while (!fs::exists(info) && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // That the file exists does not show that it is fully written, so the read waits a little
        // longer.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(info);
        id_ = nlohmann::json::parse(in).at("session_id").get<std::string>();
        (void)listener_->signal_group(SIGSTOP);
    }
    // The listener is resumed first, since a stopped process cannot react to the stop command. The
    // kill follows even when that command could not be started, and the wait reaps the process
    // outside run's readings, so its CPU time is charged to no call.
    ~Session() {
        (void)listener_->signal_group(SIGCONT);
        if (Result<Child> stop = Child::spawn(command({"stop", name_}, Stdio::null)); stop.ok())
            (void)stop.value().wait();
        (void)listener_->kill();
        (void)listener_->wait();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Command send() const {
        Command c = command({"send", name_, "bench"}, Stdio::piped);
        c.in = Stdio::piped;
        return c;
    }
    // The session id reaches hook-check twice: in the environment and, through hook_input, as JSON
    // on stdin.
    Command hook_check() const {
        Command c = command({"hook-check"}, Stdio::piped);
        c.in = Stdio::piped;
        c.env.emplace_back("PLIM_SESSION_ID", id_);
        return c;
    }
    std::string hook_input() const { return "{\"session_id\":\"" + id_ + "\"}"; }
    const fs::path& home() const { return home_; }

private:
    // Points the home variables into home_, so that the listener, the measured calls and the final
    // stop share one state directory. stderr is piped so that run can quote it when a call fails.
    Command command(std::vector<std::string> args, Stdio out) const {
        return Command{.program = plim_.path,
                       .args = std::move(args),
                       .env = {{"HOME", home_.string()},
                               {"USERPROFILE", home_.string()},
                               {"KIV_HOME", (home_ / ".kiv").string()}},
                       .in = Stdio::null,
                       .out = out,
                       .err = Stdio::piped};
    }

    const Plim& plim_;
    fs::path home_;
    std::string name_ = "bench-session";
    std::string id_;
    std::optional<Child> listener_;
};

// One call, plain or held, to its end; adds its cost.
void run(const Command& command, const std::string& input, const fs::path& home, bool held,
         Cost& cost) {
    // The readings bracket the supervisor's start and destruction too, so its set-up is part of
    // the held figures.
    const double self_before = cpu_seconds(RUSAGE_SELF);
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto began = Clock::now();
    std::unique_ptr<HoldSupervisor> supervisor;
    std::optional<Child> child;
    HoldSupervisor::CallId id = 0;
    if (held) {
        supervisor = checked(HoldSupervisor::start({.home = home}), "supervisor");
        HeldChild started = checked(Child::spawn_held(command), "spawn_held");
        id = supervisor->add("call", std::move(started.notifications));
        child.emplace(std::move(started.child));
    } else {
        child.emplace(checked(Child::spawn(command), "spawn"));
    }
    (void)child->write_stdin(input);
    // Reading comes before waiting, since a child blocked on a full output pipe would never exit.
    const ChildOutput output = checked(child->read_outputs(), "outputs");
    const ExitStatus status = checked(child->wait(), "wait");
    if (status.code() != 0)
        throw std::runtime_error("the call exited " + std::to_string(status.code()) + ": " +
                                 output.stderr_bytes);
    if (held) {
        // The supervisor learns that the call is over before its report is taken. It was made for
        // this call alone, so index 0 is that call.
        supervisor->exited(id);
        const HoldReport report = supervisor->report();
        cost.notifications += report.calls.at(0).notifications;
        cost.points += report.calls.at(0).points.size();
        cost.unread += report.notices.size();
        // Destroyed before the closing readings, so that its teardown counts as interception cost.
        supervisor.reset();
    }
    cost.wall_s += std::chrono::duration<double>(Clock::now() - began).count();
    cost.self_cpu_s += cpu_seconds(RUSAGE_SELF) - self_before;
    cost.child_cpu_s += cpu_seconds(RUSAGE_CHILDREN) - children_before;
}

void report(const std::string& what, const Cost& plain, const Cost& held, int runs) {
    const double n = runs;
    const double notifications = static_cast<double>(held.notifications) / n;
    // Over 200 runs, 0.50 s held and 0.30 s plain give 0.001 s per call, printed as 1000 us; with
    // 50 notifications a call that is 20 us each. Noise can make the difference negative.
    const double interception_s = (held.self_cpu_s - plain.self_cpu_s) / n;
    std::printf("%-22s %9.2f %9.2f %6.2fx %9.2f %9.2f %10.1f %8.0f %7.1f %8.2f\n", what.c_str(),
                plain.wall_s / n * 1e3, held.wall_s / n * 1e3, held.wall_s / plain.wall_s,
                plain.child_cpu_s / n * 1e3, held.child_cpu_s / n * 1e3, interception_s * 1e6,
                notifications, static_cast<double>(held.points) / n,
                notifications > 0 ? interception_s * 1e6 / notifications : 0.0);
}

}  // namespace

int measure(int argc, char** argv) {
    int runs = 200;
    std::vector<Plim> plims;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (arg == "--plim" && i + 1 < argc) {
            const std::string value = argv[++i];
            // The first '=' splits, so the path may contain more of them. Without one, npos + 1
            // wraps to 0 and the whole value serves as both name and path.
            const auto equals = value.find('=');
            plims.push_back({value.substr(0, equals), value.substr(equals + 1)});
        } else {
            std::cerr << "usage: torvik_holds_bench [--runs N] [--plim NAME=PATH ...]\n";
            return 2;
        }
    }
    if (plims.empty())
        plims = {{"reference (C++)", TORVIK_BENCH_REFERENCE_PLIM},
                 {"scripted (Python)", TORVIK_BENCH_SCRIPTED_PLIM}};
    if (const HoldAvailability& holds = holds_available(); !holds.available) {
        std::cerr << "system-call holds are not available here: " << holds.reason << "\n";
        return 1;
    }
    std::printf("%d runs of each call, plain and held alternately; per call:\n", runs);
    std::printf("%-22s %9s %9s %7s %9s %9s %10s %8s %7s %8s\n", "call", "plain ms", "held ms",
                "ratio", "cpu pl ms", "cpu hd ms", "superv us", "notif", "points", "us/notif");
    std::size_t unread = 0;
    std::size_t notified = 0;
    for (const Plim& plim : plims) {
        char pattern[] = "/tmp/torvik-holds-bench.XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        // mkdtemp has rewritten the X's in place, so the path can be taken only now.
        const fs::path dir = pattern;
        {
            const Session session(plim, dir / "home");
            Cost send_plain, send_held, hook_plain, hook_held;
            for (int i = 0; i < runs; ++i) {
                // Even rounds run plain then held, odd rounds held then plain, so that neither
                // mode always gets the second place. Within a mode the hook-check directly follows
                // its send, whose message it is to claim.
                const bool held_first = i % 2 == 1;
                for (const bool held : {held_first, !held_first}) {
                    run(session.send(), "bench message " + std::to_string(i) + "\n", session.home(),
                        held, held ? send_held : send_plain);
                    run(session.hook_check(), session.hook_input(), session.home(), held,
                        held ? hook_held : hook_plain);
                }
            }
            report(plim.name + " send", send_plain, send_held, runs);
            report(plim.name + " hook-check", hook_plain, hook_held, runs);
            unread += send_held.unread + hook_held.unread;
            notified += send_held.notifications + hook_held.notifications;
        }
        // The block above has ended the Session, whose destructor still runs a command in this
        // directory.
        fs::remove_all(dir);
    }
    std::printf("memory not read within %lld ms: %zu of %zu notified calls\n",
                static_cast<long long>(memory_read_bound.count()), unread, notified);
    return 0;
}

int main(int argc, char** argv) {
    // Otherwise a call that exits without reading its stdin could kill the benchmark when run
    // writes to it. run ignores the outcome of that write and judges the call by its exit code.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return measure(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "torvik_holds_bench: " << error.what() << "\n";
        return 1;
    }
}
