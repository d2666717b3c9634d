// The json report: one JSON object per line, written as each event happens, in a fixed
// schema that other tools rely on. Strings are valid UTF-8 whatever a case printed.
// Harness's thread only.
#pragma once

#include "harness/reporter.hpp"

#include <nlohmann/json_fwd.hpp>

namespace torvik {

// The lines, in order of the run:
//   {"type":"suite","event":"started","test_count":N,"plim":S|null,"version":S}
//   {"type":"test","event":"started","name":S}
//   {"type":"test","event":"ok","name":S,"exec_time":SECONDS}   (+ "stdout":S with --show-output)
//     + RECORD
//   {"type":"test","event":"failed","name":S,"exec_time":SECONDS,"message":S,"file":S,
//    "line":N,"column":N,"stdout":S} + RECORD
//   {"type":"test","event":"ignored","name":S}
//   {"type":"suite","event":"ok"|"failed","passed":N,"failed":N,"ignored":N,
//    "filtered_out":N,"exec_time":SECONDS}
// An interrupted run ends, in place of the running case's end and the suite's, with
//   {"type":"test","event":"interrupted","name":S,"exec_time":SECONDS,"signal":S,"message":S}
//     (when a case was running)
//   {"type":"suite","event":"interrupted","signal":S,"message":S,"passed":N,"failed":N,
//    "ignored":N,"exec_time":SECONDS}
// RECORD, the run record's members (null: not known): first its properties by name, those
//   that the case's RecordNames lists always (null where the run set none), then
//   "timeline":[{"offset_ms":MS,"step":S,"what":S}...],"warnings":[S...],
//   "error_outputs":[{"call":S,"tail":S,"truncated":B}...],"plim":S|null
//   and, for an explored or replayed run only, "seed":S and "schedule":S.
// A seed is a string of its decimal digits: a 64-bit seed does not survive a reader that
// holds numbers as doubles.

std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, ReportSink sink);

// One line of JSON text, invalid UTF-8 replaced; no line end.
std::string json_line(const nlohmann::ordered_json& value);

}  // namespace torvik
