// Reporter: turns the runner's events into one report format. Each reporter writes its text
// through a ReportSink, the harness's own stdout or the output file (--output), never the
// descriptors a case's output is captured from. Called on the harness's thread only.
#pragma once

#include "harness/about.hpp"
#include "harness/events.hpp"
#include "harness/options.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvik {

using ReportSink = std::function<void(std::string_view text)>;

// What ended the run early: the signal's name ("SIGTERM") and the interrupt's line (by what,
// in which step, what was stopped and removed).
struct Interruption {
    std::string signal;
    std::string line;
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void suite_started(const SuiteStarted& event) = 0;
    virtual void case_started(const CaseStarted& event) = 0;
    virtual void case_finished(const CaseFinished& event) = 0;
    virtual void suite_finished(const SuiteFinished& event) = 0;
    // The run was interrupted before suite_finished: the text that ends the report as it
    // stands, or nothing. Called on the interrupt's watcher thread, never beside another call
    // of the reporter.
    virtual std::string interrupted(const Interruption& /*event*/) { return {}; }
};

// The second report, of its own format, written to the output file through its sink.
struct ReportFile {
    ReportFormat format = ReportFormat::junit;
    ReportSink sink;
};

struct ReportSettings {
    ReportFormat format = ReportFormat::pretty;
    bool color = false;              // already decided: --color always, or auto on a terminal
    bool show_output = false;        // captured output of passing cases too
    std::string suite_name;          // the program's name, for the formats that name the suite
    About about;                     // torvik's version and the plim under test
    std::string program;             // as it was run, for the command that replays a failing run
    std::optional<ReportFile> file;  // none: the report on stdout only
};

// The report of settings.format to `sink` and, with settings.file, the file's report beside
// it: both get every event. Its interrupted() ends neither: a run that an interrupt may end
// makes the two apart (settings.file left out here, and make_file_reporter), so that each
// report's end reaches its own output.
std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, ReportSink sink);
// The file's report alone, to settings.file's sink; none without settings.file.
std::unique_ptr<Reporter> make_file_reporter(const ReportSettings& settings);

}  // namespace torvik
