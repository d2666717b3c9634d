// StderrDrain: reads a child's standard error on a thread of its own until the pipe reaches
// its end or a read fails, so that a listener writing much to it never stalls on a full pipe,
// and keeps its last few KiB. start returns at once; join blocks until the reader has ended.
// Called from the case's thread; releasing an unjoined drain detaches the reader.
#pragma once

#include "base/fd.hpp"
#include "process/output_tail.hpp"
#include "process/reader_thread.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace torvik {

class StderrDrain {
public:
    // Owns stream from now on; an invalid Fd gives a drain with nothing to read. The error
    // when no thread can be created.
    static Result<StderrDrain> start(Fd stream);

    void join() { reader_.join(); }
    // Waits up to bound for the end, then stops the reader and joins it: false when stopped.
    bool join_within(std::chrono::milliseconds bound);
    // The tail of what was read; complete once join has returned.
    OutputTail tail() const;

private:
    StderrDrain(std::shared_ptr<TailKeeper> kept, ReaderThread reader, Fd stop,
                std::future<void> ended)
        : kept_(std::move(kept)),
          reader_(std::move(reader)),
          stop_(std::move(stop)),
          ended_(std::move(ended)) {}

    std::shared_ptr<TailKeeper> kept_;  // written by the reader until it ends
    ReaderThread reader_;
    Fd stop_;                  // a byte written here stops the reader
    std::future<void> ended_;  // ready once the reader has ended
};

}  // namespace torvik
