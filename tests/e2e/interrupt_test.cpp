// SIGINT and SIGTERM sent to a running torvik: it ends with 128 + the signal, names the signal
// on stderr, and leaves no listener running and nothing in its temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct InterruptRow {
    const char* name;
    int signal_number;
    int exit_code;
    const char* line;
};

void PrintTo(const InterruptRow& row, std::ostream* out) { *out << row.name; }

class Interrupt : public testing::TestWithParam<InterruptRow> {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "torvik-interrupt.XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        base_ = name;
        fs::create_directory(base_ / "tmp");
    }
    void TearDown() override { fs::remove_all(base_); }

    // torvik against the fake, whose listener writes its pid once it runs; stderr to a file.
    pid_t start_torvik() {
        const std::string tmp = "TMPDIR=" + (base_ / "tmp").string();
        const std::string mode = "FAKE_PLIM_MODE=neither";
        const std::string pid_file = "FAKE_PLIM_PIDFILE=" + (base_ / "listener.pid").string();
        std::vector<std::string> env{tmp, mode, pid_file};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (!text.starts_with("TMPDIR=") && !text.starts_with("FAKE_PLIM_")) env.push_back(text);
        }
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string err_path = (base_ / "stderr").string();

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            char* argv[] = {const_cast<char*>(TORVIK_FAKE_EXE), nullptr};
            ::execve(TORVIK_FAKE_EXE, argv, envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // The listener's pid once it has started; the bound only turns a hang into a failure.
    pid_t await_listener() {
        const fs::path pid_file = base_ / "listener.pid";
        for (int tries = 0; tries < 3000; ++tries) {
            const std::string text = read_file(pid_file);
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    fs::path base_;
};

TEST_P(Interrupt, EndsTheRunAndLeavesNothingBehind) {
    const InterruptRow& row = GetParam();
    const pid_t torvik = start_torvik();
    ASSERT_GT(torvik, 0);
    const pid_t listener = await_listener();
    ASSERT_GT(listener, 0) << "the listener never started";

    ASSERT_EQ(::kill(torvik, row.signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(torvik, &status, 0), torvik);
    ASSERT_TRUE(WIFEXITED(status)) << "torvik died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), row.exit_code);
    EXPECT_NE(read_file(base_ / "stderr").find(row.line), std::string::npos)
        << read_file(base_ / "stderr");

    EXPECT_TRUE(fs::is_empty(base_ / "tmp")) << "the isolated home was left behind";
    errno = 0;
    EXPECT_EQ(::kill(listener, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the listener outlived torvik";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    testing::Values(InterruptRow{"sigint", SIGINT, 130, "torvik: interrupted by SIGINT"},
                    InterruptRow{"sigterm", SIGTERM, 143, "torvik: interrupted by SIGTERM"}),
    [](const testing::TestParamInfo<InterruptRow>& info) { return info.param.name; });

}  // namespace
