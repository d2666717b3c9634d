// The variables of torvik's own environment, which every plim call inherits, that commonly
// change how a CLI behaves: PYTHONUNBUFFERED (output flushed at once, which hides a listener
// that never flushes), the locale (LANG, LANGUAGE, LC_*) and TMPDIR. The run record notes those
// that are set, so that a run can be told from one in another shell. Pure functions.
#pragma once

#include <string>

namespace torvik {

// "PYTHONUNBUFFERED=\"1\", LANG=\"C.UTF-8\"" in the order of `environment` (NAME=value
// entries, ending with a null pointer); empty when none is set.
std::string behaviour_variables(const char* const* environment);

}  // namespace torvik
