// plain_case: the registration of a case that does nothing, for the harness's unit tests: the
// name and the ignore flag as given, every other field fixed. constexpr; any thread.
#pragma once

#include "contract/registration.hpp"

#include <string_view>

namespace torvik {

constexpr CaseRegistration plain_case(std::string_view name, bool ignore) {
    return {.name = name,
            .source_path = "x.cpp",
            .start_line = 1,
            .start_col = 1,
            .end_line = 1,
            .end_col = 1,
            .ignore = ignore,
            .ignore_message = std::nullopt,
            .expected_outcome = ExpectedOutcome::must_complete,
            .kind = CaseKind::unit_test,
            .entry = [](CaseContext&) { return Pass{}; }};
}

}  // namespace torvik
