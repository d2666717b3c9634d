// About: what the program says of itself in --help, --version and the reports: torvik's
// version, the path of the plim it checks and the names its case gives what it records. The
// harness cannot see the fixture or the case, so the program's main() fills it in. Plain
// values and pure functions, any thread.
#pragma once

#include "contract/run_record.hpp"

#include <string>
#include <string_view>

namespace torvik {

struct About {
    std::string version;         // torvik's version
    std::string plim_path;       // the plim under test, compiled in; empty: none (a demo program)
    RecordNames record_names{};  // the properties and outcomes of the case's run record
};

// torvik's version, fixed when the harness is built (TORVIK_VERSION).
std::string_view torvik_version();

// "torvik 0.2.0\nplim under test: /path\n", the plim line only when the path is known.
std::string version_text(const About& about);

}  // namespace torvik
