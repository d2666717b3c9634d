/*
 * Pins the exact text of each failure form and the source position a Failure carries. The table
 * rows each run one step through message_of, which turns the thrown Failure into a string to
 * compare. The two tests after it catch the Failure themselves, because they also need its
 * position.
 */
#include "contract/failure.hpp"

#include "support/row_name.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace torvik {
namespace {

// A step that raises nothing yields a marker text, so a check that should pass can be a table row
// like the others. Exceptions other than Failure are not caught here and fail the test.
std::string message_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const Failure& failure) {
        return failure.message();
    }
    return "<no failure>";
}

struct FormRow {
    const char* form;
    std::function<void()> step;
    std::string expected;
};

class FormRows : public testing::TestWithParam<FormRow> {};

TEST_P(FormRows, BuildsTheMessage) {
    EXPECT_EQ(message_of(GetParam().step), GetParam().expected) << GetParam().form;
}

// The OS rows expect Linux error numbers and message texts, such as 2 for ENOENT. In the first
// equality row the message itself ends in a newline, which is kept, so a blank line precedes the
// measured value.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormRows,
    testing::Values(
        FormRow{
            "error, OS", [] { fail_with("spawn failed", Error::os(ENOENT)); },
            R"(spawn failed: OsError { kind: NotFound, code: 2, message: "No such file or directory" })"},
        FormRow{
            "error, own",
            [] {
                fail_with("write to deliver stdin failed",
                          Error::own(ErrorKind::write_zero, "failed to write whole buffer"));
            },
            R"(write to deliver stdin failed: Error { kind: WriteZero, message: "failed to write whole buffer" })"},
        FormRow{
            "error, JSON",
            [] { fail_with("info.json parse", Error::json("parse error at line 1, column 2")); },
            "info.json parse: parse error at line 1, column 2"},
        FormRow{"missing value", [] { fail_missing("session_id field missing"); },
                "session_id field missing"},
        FormRow{
            "generic error", [] { fail_unexpected(Error::os(EPIPE)); },
            R"(unexpected error: OsError { kind: BrokenPipe, code: 32, message: "Broken pipe" })"},
        FormRow{"generic absent value", [] { fail_missing(); }, "missing value"},
        FormRow{
            "equality, numbers", [] { check_equal(3, 0, "send must exit 0; stderr: boom\n"); },
            "equality check failed: send must exit 0; stderr: boom\n\n  measured: 3\n  expected: 0"},
        FormRow{
            "equality, negative", [] { check_equal(-1, 0, "hook-check must always exit 0"); },
            "equality check failed: hook-check must always exit 0\n  measured: -1\n  expected: 0"},
        FormRow{"equality, texts", [] { check_equal("a\"b\n", "ab", "text"); },
                "equality check failed: text\n  measured: \"a\\\"b\\n\"\n  expected: \"ab\""},
        FormRow{"equality holds", [] { check_equal(std::size_t{1}, 1, "x"); }, "<no failure>"}),
    [](const auto& info) { return test_support::row_name(info.param.form); });

TEST(Failure, CarriesTheRaisingStepsPosition) {
    const unsigned line = __LINE__ + 2;
    try {
        fail_missing("deliver stdin missing");
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.where().line(), line);
        EXPECT_GT(failure.where().column(), 0u);
        EXPECT_NE(std::string(failure.where().file_name()).find("failure_test.cpp"),
                  std::string::npos);
        EXPECT_STREQ(failure.what(), "deliver stdin missing");
    }
}

TEST(Failure, ValueOrFailPassesTheCallersPosition) {
    const unsigned line = __LINE__ + 2;
    try {
        (void)value_or_fail(Result<int>(Error::os(ENOENT)), "info.json missing");
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.where().line(), line);
        // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves
        // the code and system message open.
        EXPECT_EQ(failure.message().rfind("info.json missing: OsError { kind: NotFound", 0), 0u);
    }
    EXPECT_EQ(value_or_fail(Result<int>(7)), 7);
}

}  // namespace
}  // namespace torvik
