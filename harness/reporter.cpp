/*
 * Chooses the reporter for the requested format and hands the sink over to it.
 */
#include "harness/reporter.hpp"

#include "harness/json_reporter.hpp"
#include "harness/junit_reporter.hpp"
#include "harness/text_reporter.hpp"

namespace torvik {

std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, ReportSink sink) {
    switch (settings.format) {
    case ReportFormat::terse:
        return make_text_reporter(TextStyle::terse, settings, std::move(sink));
    case ReportFormat::json: return make_json_reporter(settings, std::move(sink));
    case ReportFormat::junit: return make_junit_reporter(settings, std::move(sink));
    // Pretty leaves the switch for the return below, which also gives the function a result on
    // every path.
    case ReportFormat::pretty: break;
    }
    return make_text_reporter(TextStyle::pretty, settings, std::move(sink));
}

}  // namespace torvik
