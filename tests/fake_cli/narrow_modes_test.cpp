// The fake plim's narrow-window modes are racy, and a hold at one system call exposes each of
// them, while the correct modes deliver exactly once under the same holds. The four calls run
// as torvik's case runs them (the listener, 500 ms, the send to its end, 50 ms, the hook check
// to its end, the stop), each under the hold-point filter. A first run without holds learns
// each call's hold points; the aimed run holds the point that a mode's words pick.
#include "process/held_spawn.hpp"
#include "process/hold_supervisor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view marker = "narrow-window-marker-5f3a9c";
// The fake checks the form of torvik's session names: torvik_<parent pid>_<nanoseconds>.
const std::string session =
    "torvik_" + std::to_string(::getpid()) + "_" +
    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());

struct Counts {
    std::size_t stream = 0;
    std::size_t hook = 0;
    HoldReport report;
};

std::size_t count_of(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1))
        ++count;
    return count;
}

// Which hold point of which call a plan aims at, found by its words in the learning run.
struct Aim {
    const char* call;
    std::function<bool(const std::string& words)> picks;
    std::size_t nth = 0;  // of the points it picks
    HoldUntil until;
    std::chrono::milliseconds longest;
    const char* other = "";
};

class FourCalls {
public:
    FourCalls(const std::string& mode, const fs::path& home) : mode_(mode), home_(home) {
        fs::create_directories(home / ".hivo");
        std::ofstream(home / ".hivo" / "settings.json") << "{}";
        std::ofstream(home / ".hivo" / "LIVE_AGENT_IDS.json") << "[]";
    }

    Counts play(HoldPlan plan) {
        Result<std::unique_ptr<HoldSupervisor>> started =
            HoldSupervisor::start({.home = home_, .plan = std::move(plan)});
        if (!started.ok()) throw std::runtime_error(started.error().render());
        HoldSupervisor& supervisor = *started.value();

        HoldSupervisor::CallId listener_id = 0;
        Child listener =
            start(supervisor, "listener",
                  {"poll", session, "listen", "--setup", "--pulse-interval", "10"}, &listener_id);
        std::string stream;
        std::thread reader([&, out = listener.take_stdout()]() mutable {
            char buffer[4096];
            for (ssize_t n; (n = ::read(out->get(), buffer, sizeof buffer)) > 0;)
                stream.append(buffer, static_cast<std::size_t>(n));
        });
        std::string hook_out;
        try {
            std::this_thread::sleep_for(500ms);
            const std::string id = session_id();
            call(supervisor, "send", {"send", session, "racesender"}, std::string(marker) + "\n");
            std::this_thread::sleep_for(50ms);
            hook_out = call(supervisor, "hook-check", {"hook-check"},
                            "{\"session_id\":\"" + id + "\"}", id);
            std::this_thread::sleep_for(300ms);
            supervisor.release_all();
            call(supervisor, "stop", {"stop", session}, "");
        } catch (...) {
            (void)listener.kill();
            reader.join();
            throw;
        }
        reader.join();
        EXPECT_EQ(listener.wait().value().code(), 0);
        supervisor.exited(listener_id);
        return {count_of(stream), count_of(hook_out), supervisor.report()};
    }

private:
    Command command(std::vector<std::string> args, std::string id = {}) const {
        Command c{.program = TORVIK_FAKE_EXE,
                  .args = std::move(args),
                  .env = {{"HOME", home_.string()},
                          {"USERPROFILE", home_.string()},
                          {"KIV_HOME", (home_ / ".kiv").string()},
                          {"FAKE_PLIM_MODE", mode_}},
                  .in = Stdio::piped,
                  .out = Stdio::piped,
                  .err = Stdio::null};
        if (!id.empty()) c.env.emplace_back("PLIM_SESSION_ID", std::move(id));
        return c;
    }

    Child start(HoldSupervisor& supervisor, const std::string& label, std::vector<std::string> args,
                HoldSupervisor::CallId* id, std::string session_id = {}) {
        Result<HeldChild> held = Child::spawn_held(command(std::move(args), std::move(session_id)));
        if (!held.ok()) throw std::runtime_error(held.error().render());
        *id = supervisor.add(label, std::move(held.value().notifications));
        return std::move(held.value().child);
    }

