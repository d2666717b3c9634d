/*
 * Builds the text of each failure form and throws it as a Failure, so the fail_ functions never
 * return. The caller's position is passed on unchanged, which makes a Failure point at the failing
 * step instead of a line in here. Only fail_to_start marks its failure as not replayable.
 */
#include "contract/failure.hpp"

#include "base/quoted.hpp"

#include <utility>

namespace torvik {

Failure::Failure(std::string message, std::source_location where, bool replayable)
    : message_(std::move(message)), where_(where), replayable_(replayable) {}

void fail_with(std::string_view message, const Error& error, Here where) {
    throw Failure(std::string(message) + ": " + error.render(), where);
}

void fail_to_start(std::string_view message, const Error& error, Here where) {
    throw Failure(std::string(message) + ": " + error.render(), where, false);
}

void fail_missing(std::string_view message, Here where) {
    throw Failure(std::string(message), where);
}

void fail_unexpected(const Error& error, Here where) {
    throw Failure("unexpected error: " + error.render(), where);
}

void fail_unequal(std::string_view message, const std::string& measured,
                  const std::string& expected, Here where) {
    std::string text = "equality check failed";
    // An empty message drops the colon too.
    if (!message.empty()) text += ": " + std::string(message);
    text += "\n  measured: " + measured + "\n  expected: " + expected;
    throw Failure(std::move(text), where);
}

void check_equal(std::string_view measured, std::string_view expected, std::string_view message,
                 Here where) {
    // The raw bytes are compared; the quoted forms are built only on a mismatch.
    if (measured != expected)
        fail_unequal(message, quoted_form(measured), quoted_form(expected), where);
}

}  // namespace torvik
