// CaseThread: runs a case's body on a thread of its own, whose kernel name is the first 15
// bytes of the case's name (the kernel keeps no more). wait() blocks the harness's thread
// until the body has returned, calling a notice once if that takes longer than a threshold;
// the body is never interrupted. Start, wait and release on one thread; release joins.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace torvik {

class CaseThread {
public:
    // body must not throw; a thread that cannot be created is the OS error.
    static Result<CaseThread> start(std::string_view name, std::function<void()> body);

    CaseThread(CaseThread&&) noexcept = default;
    CaseThread& operator=(CaseThread&&) = delete;
    CaseThread(const CaseThread&) = delete;
    CaseThread& operator=(const CaseThread&) = delete;
    ~CaseThread();  // waits for the body and joins

    // Returns when the body has returned; after notice_after, calls long_running once.
    void wait(std::chrono::milliseconds notice_after, const std::function<void()>& long_running);

private:
    // Whether the body has returned, shared with the thread that runs it.
    struct Completion {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    CaseThread(std::unique_ptr<Completion> completion, std::thread thread);

    std::unique_ptr<Completion> completion_;
    std::thread thread_;
};

}  // namespace torvik