    // A short call to its end; its standard output.
    std::string call(HoldSupervisor& supervisor, const std::string& label,
                     std::vector<std::string> args, const std::string& input,
                     std::string session_id = {}) {
        HoldSupervisor::CallId id = 0;
        Child child = start(supervisor, label, std::move(args), &id, std::move(session_id));
        EXPECT_TRUE(child.write_stdin(input).ok());
        const ChildOutput output = child.read_outputs().value();
        EXPECT_EQ(child.wait().value().code(), 0) << label;
        supervisor.exited(id);
        return output.stdout_bytes;
    }

    std::string session_id() const {
        std::ifstream info(home_ / ".kiv" / "plimery" / session / "info.json");
        const std::string text((std::istreambuf_iterator<char>(info)), {});
        const std::string key = "\"session_id\":\"";
        const auto at = text.find(key);
        if (at == std::string::npos) throw std::runtime_error("no session_id in " + text);
        return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
    }

    std::string mode_;
    fs::path home_;
};

// The plan that holds the point `aim` picks among the points the learning run recorded.
std::optional<HoldPlan> aimed(const HoldReport& learned, const Aim& aim) {
    for (const CallRecord& call : learned.calls) {
        if (call.label != aim.call) continue;
        std::size_t picked = 0;
        for (const SeenPoint& point : call.points)
            if (aim.picks(point.words) && picked++ == aim.nth)
                return HoldPlan{{{.call = aim.call,
                                  .point = point.index,
                                  .longest = aim.longest,
                                  .until = aim.until,
                                  .other = aim.other}}};
    }
    return std::nullopt;
}

bool starts(const std::string& words, std::string_view prefix) { return words.starts_with(prefix); }

// The listener held at its print of the message until the hook check has exited; the send held
// between its two writes to the message file for 100 ms (a claimer may have moved the file
// from new/ to cur/ by its second write).
const Aim listener_print{.call = "listener",
                         .picks =
                             [](const std::string& w) {
                                 return w == "write(stdout, " + std::to_string(marker.size() + 1) +
                                                 " bytes)";
                             },
                         .until = HoldUntil::other_exit,
                         .longest = max_hold,
                         .other = "hook-check"};
const Aim send_between_writes{.call = "send",
                              .picks =
                                  [](const std::string& w) {
                                      return starts(w, "write(") &&
                                             w.find("/plimery/") != std::string::npos;
                                  },
                              .nth = 1,
                              .until = HoldUntil::time,
                              .longest = 100ms};

struct Row {
    const char* name;
    const char* mode;
    const Aim* aim;
    bool faulty;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class NarrowModes : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (const HoldAvailability& holds = holds_available(); !holds.available)
            GTEST_SKIP() << "system-call holds are not available here: " << holds.reason;
    }
};

TEST_P(NarrowModes, AHoldAtOneSystemCallExposesEachFaultAndNoCorrectMode) {
    const Row& row = GetParam();
    const test_support::TempDir dir{"torvik-narrow"};
    const Counts learned = FourCalls(row.mode, dir / "learn").play({});
    // A faulty mode may fail here already (a round trip through the supervisor widens the
    // send's window between its writes); its hold points are learned all the same.
    if (!row.faulty) {
        ASSERT_EQ(learned.stream + learned.hook, 1u);
    }
    const std::optional<HoldPlan> plan = aimed(learned.report, *row.aim);
    ASSERT_TRUE(plan) << "no hold point picked by the aim";
    const Counts held = FourCalls(row.mode, dir / "held").play(*plan);
    ASSERT_EQ(held.report.holds.size(), 1u);
    const std::string seen = held.report.holds[0].words + " released because " +
                             release_name(held.report.holds[0].released_by);
    if (row.faulty)
        EXPECT_NE(held.stream + held.hook, 1u) << seen;
    else
        EXPECT_EQ(held.stream + held.hook, 1u) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    FakePlim, NarrowModes,
    testing::Values(Row{"read_print_remove", "racy_read_print_remove", &listener_print, true},
                    Row{"print_then_rename", "racy_print_then_rename", &listener_print, true},
                    Row{"send_in_place", "racy_send_in_place", &send_between_writes, true},
                    Row{"listener_unfinished", "racy_listener_unfinished", &send_between_writes,
                        true},
                    Row{"correct_held_at_print", "correct_fast", &listener_print, false},
                    Row{"correct_send_held", "correct_blocking_send", &listener_print, false}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace torvik
