// DemoProcess: harness_demo (or another program) run as a child for the tests, with an
// explicit environment, its stdout and stderr on pipes read together, and its stdin a pipe,
// /dev/null or closed. Releasing it closes its stdin and waits for it. One thread.
#pragma once

#include "base/fd.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::demo {

enum class Stdin { pipe, null, closed };

struct Environment {
    std::string cases;  // DEMO_CASES
    std::vector<std::pair<std::string, std::string>> more;
};

struct Finished {
    int exit_code;  // -1 when a signal ended it
    std::string out;
    std::string err;
};

class DemoProcess {
public:
    DemoProcess(const std::vector<std::string>& args, const Environment& environment,
                Stdin stdin_mode = Stdin::null, const std::string& program = HARNESS_DEMO_PATH);
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;
    ~DemoProcess();

    // Reads both outputs until until() holds or both have ended, at most for `limit`;
    // gives whether until() held.
    bool read_until(const std::function<bool(const std::string& out, const std::string& err)>& until,
                    std::chrono::milliseconds limit);
    void close_stdin() { stdin_.reset(); }
    Finished finish();

private:
    pid_t pid_ = -1;
    Fd stdin_;
    Fd out_;
    Fd err_;
    std::string out_text_;
    std::string err_text_;
};

// Runs harness_demo to its end with stdin on /dev/null.
Finished run_demo(const std::vector<std::string>& args, const Environment& environment);

}  // namespace torvik::demo
