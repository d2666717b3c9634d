// StderrDrain: reads a child's standard error on a ReaderThread until the pipe reaches its end
// or a read fails, so that a listener writing much to it never stalls on a full pipe, and keeps
// its last few KiB. start returns at once; join blocks until the reader has ended. Called from
// the case's thread; releasing an unjoined drain detaches the reader.
#pragma once

#include "base/fd.hpp"
#include "process/output_tail.hpp"
#include "process/reader_thread.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace torvik {

class StderrDrain {
public:
    // The tail that the reader keeps and the owner looks at.
    struct SharedTail {
        std::mutex mutex;
        TailKeeper kept;
    };

    // Owns stream from now on; an invalid Fd gives a drain with nothing to read. The error
    // when no thread can be created.
    static Result<StderrDrain> start(Fd stream);

    void join() { reader_.join(); }
    // Waits up to bound for the end, then stops the reader and joins it: false when stopped.
    bool join_within(std::chrono::milliseconds bound) { return reader_.join_within(bound); }
    // The tail of what was read so far; complete once join has returned.
    OutputTail tail() const;

private:
    StderrDrain(std::shared_ptr<SharedTail> tail, ReaderThread reader)
        : tail_(std::move(tail)), reader_(std::move(reader)) {}

    std::shared_ptr<SharedTail> tail_;
    ReaderThread reader_;
};

}  // namespace torvik
