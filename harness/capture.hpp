// OutputCapture: while it is active, descriptors 1 and 2 write into one unnamed temporary
// file (a memfd, else an O_TMPFILE file; never a pipe, so a chatty case never blocks), and
// children started meanwhile inherit that. finish() restores 1 and 2 and gives the bytes.
// Process-wide state: one capture at a time, started and finished on the same thread.
#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"

#include <string>

namespace torvik {

class OutputCapture {
public:
    // Flushes C and C++ stdio, then redirects 1 and 2.
    static Result<OutputCapture> start();

    OutputCapture(OutputCapture&&) noexcept = default;
    OutputCapture& operator=(OutputCapture&&) = delete;
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    // Restores 1 and 2 when finish() was not called; the bytes are dropped.
    ~OutputCapture();

    // Flushes stdio, restores 1 and 2, and reads everything written meanwhile.
    Result<std::string> finish();

private:
    OutputCapture(Fd file, Fd saved_out, Fd saved_err);
    void restore();

    Fd file_;
    Fd saved_out_;
    Fd saved_err_;
};

// Flushes every C stdio stream and the standard C++ streams.
void flush_stdio();

}  // namespace torvik
