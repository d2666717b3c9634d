// LineFeed: a pipe whose write end a writer thread of its own fills with lines of one length,
// repeating a pre-built block of whole lines in large write() calls, then closes it. The reader
// takes the read end; join blocks until the writer has finished and gives its outcome.
// Started, joined and released on one thread; the process must ignore SIGPIPE.
#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace torvik {

// `lines` lines of `line_bytes` bytes each, the last of which is the "\n"; printable ASCII.
std::string line_block(std::size_t line_bytes, std::size_t lines);

class LineFeed {
public:
    // Starts writing total_bytes, block after block (the last one cut short), onto a new pipe.
    // block must hold whole lines and stay alive until join.
    static Result<LineFeed> start(const std::string& block, std::size_t total_bytes);

    LineFeed(LineFeed&&) noexcept = default;
    LineFeed& operator=(LineFeed&&) noexcept = delete;
    LineFeed(const LineFeed&) = delete;
    LineFeed& operator=(const LineFeed&) = delete;
    ~LineFeed();  // joins a writer not yet joined

    // The pipe's read end; empty after the first call.
    Fd take_read_end() { return std::move(read_end_); }

    // Waits for the writer; its first failed write, if any.
    Status join();

private:
    LineFeed(Fd read_end, std::unique_ptr<Status> outcome, std::thread writer)
        : read_end_(std::move(read_end)),
          outcome_(std::move(outcome)),
          writer_(std::move(writer)) {}

    Fd read_end_;
    std::unique_ptr<Status> outcome_;  // written by the writer, read after join
    std::thread writer_;
};

}  // namespace torvik
