#include "harness/about.hpp"

// The build gives the project's version; this default holds for a build that does not.
#ifndef TORVIK_VERSION
#define TORVIK_VERSION "0.2.0"
#endif

namespace torvik {

std::string_view torvik_version() { return TORVIK_VERSION; }

std::string version_text(const About& about) {
    std::string text = "torvik " + about.version + "\n";
    if (!about.plim_path.empty()) text += "plim under test: " + about.plim_path + "\n";
    return text;
}

}  // namespace torvik
