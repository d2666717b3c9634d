/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace torvik::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/" + std::string(prefix) + ".XXXXXX";
    // mkdtemp replaces the X's in place, so pattern must be writable and then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    // With a relative TMPDIR, cleanup still finds the directory after a later chdir.
    path_ = fs::absolute(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;  // a release cannot report; what stays is the test's to notice
    fs::remove_all(path_, ignored);
}

}  // namespace torvik::test_support
