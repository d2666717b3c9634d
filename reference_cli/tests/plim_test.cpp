// The reference plim, run as a child in a temporary home: its four calls, its refusals, and
// exactly-once delivery when many claimers race.
#include "plim_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace torvik::refcli_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts matches that do not overlap, as the search goes on behind each match: "aa" is found twice
// in "aaaa". The needle must not be empty, or the search would step by 0.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Each test gets its own fixture object and so its own home, which lets the tests reuse session
// names such as "s".
class PlimTest : public ::testing::Test, protected PlimFixture {};

TEST_F(PlimTest, listener_writes_info_json_with_a_fresh_random_id_before_it_reports_ready) {
    // Timed for the test report only; no check depends on it.
    const auto started = std::chrono::steady_clock::now();
    auto alpha = plim.listen("alpha");
    ASSERT_TRUE(alpha->wait_until_ready()) << alpha->err();
    RecordProperty("ready_after_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
    // Both listeners still run when the test ends. Child's destructor kills and reaps them, and as
    // locals they go before the fixture's home does.
    auto beta = plim.listen("beta");
    ASSERT_TRUE(beta->wait_until_ready()) << beta->err();

    const std::string alpha_id = session_id("alpha");
    // With the next check this pins the form of an id: 32 lowercase hexadecimal digits.
    EXPECT_EQ(alpha_id.size(), 32u);
    EXPECT_EQ(alpha_id.find_first_not_of("0123456789abcdef"), std::string::npos) << alpha_id;
    EXPECT_NE(alpha_id, "alpha");
    EXPECT_NE(session_id("beta"), alpha_id);
    // Nothing but info.json and the inbox: the temporary file was renamed, not left.
    for (const auto& name : names_in(plim.session_dir("alpha")))
        EXPECT_TRUE(name == "info.json" || name == "listener.lock" || name == "tmp" ||
                    name == "new" || name == "cur")
            << name;
}

// Two messages are sent before the listener starts and two while it runs, so both the first scan
// and the live path are covered. The comparison of the whole output at the end proves order and
// single delivery.
TEST_F(PlimTest, listener_streams_pending_and_live_messages_once_each_in_order) {
    const std::string id = make_session("s");
    send("s", "early one\n");
    send("s", "early two\n");

    auto listener = plim.listen("s");
    ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
    EXPECT_EQ(session_id("s"), id) << "a session keeps its id when its listener restarts";
    ASSERT_TRUE(listener->wait_for_stdout("early two\n")) << listener->out();
    // Sent without a newline but expected with one: the listener ends the line itself, so the next
    // message starts on a line of its own.
    send("s", "no line end");
    ASSERT_TRUE(listener->wait_for_stdout("no line end\n")) << listener->out();
    send("s", "two\nlines\n");
    ASSERT_TRUE(listener->wait_for_stdout("lines\n")) << listener->out();

    // Asked while the listener still runs, so an empty answer means that nothing was left to
    // claim.
    EXPECT_EQ(hook_check(id).out, "") << "everything was streamed already";
    EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
    EXPECT_EQ(listener->wait_exit(), 0);
    EXPECT_EQ(listener->out(), "early one\nearly two\nno line end\ntwo\nlines\n");
}

// Shows that the periodic scan finds a message by itself. The message is taken out of the inbox
// before the listener starts, since the listener's first scan would otherwise print it and the
// test would prove nothing about the pulse.
TEST_F(PlimTest, pulse_rescan_delivers_a_message_that_raised_no_event) {
    make_session("s");
    send("s", "quiet\n");
    const fs::path fresh = plim.session_dir("s") / "new";
    const auto names = names_in(fresh);
    ASSERT_EQ(names.size(), 1u);
    // Inside the temporary home, so that the rename and the later hard link stay on one file
    // system.
    const fs::path parked = home.path() / names[0];
    fs::rename(fresh / names[0], parked);

    // A pulse of 1 second instead of the default 10 keeps the wait short.
    auto listener = plim.listen("s", {}, 1);
    ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
    // A hard link creates the file in new/ without the rename that the listener watches for.
    fs::create_hard_link(parked, fresh / names[0]);
    EXPECT_TRUE(listener->wait_for_stdout("quiet\n")) << listener->err();
}

TEST_F(PlimTest, stop_returns_once_the_idle_listener_has_exited) {
    auto listener = plim.listen("s");
    ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
    const RunResult stopped = plim.run({"stop", "s"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // This check does not wait: a listener that was still running would give nullopt and fail
    // here. Calling wait_exit() first would hide a stop that returned too early.
    EXPECT_EQ(listener->exit_code_now(), std::optional<int>(0))
        << "the listener must have exited when stop returns";
    listener->wait_exit();

    // The session can be listened on again, and stopped again.
    auto again = plim.listen("s");
    // The first stop's mark is still in place, and it must not end a listener created after it.
    ASSERT_TRUE(again->wait_until_ready()) << again->err();
    EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
    EXPECT_EQ(again->exit_code_now(), std::optional<int>(0));
}

// The session exists but its listener has been stopped already, which counts as success. An
// unknown session, in contrast, makes stop exit with 1.
TEST_F(PlimTest, stop_without_a_listener_returns_at_once_and_says_so) {
    make_session("s");
    const RunResult stopped = plim.run({"stop", "s"});
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_NE(stopped.err.find("no listener is running for session 's'"), std::string::npos)
        << stopped.err;
}

TEST_F(PlimTest, second_listener_on_a_session_is_refused_and_the_first_keeps_serving) {
    auto first = plim.listen("s");
    ASSERT_TRUE(first->wait_until_ready()) << first->err();
    auto second = plim.listen("s");
    // Waiting for the exit first makes sure that err() holds everything the second listener wrote.
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_NE(second->err().find("a listener is already running for session 's'"),
              std::string::npos)
        << second->err();

    // Sent after the refusal, so its delivery shows that the failed start took neither the lock
    // nor the inbox from the first listener.
    send("s", "still here\n");
    EXPECT_TRUE(first->wait_for_stdout("still here\n"));
    EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
    EXPECT_EQ(first->wait_exit(), 0);
}

// Each row is one refused call. Exit code 2 marks a wrong command line and comes with the usage
// text, 1 marks input or a session that is refused, and hook-check answers 0 even to a bad
// payload. After each row a good message must still pass through the same session.
TEST_F(PlimTest, bad_input_is_refused_with_its_message_and_leaves_the_session_intact) {
    const std::string id = make_session("s");
    const fs::path dir = plim.session_dir("s");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        const char* message;
    };
    // Exactly 1048576 bytes; the row that uses it adds a newline and so is one byte over the
    // limit.
    const std::string mib(1024 * 1024, 'm');
    const Row rows[] = {
        {"no call", {}, "", 2, "missing a command"},
        {"unknown call", {"frobnicate", "s"}, "", 2, "unknown command 'frobnicate'"},
        {"unknown option",
         {"poll", "s", "listen", "--bogus"},
         "",
         2,
         "unknown option '--bogus' for poll"},
        {"unknown option of send",
         {"send", "s", "me", "--fast"},
         "x\n",
         2,
         "unknown option '--fast' for send"},
        {"extra argument", {"stop", "s", "t"}, "", 2, "unexpected argument 't' for stop"},
        {"missing argument", {"send", "s"}, "x\n", 2, "missing <from> for send"},
        {"missing option value",
         {"poll", "s", "listen", "--pulse-interval"},
         "",
         2,
         "missing the value of --pulse-interval"},
        {"bad option value",
         {"poll", "s", "listen", "--pulse-interval", "0"},
         "",
         2,
         "--pulse-interval takes a whole number of seconds from 1 to 86400, not '0'"},
        {"unknown session", {"send", "nosuch", "me"}, "x\n", 1, "unknown session 'nosuch'"},
        {"unknown session to listen on",
         {"poll", "nosuch", "listen"},
         "",
         1,
         "unknown session 'nosuch'"},
        {"unknown session to stop", {"stop", "nosuch"}, "", 1, "unknown session 'nosuch'"},
        {"session name that is a path",
         {"send", "../plimery/s", "me"},
         "x\n",
         1,
         "invalid session name '../plimery/s': it holds '/'"},
        {"message not UTF-8",
         {"send", "s", "me"},
         "caf\xC3(\n",
         1,
         "the message is not valid UTF-8"},
        {"surrogate in the message", {"send", "s", "me"}, "\xED\xA0\x80\n", 1, "not valid UTF-8"},
        {"message over 1 MiB",
         {"send", "s", "me"},
         mib + "\n",
         1,
         "the message is larger than 1 MiB (1048576 bytes)"},
        {"empty message", {"send", "s", "me"}, "", 1, "the message is empty"},
        {"hook-check payload not JSON",
         {"hook-check"},
         "{not json",
         0,
         "the payload on standard input is not JSON"},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const RunResult refused = plim.run(row.args, row.input);
        EXPECT_EQ(refused.exit_code, row.exit_code) << refused.err;
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        if (row.exit_code == 2) {
            EXPECT_NE(refused.err.find("usage: plim"), std::string::npos);
        }
        EXPECT_EQ(refused.out, "");
        // A refused message may leave nothing behind, neither a pending file nor a half-written
        // one in tmp.
        EXPECT_TRUE(names_in(dir / "new").empty());
        EXPECT_TRUE(names_in(dir / "tmp").empty());

        // The number makes each message different, so a leftover of an earlier round could not
        // pass for this one.
        const std::string good = "good " + std::to_string(++round) + "\n";
        send("s", good);
        EXPECT_EQ(hook_check(id).out, good);
    }
    EXPECT_EQ(session_id("s"), id);
    // Refusing an unknown session must not create its directory.
    EXPECT_FALSE(fs::exists(plim.session_dir("nosuch")));
}

// The other side of the limit tested above: 1048575 letters and a newline make 1048576 bytes, the
// largest size accepted.
TEST_F(PlimTest, message_of_exactly_1_MiB_is_delivered_whole) {
    const std::string id = make_session("s");
    const std::string message = std::string(1024 * 1024 - 1, 'x') + "\n";
    send("s", message);
    EXPECT_EQ(hook_check(id).out, message);
}

// A usable id in the payload wins, and a missing or malformed one falls back to the environment,
// with a note on stderr unless the payload was empty. An id that is well formed but unknown does
// not fall back: that row has the right id in the environment and still delivers nothing.
TEST_F(PlimTest, hook_check_takes_the_session_id_from_its_payload_else_from_the_environment) {
    const std::string id = make_session("s");
    // With env_id at nullopt the test passes no PLIM_SESSION_ID at all.
    struct Row {
        const char* what;
        std::string payload;
        std::optional<std::string> env_id;
        bool delivers;
        const char* message;  // expected on stderr, "" for nothing
    };
    const std::string payload = R"({"session_id":")" + id + R"("})";
    // In the second row the environment names an id that no session has, so the message arrives
    // only if the payload is preferred.
    const Row rows[] = {
        {"payload", payload, std::nullopt, true, ""},
        {"payload before environment", payload, "0123", true, ""},
        {"empty payload", "", id, true, ""},
        {"payload without the key", R"({"id":"x"})", id, true,
         "the payload has no string member session_id"},
        {"id that is no string", R"({"session_id":7})", id, true,
         "the payload has no string member session_id"},
        {"payload not an object", R"(["x"])", id, true,
         "the payload on standard input is not a JSON object"},
        {"payload not JSON", "session", id, true, "the payload on standard input is not JSON"},
        {"unknown id", R"({"session_id":"0123"})", id, false, "no session has the id '0123'"},
        {"no id anywhere", "", std::nullopt, false, "no session id"},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string message = "row " + std::to_string(++round) + "\n";
        send("s", message);
        Env env;
        if (row.env_id) env.emplace_back("PLIM_SESSION_ID", *row.env_id);
        const RunResult checked = plim.run({"hook-check"}, row.payload, env);
        EXPECT_EQ(checked.exit_code, 0);
        EXPECT_EQ(checked.out, row.delivers ? message : "");
        // Needs its own branch, because searching for an empty text succeeds in any output and
        // would not notice an unwanted message.
        if (*row.message == '\0') {
            EXPECT_EQ(checked.err, "");
        } else {
            EXPECT_NE(checked.err.find(row.message), std::string::npos) << checked.err;
        }
        // Besides proving that the message was kept, this takes it out of the inbox; otherwise the
        // next row's hook check would print it too.
        if (!row.delivers) {
            EXPECT_EQ(hook_check(id).out, message) << "it was left pending";
        }
    }
}

// The same failure is tried on both kinds of claimer. The hook check still exits with 0, while the
// listener gives up with 1, and in both cases a later hook check must receive the message.
TEST_F(PlimTest, a_claimed_message_that_cannot_be_printed_goes_back_for_the_next_claimer) {
    const std::string id = make_session("s");

    send("s", "for the hook\n");
    const RunResult broken =
        plim.run({"hook-check"}, R"({"session_id":")" + id + R"("})", {}, Stdout::reader_gone);
    EXPECT_EQ(broken.exit_code, 0);
    EXPECT_NE(broken.err.find("it was put back for the next claimer"), std::string::npos)
        << broken.err;
    EXPECT_EQ(hook_check(id).out, "for the hook\n");

    auto listener = plim.listen("s", {}, 10, Stdout::reader_gone);
    // The listener is ready before the send, so it is the live path that meets the broken stdout.
    ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
    send("s", "for the stream\n");
    // Once the listener has exited its claim has been given back, so the hook check below cannot
    // come too early.
    EXPECT_EQ(listener->wait_exit(), 1) << "a listener that cannot print must not go on claiming";
    EXPECT_NE(listener->err().find("it was put back for the next claimer"), std::string::npos)
        << listener->err();
    EXPECT_EQ(hook_check(id).out, "for the stream\n");
}

// 1,000 messages wait in the inbox; a listener and 15 hook checks start at once and race
// for every one of them. Each must come out exactly once, and the trace must agree.
TEST_F(PlimTest, sixteen_racing_claimers_deliver_each_of_1000_messages_exactly_once) {
    // Each sender takes every eighth number and sends 125 messages: sender 3 sends 3, 11, 19 and
    // so on up to 995.
    constexpr int messages = 1000, senders = 8, hook_checks = 15;
    const std::string id = make_session("s");
    // The fixed ending makes a cut-off message visible, as its line would match none of the
    // expected ones.
    const auto message = [](int i) { return "message " + std::to_string(i) + " end\n"; };
    {
        // The threads join at the end of this block, so every send has finished before the inbox
        // is counted.
        std::vector<std::jthread> threads;
        for (int t = 0; t < senders; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < messages; i += senders) {
                    const RunResult sent = plim.run({"send", "s", "racer"}, message(i));
                    EXPECT_EQ(sent.exit_code, 0) << sent.err;
                }
            });
    }
    ASSERT_EQ(names_in(plim.session_dir("s") / "new").size(), static_cast<std::size_t>(messages));

    const fs::path trace = home.path() / "trace";
    const Env env = {{"PLIM_REF_TRACE", trace.string()}};
    // Given its full size before the threads start: each thread writes only its own element, so no
    // lock is needed and nothing moves under them.
    std::vector<RunResult> hook_results(hook_checks);
    std::unique_ptr<Child> listener;
    {
        // The count is 15 + 1 = 16: the hook check threads and the test thread, which starts the
        // listener, are released together.
        std::latch start(hook_checks + 1);
        std::vector<std::jthread> threads;
        for (int t = 0; t < hook_checks; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                hook_results[t] =
                    plim.run({"hook-check"}, R"({"session_id":")" + id + R"("})", env);
            });
        start.arrive_and_wait();
        listener = plim.listen("s", env);
    }
    // Every message was claimed once all hook checks have run through the inbox.
    ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
    // Comes after the hook check threads have joined, so the stop cannot cut the race short.
    EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
    EXPECT_EQ(listener->wait_exit(), 0) << listener->err();

    std::map<std::string, std::string> path_of;  // line -> where it came out
    std::map<std::string, int> seen;
    // getline drops the newline, so the keys of both maps are message lines without it.
    const auto tally = [&](const std::string& text, const std::string& path) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            ++seen[line];
            path_of[line] = path;
        }
    };
    tally(listener->out(), "stream");
    for (const RunResult& r : hook_results) {
        EXPECT_EQ(r.exit_code, 0);
        tally(r.out, "hook");
    }
    int traced = 0;
    std::istringstream trace_lines(read_file(trace));
    for (std::string line; std::getline(trace_lines, line); ++traced) {
        // Only the first space separates the two parts: "hook message 12 end" gives the path
        // "hook" and the body "message 12 end".
        const auto space = line.find(' ');
        const std::string body = line.substr(space + 1);
        // A traced message that never came out has no entry; the lookup then yields an empty path
        // and the check fails.
        EXPECT_EQ(path_of[body], line.substr(0, space)) << line;
    }
    EXPECT_EQ(traced, messages);
    for (int i = 0; i < messages; ++i) {
        std::string line = message(i);
        // Removes the newline to match the keys that tally made.
        line.pop_back();
        // Looking up a lost message creates an entry with 0, so it fails here just as a duplicate
        // with 2 does.
        EXPECT_EQ(seen[line], 1) << line;
    }
    // Catches foreign lines: with all 1000 expected messages present, one torn or unknown line
    // would raise the size to 1001.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(messages));
    EXPECT_TRUE(names_in(plim.session_dir("s") / "new").empty());
    // Recorded and not checked, because the race decides how many messages the listener wins.
    RecordProperty("stream_deliveries", std::to_string(count_of(listener->out(), "\n")));
}

}  // namespace
}  // namespace torvik::refcli_test
