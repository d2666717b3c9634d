// StderrDrain: reads a listener's standard error on a thread of its own and drops it, until
// the pipe reaches its end or a read fails, so that a listener writing much to it never
// stalls on a full pipe. start returns at once; join blocks until the reader has ended.
// Called from the case's thread; releasing an unjoined drain detaches the reader.
#pragma once

#include "base/fd.hpp"
#include "process/reader_thread.hpp"

namespace torvik {

class StderrDrain {
public:
    // Owns listener_stderr from now on; an invalid Fd gives a drain with nothing to read.
    // A thread that cannot be created fails the case (generic form).
    static StderrDrain start(Fd listener_stderr);

    void join() { reader_.join(); }

private:
    explicit StderrDrain(ReaderThread reader) : reader_(std::move(reader)) {}

    ReaderThread reader_;
};

}  // namespace torvik
