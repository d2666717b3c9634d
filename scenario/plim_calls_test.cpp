#include "scenario/plim_calls.hpp"

#include "contract/failure.hpp"
#include "fixture/cli_path.hpp"
#include "process/stderr_drain.hpp"
#include "process/stream_collector.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// POSIX leaves it to the program to declare environ; own_environment walks it.
extern char** environ;

namespace torvik {
namespace {

namespace fs = std::filesystem;

// --- payload -----------------------------------------------------------------------------

struct PayloadRow {
    // Also becomes the end of the generated test's name, so it may hold only letters, digits and
    // underscores and must be unique in its table.
    const char* what;
    std::string session;
    std::string payload;
    bool ordinary;  // nothing to escape: the session stands in the payload unchanged
};

class HookCheckPayload : public testing::TestWithParam<PayloadRow> {};

TEST_P(HookCheckPayload, IsJsonNamingTheSession) {
    const PayloadRow& row = GetParam();
    const std::string payload = hook_check_payload(row.session);
    EXPECT_EQ(payload, row.payload);
    if (row.ordinary) {
        EXPECT_EQ(payload.size(), 17 + row.session.size());
    }
    // Parsing the payload back checks the escaping independently of the expected text in the row:
    // the session must come out exactly as it went in.
    const nlohmann::json parsed = nlohmann::json::parse(payload);  // throws if it is not JSON
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at("session_id").get<std::string>(), row.session);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HookCheckPayload,
    testing::Values(PayloadRow{"plain", "abc", R"({"session_id":"abc"})", true},
                    PayloadRow{"empty", "", R"({"session_id":""})", true},
                    PayloadRow{"utf8_and_punctuation", "s-42_\u00e9\u20ac/{}:,'",
                               R"({"session_id":"s-42_)"
                               "\u00e9\u20ac"
                               R"(/{}:,'"})",
                               true},
                    PayloadRow{"delete_is_no_control", "a\x7f", "{\"session_id\":\"a\x7f\"}", true},
                    PayloadRow{"quote", "a\"b", R"({"session_id":"a\"b"})", false},
                    PayloadRow{"backslash", "a\\b", R"({"session_id":"a\\b"})", false},
                    PayloadRow{"short_escapes", "\b\f\n\r\t", R"({"session_id":"\b\f\n\r\t"})",
                               false},
                    PayloadRow{"other_controls", std::string("\x00\x01\x1f", 3),
                               R"({"session_id":"\u0000\u0001\u001f"})", false}),
    [](const auto& info) { return std::string(info.param.what); });

// --- the stand-in plim -------------------------------------------------------------------

// A fresh home whose stand_in.sh is what the stand-in plim runs (testing/child_probe.cpp).
class StandIn : public testing::Test {
protected:
    // The temporary stream is closed at the end of the statement, so the whole script is on disk
    // before a test starts its child.
    void behave(const std::string& script) {
        std::ofstream(home_ / "stand_in.sh", std::ios::binary) << script;
    }

    test_support::TempDir scratch_{"process-test"};
    // Refers into scratch_, which therefore has to be declared first.
    const fs::path& home_ = scratch_.path();
};

