// A claimer that ends between its claim and the end of its print: the message is offered
// again, whole, to the next claimer, and once only; a message printed whole before is not.
// A claimer that is alive but blocked keeps its claim. The claimer's stdout is a pipe of one
// page that the test does not read, so the print blocks where the row wants it.
#include "plim_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace torvik::refcli_test {
namespace {

using namespace std::chrono_literals;

enum class Claimer { listener, hook_check };
enum class Ending { killed, reader_gone };
enum class NextClaimer { hook_check, listener };

struct DeathRow {
    const char* name;
    Claimer claimer;
    bool page_printed_before;  // a message of exactly one page fills the pipe first
    std::size_t message_bytes;
    Ending ending;
    NextClaimer next;
};

void PrintTo(const DeathRow& row, std::ostream* out) { *out << row.name; }

class ClaimerDeath : public ::testing::TestWithParam<DeathRow>, protected PlimFixture {};

std::string message_of(std::size_t bytes, char fill) { return std::string(bytes - 1, fill) + "\n"; }

// What a failure shows of a long output: its size and both ends.
std::string summary(const std::string& text) {
    if (text.size() <= 24) return '"' + text + '"';
    return std::to_string(text.size()) + " bytes \"" + text.substr(0, 8) + "..." +
           text.substr(text.size() - 8) + '"';
}

TEST_P(ClaimerDeath, message_in_flight_is_offered_again_whole_and_once) {
    const DeathRow& row = GetParam();
    const std::string id = make_session("s");
    const std::string page = message_of(held_pipe_bytes, 'p');
    const std::string message = message_of(row.message_bytes, 'm');
    if (row.page_printed_before) send("s", page);
    send("s", message);

    std::unique_ptr<Child> claimer =
        row.claimer == Claimer::listener
            ? plim.listen("s", {}, 10, Stdout::held)
            : plim.start({"hook-check"}, hook_payload(id), {}, Stdout::held);
    // Blocked in its print with the pipe full: the message is claimed and not printed whole.
    ASSERT_TRUE(claimer->wait_until_writing(1)) << claimer->err();
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(claimer->wait_until_writing(1, 1s)) << claimer->err();
    ASSERT_EQ(claimer->held_stdout_bytes(), held_pipe_bytes);
    const std::string first_page =
        row.page_printed_before ? page : message.substr(0, held_pipe_bytes);
    if (row.ending == Ending::killed) {
        claimer->kill_and_reap();
        EXPECT_EQ(summary(claimer->drain_held_stdout()), summary(first_page));
    } else {
        // Let the print go on by one page (no more: the claimer refills what is read), then
        // take its reader away: the next write fails.
        EXPECT_EQ(summary(claimer->drain_held_stdout(held_pipe_bytes)), summary(first_page));
        ASSERT_TRUE(claimer->wait_until_writing(1)) << claimer->err();
        claimer->close_held_stdout();
        EXPECT_EQ(claimer->wait_exit(), row.claimer == Claimer::listener ? 1 : 0);
        EXPECT_NE(claimer->err().find("put back for the next claimer"), std::string::npos)
            << claimer->err();
    }

    if (row.next == NextClaimer::hook_check) {
        EXPECT_EQ(summary(hook_check(id).out), summary(message)) << "the message was lost";
    } else {
        auto next = plim.listen("s");
        ASSERT_TRUE(next->wait_until_ready()) << next->err();
        EXPECT_TRUE(next->wait_for_stdout(message, 5s)) << "the message was lost";
        EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
        EXPECT_EQ(next->wait_exit(), 0) << next->err();
        EXPECT_EQ(summary(next->out()), summary(message));
    }
    EXPECT_EQ(summary(hook_check(id).out), "\"\"") << "offered more than once";
    EXPECT_TRUE(names_in(plim.session_dir("s") / "new").empty());
}

const DeathRow death_rows[] = {
    {"listener_killed_before_printing_any_of_it", Claimer::listener, true, 100, Ending::killed,
     NextClaimer::hook_check},
    {"listener_killed_with_part_printed", Claimer::listener, false, 3 * held_pipe_bytes,
     Ending::killed, NextClaimer::listener},
    {"hook_check_killed_with_part_printed", Claimer::hook_check, false, 3 * held_pipe_bytes,
     Ending::killed, NextClaimer::hook_check},
    {"listener_whose_reader_goes_mid_message", Claimer::listener, false, 3 * held_pipe_bytes,
     Ending::reader_gone, NextClaimer::hook_check},
    {"hook_check_whose_reader_goes_mid_message", Claimer::hook_check, false, 3 * held_pipe_bytes,
     Ending::reader_gone, NextClaimer::listener},
};

INSTANTIATE_TEST_SUITE_P(Rows, ClaimerDeath, ::testing::ValuesIn(death_rows),
                         [](const auto& info) { return std::string(info.param.name); });

class LiveClaimer : public ::testing::Test, protected PlimFixture {};

// Exactly once holds for a claimer that is slow, not dead: nobody takes its message over.
TEST_F(LiveClaimer, blocked_listener_keeps_its_claim_and_prints_the_message_whole) {
    const std::string id = make_session("s");
    const std::string message = message_of(3 * held_pipe_bytes, 'm');
    send("s", message);
    auto listener = plim.listen("s", {}, 10, Stdout::held);
    ASSERT_TRUE(listener->wait_until_writing(1)) << listener->err();
    EXPECT_EQ(summary(hook_check(id).out), "\"\"") << "a live claimer's message was taken over";

    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (printed.size() < message.size() && std::chrono::steady_clock::now() < deadline) {
        printed += listener->drain_held_stdout();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(summary(printed), summary(message));
    EXPECT_EQ(summary(hook_check(id).out), "\"\"");
    EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
    EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
}

}  // namespace
}  // namespace torvik::refcli_test
