// What else a process may leave in a session's new/: a symbolic link to a file outside the
// home, a directory, a FIFO. None of them is a message: none is followed or printed, none
// blocks the session, and the messages around them are delivered as ever.
#include "plim_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace torvik::refcli_test {
namespace {

namespace fs = std::filesystem;

enum class Claimer { hook_check, listener };

class InboxEntries : public ::testing::TestWithParam<Claimer>, protected PlimFixture {
protected:
    // Plants the entries; their names sort before any message that send writes, so they are
    // met first.
    void plant(const std::string& session) {
        const fs::path fresh = plim.session_dir(session) / "new";
        std::ofstream(outside / "secret") << "outside secret\n";
        fs::create_symlink(outside / "secret", fresh / "00000000000000000001.1.link");
        fs::create_directory(fresh / "00000000000000000002.1.dir");
        std::ofstream(fresh / "00000000000000000002.1.dir" / "inner") << "inner\n";
        ASSERT_EQ(::mkfifo((fresh / "00000000000000000003.1.fifo").c_str(), 0600), 0);
    }

    test_support::TempDir outside{"plim-outside"};
};

TEST_P(InboxEntries, OnlyRegularFilesAreDeliveredAndTheRestDoesNotBlockTheSession) {
    const std::string id = make_session("s");
    plant("s");
    send("s", "first\n");
    if (GetParam() == Claimer::hook_check) {
        const RunResult checked = hook_check(id);
        EXPECT_EQ(checked.out, "first\n") << checked.err;
        send("s", "second\n");
        EXPECT_EQ(hook_check(id).out, "second\n");
    } else {
        auto listener = plim.listen("s");
        ASSERT_TRUE(listener->wait_until_ready()) << listener->err();
        ASSERT_TRUE(listener->wait_for_stdout("first\n")) << listener->err();
        send("s", "second\n");
        ASSERT_TRUE(listener->wait_for_stdout("second\n")) << listener->err();
        EXPECT_EQ(plim.run({"stop", "s"}).exit_code, 0);
        EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
        EXPECT_EQ(listener->out(), "first\nsecond\n");
    }
    EXPECT_EQ(hook_check(id).out, "") << "set aside, not offered again";
    EXPECT_EQ(read_file(outside / "secret"), "outside secret\n");
}

INSTANTIATE_TEST_SUITE_P(Claimers, InboxEntries,
                         ::testing::Values(Claimer::hook_check, Claimer::listener),
                         [](const ::testing::TestParamInfo<Claimer>& info) {
                             return info.param == Claimer::hook_check ? "hook_check" : "listener";
                         });

}  // namespace
}  // namespace torvik::refcli_test
