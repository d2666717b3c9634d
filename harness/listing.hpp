// The --list output: the cases that the filters leave in, as text ("<name>: test", one a
// line) or, with --format json, one JSON object per case keyed by the registration's field
// names (the entry excepted). JUnit has no listing. Pure functions, any thread.
#pragma once

#include "harness/options.hpp"
#include "harness/selection.hpp"

#include <optional>
#include <span>
#include <string>

namespace torvik {

std::string listing(std::span<const SelectedCase> selected, ReportFormat format);

// Why `format` cannot list, in one line; none when it can. A JUnit document reports runs: a
// listing in one would read as cases that passed.
std::optional<std::string> listing_refused(ReportFormat format);

}  // namespace torvik
