/*
 * Keeps the first error in error_, which silences later writes but not the close in finish.
 */
#include "harness/report_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace torvik {

void ReportOutput::write(std::string_view text) {
    if (error_) return;
    if (Status written = write_all(fd(), text); !written.ok()) error_ = written.error();
}

std::optional<Error> ReportOutput::finish() {
    // EINTR is not counted as a failure: on Linux the descriptor is already gone.
    if (out_.valid() && ::close(out_.release()) != 0 && errno != EINTR && !error_)
        error_ = Error::last_os();
    return error_;
}

int ReportOutput::fd() const { return out_.valid() ? out_.get() : STDOUT_FILENO; }

}  // namespace torvik
