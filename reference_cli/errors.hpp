// The reference plim's two kinds of failure, thrown up to main(): a usage error (exit 2,
// followed by the usage text) and a runtime error (exit 1). os_error() builds the latter from
// errno right after the failed call. Single-threaded program; any function may throw them.
#pragma once

#include <stdexcept>
#include <string>

namespace torvik::refcli {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CliError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "<what>: <strerror(errno)>"; call it before anything else can change errno.
CliError os_error(const std::string& what);

}  // namespace torvik::refcli
