// CaseRegistration: what a test case is registered as, fixed when the executable is built.
// The harness lists, filters, names threads and reports by these fields; its machine-readable
// listing uses the field names as keys. The entry gets the run's CaseContext. Read-only after
// start; any thread may read it.
#pragma once

#include "contract/case_context.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvik {

// A case entry returns Pass when its body completes; a failure is raised, never returned.
struct Pass {};
using CaseEntry = Pass (*)(CaseContext& context);

enum class ExpectedOutcome { must_complete, must_fail };
enum class CaseKind { unit_test, integration_test };

struct CaseRegistration {
    std::string_view name;
    std::string_view source_path;  // relative to the project's root
    std::uint32_t start_line;      // first character of the name in source_path
    std::uint32_t start_col;
    std::uint32_t end_line;  // just past the name's last character
    std::uint32_t end_col;
    bool ignore;
    std::optional<std::string_view> ignore_message;
    ExpectedOutcome expected_outcome;
    CaseKind kind;
    CaseEntry entry;
};

}  // namespace torvik
