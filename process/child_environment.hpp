// The program, arguments and environment of a child, built as the arrays an exec takes before
// the child is started (no setenv in this process, where other threads run, and no allocation
// between the start and the exec). Shared by Child::spawn and Child::spawn_held. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace torvik::detail {

// `inherited` (NAME=value entries) with each pair of `settings` applied in order, replacing an
// entry of the same name in place or appending.
std::vector<std::string> child_environment(
    const char* const* inherited, const std::vector<std::pair<std::string, std::string>>& settings);

// argv (the program's path first) and envp (this process's environment with `settings` applied)
// for an exec. The pointers point into the object's own texts: it is neither copied nor moved.
class ExecArrays {
public:
    ExecArrays(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& settings);
    ExecArrays(const ExecArrays&) = delete;
    ExecArrays& operator=(const ExecArrays&) = delete;

    const char* path() const { return args_.front().c_str(); }
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace torvik::detail
