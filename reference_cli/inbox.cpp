/*
 * Moves message files between a session's tmp/, new/ and cur/ by rename, so that racing processes
 * settle who owns a message without a lock. The methods reach files through the three directory
 * descriptors opened by the constructor; dir_ serves only for the texts of errors and notices. A
 * name from pending() goes to claim(), and after a successful claim the caller ends it with
 * mark_delivered() or release(). Those two find the file by building the same claimed name again,
 * while reoffer_abandoned() reads the claimer out of that name to undo the claims of dead
 * processes.
 */
#include "inbox.hpp"

#include "errors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace torvik::refcli {

namespace {

UniqueFd open_dir(const std::filesystem::path& dir) {
    UniqueFd fd(
        retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid()) throw os_error("cannot open " + dir.string());
    return fd;
}

// "<send time in ns, 20 digits>.<pid>.<random>": unique, and sorting by name sorts by time.
std::string message_name() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char head[64];
    // The zero padding makes text order equal number order: unpadded, "10" would sort before "9".
    // A 64-bit count has at most 19 digits, so it always fits in the 20.
    std::snprintf(head, sizeof head, "%020lld.%ld.",
                  static_cast<long long>(std::chrono::nanoseconds(now).count()),
                  static_cast<long>(::getpid()));
    return head + random_hex(8);
}

}  // namespace

Inbox::Inbox(const SessionPaths& paths)
    : tmp_(open_dir(paths.tmp)),
      fresh_(open_dir(paths.fresh)),
      cur_(open_dir(paths.cur)),
      dir_(paths.dir.string()) {}

