// The --list output: the cases that the filters leave in, as text ("<name>: test", one a
// line) or, with --format json, one JSON object per case keyed by the registration's field
// names (the entry excepted). Pure functions, any thread.
#pragma once

#include "harness/options.hpp"
#include "harness/selection.hpp"

#include <span>
#include <string>

namespace torvik {

std::string listing(std::span<const SelectedCase> selected, ReportFormat format);

}  // namespace torvik
