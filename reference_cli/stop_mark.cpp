/*
 * Keeps one record per session of its latest stop, and answers whether that stop applies to a
 * given listener. A stop takes the lock, reads the present mark and writes its own only if the
 * mark should move forward. Both steps sit under one lock, since two stops could otherwise both
 * see the old mark and the earlier one land last. The listener's question needs no lock: rename
 * swaps the file in whole.
 */
#include "stop_mark.hpp"

#include "errors.hpp"
#include "knobs.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace torvik::refcli {

namespace {

std::optional<ProcessKey> read_mark(const SessionPaths& paths) {
    const auto text = read_small_file(paths.stop.c_str(), 256);
    if (!text) return std::nullopt;
    const auto end = text->find_last_not_of(" \n");
    return ProcessKey::parse(
        std::string_view(*text).substr(0, end == std::string::npos ? 0 : end + 1));
}

void write_mark(const SessionPaths& paths, const ProcessKey& stop) {
    // The temporary sits beside the mark, so the rename stays within one directory.
    const std::string temporary = paths.stop.string() + "." + random_hex(8) + ".tmp";
    UniqueFd fd(retry_eintr(
        [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (!fd.valid()) throw os_error("cannot create " + temporary);
    const WriteOutcome written = write_all(fd.get(), stop.text() + "\n");
    fd.reset();
    if (!written.complete() || ::rename(temporary.c_str(), paths.stop.c_str()) != 0) {
        // Closing the descriptor may have changed errno, so the write's own error is put back for
        // os_error.
        if (!written.complete()) errno = written.error;
        // Built before the unlink, which could overwrite errno.
        CliError error = os_error("cannot make the stop mark " + paths.stop.string());
        ::unlink(temporary.c_str());
        throw error;
    }
}

}  // namespace

void raise_stop_mark(const SessionPaths& paths, const ProcessKey& stop,
                     std::chrono::steady_clock::time_point deadline) {
    UniqueFd lock(retry_eintr(
        [&] { return ::open(paths.stop_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
    if (!lock.valid()) throw os_error("cannot open " + paths.stop_lock.string());
    // Held for a read and a rename only, by stops only; a stop that is killed frees it.
    while (retry_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) throw os_error("cannot lock " + paths.stop_lock.string());
        // Checked after a failed try, so even a deadline already past allows one attempt.
        if (std::chrono::steady_clock::now() >= deadline)
            throw CliError(paths.stop_lock.string() + " stayed locked by another stop");
        sleep_us(1000);
    }
    const auto current = read_mark(paths);
    if (current && current->boot_id == stop.boot_id && !started_before(*current, stop)) return;
    write_mark(paths, stop);
}

bool stop_mark_binds(const SessionPaths& paths, const ProcessKey& listener) {
    const auto mark = read_mark(paths);
    return mark && mark->boot_id == listener.boot_id && started_before(listener, *mark);
}

}  // namespace torvik::refcli
