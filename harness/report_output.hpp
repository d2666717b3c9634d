// ReportOutput: where a report, the listing or the help goes, the harness's standard output
// or the output file (--output): a report that did not reach it is no pass. Keeps the first
// error of a write (the writes after it are left out) or of the close that ends the output,
// where some file systems report a failed write. Writes block the calling thread; the
// harness's thread writes, and the interrupt's watcher reads fd() and failed() to write a
// report's end (InterruptibleReporter).
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace torvik {

class ReportOutput {
public:
    // `out` invalid: descriptor 1. `name` says what it is in an error line.
    ReportOutput(Fd& out, std::string name) : out_(out), name_(std::move(name)) {}

    void write(std::string_view text);
    // Closes its descriptor (for stdout the harness's duplicate of descriptor 1, which itself
    // stays open for stdio); gives the first error.
    std::optional<Error> finish();

    const std::string& name() const { return name_; }
    int fd() const;
    bool failed() const { return error_.has_value(); }

private:
    Fd& out_;
    std::string name_;
    std::optional<Error> error_;
};

// The outputs of a run's reports: standard output's, and the output file's beside it.
struct ReportOutputs {
    ReportOutput& out;
    ReportOutput* file = nullptr;  // none without an output file
};

}  // namespace torvik