void Inbox::deliver(std::string_view sender, std::string_view message) {
    const std::string name = message_name();
    UniqueFd fd(retry_eintr([&] {
        // O_EXCL turns a name that is already taken into an error instead of writing over that
        // file.
        return ::openat(tmp_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }));
    if (!fd.valid()) throw os_error("cannot create a message in " + dir_ + "/tmp");
    std::string content = "from ";
    content.append(sender).append("\n").append(message);
    const WriteOutcome written = write_all(fd.get(), content);
    fd.reset();
    if (!written.complete()) {
        ::unlinkat(tmp_.get(), name.c_str(), 0);
        // Closing and unlinking may have changed errno, so the write's own error is put back for
        // os_error().
        errno = written.error;
        throw os_error("cannot write the message into " + dir_ + "/tmp");
    }
    if (::renameat(tmp_.get(), name.c_str(), fresh_.get(), name.c_str()) != 0) {
        // The error is built before the unlink, which could overwrite errno.
        CliError error = os_error("cannot move the message into " + dir_ + "/new");
        ::unlinkat(tmp_.get(), name.c_str(), 0);
        throw error;
    }
}

// Opening "." anew, unlike duplicating the descriptor, gives each scan its own read position, so
// it starts at the first entry.
std::vector<std::string> Inbox::names_in(int dir_fd, const char* which) const {
    // fdopendir takes over its descriptor, so it gets a fresh one of the directory.
    const int fd =
        retry_eintr([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) throw os_error("cannot open " + dir_ + "/" + which);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // When fdopendir() fails, the descriptor still belongs to this function and must be closed
        // here.
        CliError error = os_error("cannot read " + dir_ + "/" + which);
        ::close(fd);
        throw error;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir() returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) {
        errno = read_error;
        throw os_error("cannot read " + dir_ + "/" + which);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `entry` is the file's present name, which carries the claim suffix when claim() calls. A failure
// is reported but not thrown, so one odd entry does not stop a scan.
void Inbox::set_aside(int dir_fd, const std::string& entry, const std::string& name,
                      const char* why) const {
    const std::string aside = name + aside_suffix;
    if (::renameat(dir_fd, entry.c_str(), cur_.get(), aside.c_str()) == 0)
        std::fprintf(stderr, "plim: %s/new/%s is set aside as cur/%s: %s\n", dir_.c_str(),
                     name.c_str(), aside.c_str(), why);
    else if (errno != ENOENT)  // gone: another claimer set it aside first
        std::fprintf(stderr, "plim: cannot set aside %s/new/%s (%s): %s\n", dir_.c_str(),
                     name.c_str(), why, std::strerror(errno));
}

std::vector<std::string> Inbox::pending() const {
    std::vector<std::string> messages;
    for (std::string& name : names_in(fresh_.get(), "new")) {
        struct stat info {};
        // An entry that cannot be examined, such as one claimed since the listing, is skipped.
        // Without following links, a link to a regular file counts as a link.
        if (::fstatat(fresh_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode))
            messages.push_back(std::move(name));
        else
            set_aside(fresh_.get(), name, name, "not a regular file");
    }
    return messages;
}

std::string Inbox::claimed_name(const std::string& name) {
    if (claim_suffix_.empty()) claim_suffix_ = "@" + own_process_key().text();
    return name + claim_suffix_;
}

std::optional<std::string> Inbox::claim(const std::string& name) {
    const std::string claimed = claimed_name(name);
    if (::renameat(fresh_.get(), name.c_str(), cur_.get(), claimed.c_str()) != 0) {
        if (errno == ENOENT) return std::nullopt;  // another claimer won
        throw os_error("cannot claim " + dir_ + "/new/" + name);
    }
    // Not followed, and not waited on: what took the file's place since pending() looked at it
    // is set aside unread.
    UniqueFd fd(retry_eintr([&] {
        return ::openat(cur_.get(), claimed.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat info {};
    // O_NOFOLLOW makes a link fail with ELOOP, while a directory or FIFO opens and is told by
    // fstat(). Any other failed open goes on to the read error below.
    if ((!fd.valid() && errno == ELOOP) ||
        (fd.valid() && ::fstat(fd.get(), &info) == 0 && !S_ISREG(info.st_mode))) {
        set_aside(cur_.get(), claimed, name, "not a regular file");
        return std::nullopt;
    }
    std::string content;
    bool read_ok = fd.valid();
    char buffer[65536];
    while (read_ok) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n <= 0) {
            read_ok = n == 0;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (!read_ok) {
        // Built first, because the rename in release() may change errno.
        CliError error = os_error("cannot read the claimed message " + dir_ + "/cur/" + claimed);
        release(name);
        throw error;
    }
    // A file without the sender line (not written by send) is all message.
    if (content.rfind("from ", 0) == 0) {
        // For "from a\nhi" the newline is at 6, so 7 bytes go and "hi" remains; with no newline,
        // nothing remains.
        const auto line_end = content.find('\n');
        content.erase(0, line_end == std::string::npos ? content.size() : line_end + 1);
    }
    return content;
}

// Dropping the suffix is what ends the claim: reoffer_abandoned() passes over names without '@'.
void Inbox::mark_delivered(const std::string& name) {
    const std::string claimed = claimed_name(name);
    if (::renameat(cur_.get(), claimed.c_str(), cur_.get(), name.c_str()) != 0)
        throw os_error("cannot mark " + dir_ + "/cur/" + claimed + " as handed out");
}

// The message gets its old name back, and with it its old place in the order of pending().
void Inbox::release(const std::string& name) {
    const std::string claimed = claimed_name(name);
    if (::renameat(cur_.get(), claimed.c_str(), fresh_.get(), name.c_str()) != 0)
        throw os_error("cannot put " + dir_ + "/cur/" + claimed + " back into new/");
}

std::vector<std::string> Inbox::reoffer_abandoned() {
    std::vector<std::string> offered;
    for (const std::string& entry : names_in(cur_.get(), "cur")) {
        const auto at = entry.find('@');
        if (at == std::string::npos) continue;  // handed out
        const auto claimer = ProcessKey::parse(std::string_view(entry).substr(at + 1));
        // An entry whose key cannot be parsed stays where it is, as does the claim of a live
        // process.
        if (!claimer || is_running(*claimer)) continue;
        const std::string name = entry.substr(0, at);
        // Racing re-offers: one rename wins, the others find nothing (ENOENT).
        if (::renameat(cur_.get(), entry.c_str(), fresh_.get(), name.c_str()) == 0)
            offered.push_back(name);
        else if (errno != ENOENT)
            throw os_error("cannot put " + dir_ + "/cur/" + entry + " back into new/");
    }
    return offered;
}

}  // namespace torvik::refcli
