// OutputReader: a thread of its own that reads one descriptor (a child's stdout or stderr) to
// its end into a text, so that the child never blocks on that pipe while the test goes on. Any
// thread may look at the text or wait for a piece of it. Releasing waits for the end of the
// stream, that is for every writer to have gone: end or kill the child before.
#pragma once

#include "support/child_process.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace torvik::test_support {

class OutputReader {
public:
    // Starts reading `fd`; an empty one gives a reader whose stream has already ended.
    explicit OutputReader(OwnedFd fd);
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { wait_end(); }

    // What has been read so far.
    std::string text() const;
    // Waits until the text holds `piece`; false after `limit` or once the stream has ended
    // without it.
    bool wait_for(std::string_view piece, std::chrono::milliseconds limit) const;
    // Waits until the stream has ended. Not to be called by two threads at once.
    void wait_end();

private:
    void read_to_end(OwnedFd fd);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread thread_;  // joined before the members it uses go
};

}  // namespace torvik::test_support
