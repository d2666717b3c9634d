// TempDir: a fresh directory for one test under the system's temporary directory ($TMPDIR
// when set and not empty, else /tmp), made by mkdtemp with mode 0700 and removed with all it
// holds when released. Neither copied nor moved; any thread. Test support only: it uses nothing of
// torvik, so that the reference plim's tests may use it too.
#pragma once

#include <filesystem>
#include <string_view>

namespace torvik::test_support {

class TempDir {
public:
    // <temporary directory>/<prefix>.XXXXXX; std::system_error if mkdtemp fails.
    explicit TempDir(std::string_view prefix = "torvik-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // Absolute.
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& part) const {
        return path_ / part;
    }

private:
    std::filesystem::path path_;
};

}  // namespace torvik::test_support
