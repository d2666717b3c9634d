// The failure convention: a step that cannot go on raises a Failure, which carries the
// message and the source position of the step, ends the case and reaches the harness.
// The message has one of four forms, each built by one function below. Any thread may
// raise; only a Failure on the case's own thread fails the case.
#pragma once

#include "base/error.hpp"
#include "base/result.hpp"

#include <concepts>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace torvik {

class Failure : public std::exception {
public:
    Failure(std::string message, std::source_location where, bool replayable = true);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const std::source_location& where() const { return where_; }
    // False for a failure that no schedule brought about (a call that could not be started):
    // the run's seed would not bring it back.
    bool replayable() const { return replayable_; }

private:
    std::string message_;
    std::source_location where_;
    bool replayable_;
};

using Here = std::source_location;

// Error form: "<message>: <rendering>".
[[noreturn]] void fail_with(std::string_view message, const Error& error,
                            Here where = Here::current());
// Missing-value form: the message alone; without one, the generic form "missing value".
[[noreturn]] void fail_missing(std::string_view message = "missing value",
                               Here where = Here::current());
// Error form, not replayable (Failure::replayable): a call that could not be started.
[[noreturn]] void fail_to_start(std::string_view message, const Error& error,
                                Here where = Here::current());
// Generic form for an unexpected error: "unexpected error: <rendering>".
[[noreturn]] void fail_unexpected(const Error& error, Here where = Here::current());

// Equality form: "equality check failed: <message>\n  measured: <m>\n  expected: <e>".
// Both values in their diagnostic rendering: numbers in decimal, texts in the quoted form.
[[noreturn]] void fail_unequal(std::string_view message, const std::string& measured,
                               const std::string& expected, Here where);

template <std::integral T>
void check_equal(T measured, std::type_identity_t<T> expected, std::string_view message,
                 Here where = Here::current()) {
    if (measured != expected)
        fail_unequal(message, std::to_string(measured), std::to_string(expected), where);
}
void check_equal(std::string_view measured, std::string_view expected, std::string_view message,
                 Here where = Here::current());

// The value of a Result, or a failure: the Error form with `message`, or without one the
// generic form.
template <class T>
T value_or_fail(Result<T> result, std::string_view message, Here where = Here::current()) {
    if (!result.ok()) fail_with(message, result.error(), where);
    return std::move(result).value();
}
// A call's start (a spawn), or the Error form with `message` as a failure that is not
// replayable: a call that could not be started fails whatever the schedule.
template <class T>
T started_or_fail(Result<T> result, std::string_view message, Here where = Here::current()) {
    if (!result.ok()) fail_to_start(message, result.error(), where);
    return std::move(result).value();
}
template <class T>
T value_or_fail(Result<T> result, Here where = Here::current()) {
    if (!result.ok()) fail_unexpected(result.error(), where);
    return std::move(result).value();
}

}  // namespace torvik