// An unset variable gives the empty string, just as "$PATH" in the script would print it.
std::string own_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST_F(StandIn, HookCheckGetsItsArgumentsEnvironmentAndExactlyThePayload) {
    // cat ends only at end of input, so the output shows both the bytes and their end.
    behave(
        R"(printf '%s\n' "$#" "$1" "$HOME" "$USERPROFILE" "$KIV_HOME" "$PLIM_SESSION_ID" "$PATH"; cat)");
    // The quotes tell the two ways of passing the session apart: the variable must carry them as
    // they are, the payload with a backslash before each.
    const std::string session = "id with \"quotes\"";
    const HookCheckOutcome outcome = run_hook_check(home_, session);
    EXPECT_EQ(outcome.exit_code, 0);
    const std::string header = "1\nhook-check\n" + home_.string() + "\n" + home_.string() + "\n" +
                               (home_ / ".kiv").string() + "\n" + session + "\n" + own_env("PATH") +
                               "\n";
    EXPECT_EQ(outcome.stdout_text, header + hook_check_payload(session));
}

struct OutcomeRow {
    const char* what;
    const char* script;  // each reads its input first, so that the payload always finds a reader
    std::string stdout_text;
    std::int32_t exit_code;
};

class HookCheckOutcomes : public StandIn, public testing::WithParamInterface<OutcomeRow> {};

// The rows with 1048576 bytes overfill a pipe, so they finish only if output and error are drained
// together; for much_of_both the expected text is 1 << 20, the same number, of x. The row killed
// by a signal shows that output written before the death is kept while the code becomes -1.
TEST_P(HookCheckOutcomes, GiveDecodedOutputAndExitCode) {
    const OutcomeRow& row = GetParam();
    behave(std::string("cat >/dev/null\n") + row.script);
    const HookCheckOutcome outcome = run_hook_check(home_, "sess");
    EXPECT_EQ(outcome.stdout_text, row.stdout_text);
    EXPECT_EQ(outcome.exit_code, row.exit_code);
}

// Replacements as Python's bytes.decode("utf-8", "replace") gives them.
INSTANTIATE_TEST_SUITE_P(
    Table, HookCheckOutcomes,
    testing::Values(
        OutcomeRow{"ill_formed_utf8", R"(printf 'a\361\200\200\341\200\302b\200c\200\277d')",
                   "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", 0},
        OutcomeRow{"valid_utf8", R"(printf '\303\251\342\202\254\n')", "\u00e9\u20ac\n", 0},
        OutcomeRow{"much_stderr_no_stdout", "head -c 1048576 /dev/zero >&2", "", 0},
        OutcomeRow{"much_of_both",
                   "head -c 1048576 /dev/zero >&2 & head -c 1048576 /dev/zero | tr '\\0' x; wait",
                   std::string(1 << 20, 'x'), 0},
        OutcomeRow{"exit_3", "printf out; exit 3", "out", 3},
        OutcomeRow{"killed_by_a_signal", "printf partial; kill -KILL $$", "partial", -1}),
    [](const auto& info) { return std::string(info.param.what); });

// A hook check may ignore its input: whether the payload's write met it closed or not (always,
// for a payload larger than a pipe holds), the outcome is its output and its exit code.
TEST_F(StandIn, HookCheckThatLeavesItsInputUnreadIsNoFailure) {
    // The shell closes its descriptor 0 before it prints, so nothing ever reads the payload.
    behave("exec 0<&-; printf delivered");
    // A session of 8 makes a payload of 25 bytes, which may land in the pipe before the shell
    // closes it, so either course is right. A session of 100,000 makes 100,017 bytes, more than
    // the pipe's 65,536, so the write must meet the closed end; only there is input_closed
    // demanded.
    for (const std::size_t size : {std::size_t{8}, std::size_t{100'000}}) {
        const HookCheckOutcome outcome = run_hook_check(home_, std::string(size, 's'));
        EXPECT_EQ(outcome.stdout_text, "delivered") << size;
        EXPECT_EQ(outcome.exit_code, 0) << size;
        if (size > 65536) {
            EXPECT_TRUE(outcome.input_closed.has_value()) << size;
        }
    }
}

// --- spawn_cli ---------------------------------------------------------------------------

// The environment a spawn_cli child sees; a name given twice fails the test.
std::map<std::string, std::string> cli_environment(const fs::path& home,
                                                   const EnvPairs& extra_env) {
    Child child = spawn_cli(home, {"env"}, extra_env);
    const std::string text = child.read_outputs().value().stdout_bytes;
    EXPECT_EQ(child.wait().value().code(), 0);
    std::map<std::string, std::string> env;
    // Entries are separated by nulls, since a value may contain line ends. For "A=1\0B=2\0" the
    // first round takes "A=1" with end at 3 and goes on at 4; the second takes "B=2" and ends the
    // loop at 8.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        const std::string entry = text.substr(at, end - at);
        const std::size_t eq = entry.find('=');
        // emplace leaves an existing key alone and reports false, which is how a name given twice
        // is noticed; assigning with [] would hide it. The value starts after the first '=', so
        // later ones belong to it.
        const bool fresh =
            env.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1))
                .second;
        EXPECT_TRUE(fresh) << "set twice: " << entry;
        at = end + 1;
    }
    return env;
}

