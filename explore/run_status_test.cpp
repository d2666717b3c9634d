// A worker's status line reaches the coordinator whole: every field of a run, warnings with
// any characters in them, and no line that is not one taken for a run; so does what the
// coordinator learnt for its workers.
#include "explore/run_status.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

TEST(RunStatus, ALineCarriesTheRunWhole) {
    const RunStatus held{
        .seed = 18446744073709551615u,
        .verdict = RunVerdict::failed,
        .outcome = "hook",
        .warnings = {"one\tpart", "two\nlines", "\"quoted\" \\ 12 s"},
        .holds = HoldSummary{.points = {{HoldCall::listener, {0, 4, 1}}, {HoldCall::send, {}}},
                             .made = {{HoldCall::hook_check, 3}, {HoldCall::listener, 0}},
                             .depth = 2},
        .before_schedule =
            FailureBeforeSchedule{"info.json missing: \"x\"", std::chrono::microseconds(501600)}};
    const RunStatus plain{.seed = 0,
                          .verdict = RunVerdict::unrun,
                          .outcome = "",
                          .warnings = {},
                          .holds = {},
                          .before_schedule = {}};
    for (const RunStatus& status : {held, plain}) {
        const std::string line = status_line(status);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(parse_status_line(line.substr(0, line.size() - 1)), status) << line;
    }
    // Seeds as strings: a JSON reader that reads numbers as doubles would round them.
    EXPECT_NE(status_line(held).find(R"("seed":"18446744073709551615")"), std::string::npos);
}

// What a coordinator learnt reaches its workers whole; a text that is not of that form (or
// leaves no position to learn) is refused, and the worker learns on its own.
TEST(LearnedHolds, TheHandedPointsArriveWholeOrNotAtAll) {
    const LearnedHolds learned{
        .learning_runs = 4,
        .points = {
            {HoldCall::listener, {0, 2, 1}}, {HoldCall::send, {}}, {HoldCall::hook_check, {3}}}};
    EXPECT_EQ(parse_learned(learned_json(learned)), learned);
    EXPECT_EQ(parse_learned(learned_json({.learning_runs = 1, .points = {}})),
              (LearnedHolds{.learning_runs = 1, .points = {}}));
    for (const std::string& text : {
             std::string(),
             std::string(R"({"points":[]})"),
             std::string(R"({"learning_runs":0,"points":[]})"),
             std::string(R"({"learning_runs":"1","points":[]})"),
             std::string(R"({"learning_runs":1,"points":[{"call":"stop","ranks":[0]}]})"),
         })
        EXPECT_FALSE(parse_learned(text)) << text;
}

TEST(RunStatus, ALineThatIsNotOneIsRefused) {
    // A line of a held run whose call is none of the case's.
    std::string unknown_call = status_line(
        {.seed = 12,
         .verdict = RunVerdict::ok,
         .outcome = "",
         .warnings = {},
         .holds = HoldSummary{.points = {{HoldCall::send, {0}}}, .made = {}, .depth = 1},
         .before_schedule = {}});
    unknown_call.replace(unknown_call.find("\"send\""), 6, "\"stop\"");
    unknown_call.pop_back();
    ASSERT_TRUE(parse_status_line(status_line({.seed = 12,
                                               .verdict = RunVerdict::ok,
                                               .outcome = "",
                                               .warnings = {},
                                               .holds = std::nullopt,
                                               .before_schedule = {}})));
    for (const std::string& line : {
             std::string(),
             std::string("12 ok stream - - 0"),
             std::string(R"({"seed":12,"status":"ok","outcome":null,"warnings":[]})"),
             std::string(R"({"seed":"-1","status":"ok","outcome":null,"warnings":[]})"),
             std::string(R"({"seed":"12","status":"passed","outcome":null,"warnings":[]})"),
             std::string(R"({"seed":"12","status":"ok","warnings":[]})"),
             unknown_call,
         })
        EXPECT_FALSE(parse_status_line(line)) << line;
}

}  // namespace
}  // namespace torvik
