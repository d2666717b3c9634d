/*
 * Takes and tests the listener's lock with fcntl record locks. Taking and testing both describe
 * their region through whole_file, so they conflict over the same bytes.
 */
#include "listener_lock.hpp"

#include "errors.hpp"

#include <fcntl.h>

#include <cerrno>

namespace torvik::refcli {

namespace {

struct flock whole_file(short type) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;  // to the end, however long
    return region;
}

}  // namespace

UniqueFd open_listener_lock_file(const SessionPaths& paths) {
    UniqueFd fd(retry_eintr(
        [&] { return ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
    if (!fd.valid()) throw os_error("cannot open " + paths.lock.string());
    return fd;
}

UniqueFd hold_listener_lock(const SessionPaths& paths) {
    UniqueFd fd = open_listener_lock_file(paths);
    struct flock region = whole_file(F_WRLCK);
    // F_SETLK fails at once instead of waiting; POSIX lets a conflicting lock show up as either
    // EAGAIN or EACCES.
    if (retry_eintr([&] { return ::fcntl(fd.get(), F_SETLK, &region); }) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            throw CliError("a listener is already running for session '" + paths.name + "'");
        throw os_error("cannot lock " + paths.lock.string());
    }
    return fd;
}

std::optional<long> listener_lock_holder(int lock_file) {
    // F_GETLK overwrites `region` with a lock that would block this one, or sets l_type to
    // F_UNLCK. Locks of the calling process do not conflict, so a listener asking about itself
    // would see none.
    struct flock region = whole_file(F_WRLCK);
    if (::fcntl(lock_file, F_GETLK, &region) != 0)
        throw os_error("cannot test the listener's lock");
    if (region.l_type == F_UNLCK) return std::nullopt;
    return region.l_pid > 0 ? static_cast<long>(region.l_pid) : 0L;
}

}  // namespace torvik::refcli