std::map<std::string, std::string> own_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t eq = text.find('=');
        env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
    }
    return env;
}

TEST_F(StandIn, CliChildGetsTheInheritedEnvironmentAndTheHomeVariables) {
    // Whole maps are compared, so a variable lost on the way or added unasked fails the test as
    // well as a wrong value.
    std::map<std::string, std::string> expected = own_environment();
    expected["HOME"] = home_.string();
    expected["USERPROFILE"] = home_.string();
    expected["KIV_HOME"] = (home_ / ".kiv").string();
    EXPECT_EQ(cli_environment(home_, {}), expected);
}

TEST_F(StandIn, LaterSettingsOfANameWin) {
    // HOME shows that extra_env beats the home variables, TORVIK_TEST_EXTRA that its second entry
    // beats its first. USERPROFILE and KIV_HOME still point into the home, as nothing overrides
    // them.
    std::map<std::string, std::string> expected = own_environment();
    expected["HOME"] = "/elsewhere";
    expected["USERPROFILE"] = home_.string();
    expected["KIV_HOME"] = (home_ / ".kiv").string();
    expected["TORVIK_TEST_EXTRA"] = "second";
    EXPECT_EQ(cli_environment(home_, {{"HOME", "/elsewhere"},
                                      {"TORVIK_TEST_EXTRA", "first"},
                                      {"TORVIK_TEST_EXTRA", "second"}}),
              expected);
}

// Puts a pipe on the test process's descriptor 0 for a moment, and restores the old one.
class StdinSwap {
public:
    // The old input is copied to descriptor 3 or above, away from the standard streams, and marked
    // close-on-exec so that no child inherits the copy. dup2 leaves the new descriptor 0 without
    // that mark, so a child started now does inherit it.
    explicit StdinSwap(const Fd& replacement) : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) {
        if (!saved_ || ::dup2(replacement.get(), 0) != 0)
            throw std::runtime_error("cannot swap stdin");
    }
    ~StdinSwap() { ::dup2(saved_.get(), 0); }
    StdinSwap(const StdinSwap&) = delete;
    StdinSwap& operator=(const StdinSwap&) = delete;

private:
    Fd saved_;
};

TEST_F(StandIn, ListenerReadsTheTestProcessStandardInput) {
    behave(R"(read line; printf 'got %s\n' "$line")");
    Pipe input = make_pipe().value();
    // Declared outside the block because the child outlives the swap: it keeps the pipe it
    // inherited as its input when the test process gets its own back.
    std::optional<Child> child;
    {
        const StdinSwap swap(input.read);
        child.emplace(spawn_cli(home_, {"listen"}, {}));
    }
    // From here the child holds the reading end alone, so the write below goes to it and not to a
    // pipe the test itself keeps open.
    input.read.reset();
    ASSERT_TRUE(write_all(input.write.get(), "token\n").ok());
    input.write.reset();
    EXPECT_EQ(child->read_outputs().value().stdout_bytes, "got token\n");
    EXPECT_EQ(child->wait().value().code(), 0);
}

TEST_F(StandIn, ListenerFloodingItsErrorStillHasItsFirstLineCollected) {
    // Without a reader of its error the listener stalls after 64 KiB and never prints.
    behave("head -c 4194304 /dev/zero >&2; echo first line");
    // The script writes 4 MiB of error output, 64 times what the pipe holds, before its only line
    // of output.
    Child listener = spawn_cli(home_, {"poll"}, {});
    StreamCollector collector = StreamCollector::start(listener.take_stdout().value()).value();
    StderrDrain drain = StderrDrain::start(listener.take_stderr().value()).value();
    // The wait can return only because the drain is emptying the error pipe meanwhile, so both
    // readers must be started before it.
    EXPECT_EQ(listener.wait().value().code(), 0);
    // Joined before the snapshot, so that the text compared is all the output and not just what
    // had arrived by then.
    collector.join();
    drain.join();
    EXPECT_EQ(collector.snapshot(), "first line\n");
}

}  // namespace
}  // namespace torvik
