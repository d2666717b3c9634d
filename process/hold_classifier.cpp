#include "process/hold_classifier.hpp"

#include "process/syscall_filter.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace torvik {

namespace fs = std::filesystem;

namespace {

// Reads of the target's memory stop at a page's end, so that a string that ends just before
// an unmapped page is read whole.
constexpr std::uint64_t page_size = 4096;
// writev's vector longer than this is counted by its first entries only.
constexpr std::size_t iovec_limit = 1024;

int descriptor(std::uint64_t argument) {
    return static_cast<int>(static_cast<std::uint32_t>(argument));
}

bool read_memory(pid_t pid, std::uint64_t address, void* into, std::size_t length) {
    iovec local{into, length};
    // The address is the target's, never dereferenced here.
    iovec remote{reinterpret_cast<void*>(address), length};  // NOLINT(performance-no-int-to-ptr)
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

std::optional<std::string> read_string(pid_t pid, std::uint64_t address) {
    std::string text;
    std::array<char, 512> chunk{};
    while (text.size() < PATH_MAX) {
        const std::uint64_t to_page_end = page_size - address % page_size;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to_page_end));
        if (!read_memory(pid, address, chunk.data(), want)) return std::nullopt;
        const auto end =
            std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(want), '\0');
        text.append(chunk.begin(), end);
        if (end != chunk.begin() + static_cast<std::ptrdiff_t>(want)) return text;
        address += want;
    }
    return std::nullopt;
}

// The text of a /proc link of the target ("fd/3", "cwd"): a path, or "pipe:[123]" and the like.
std::optional<std::string> proc_link_text(pid_t pid, const std::string& entry) {
    std::array<char, PATH_MAX> target{};
    const std::string link = "/proc/" + std::to_string(pid) + "/" + entry;
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(length));
}

// What a /proc link of the target names as a path; a removed file's path without the
// kernel's " (deleted)".
std::optional<fs::path> proc_link(pid_t pid, const std::string& entry) {
    const std::optional<std::string> link = proc_link_text(pid, entry);
    if (!link) return std::nullopt;
    std::string_view text(*link);
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.remove_suffix(deleted.size());
    if (!text.starts_with('/')) return std::nullopt;  // a pipe, a socket, an anonymous inode
    return fs::path(text);
}

std::optional<fs::path> descriptor_path(pid_t pid, int fd) {
    if (fd < 0) return std::nullopt;
    return proc_link(pid, "fd/" + std::to_string(fd));
}

// The path a call names, resolved as the kernel starts to: against the directory descriptor
// or the working directory, lexically (a symbolic link inside is not followed).
std::optional<fs::path> resolve(pid_t pid, int dirfd, const std::string& path) {
    if (path.starts_with('/')) return fs::path(path).lexically_normal();
    const std::optional<fs::path> base =
        dirfd == AT_FDCWD ? proc_link(pid, "cwd") : descriptor_path(pid, dirfd);
    if (!base) return std::nullopt;
    return (*base / path).lexically_normal();
}

std::optional<std::uint64_t> vector_bytes(pid_t pid, std::uint64_t address, std::uint64_t count) {
    std::vector<iovec> entries(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, iovec_limit)));
    if (entries.empty()) return 0;
    if (!read_memory(pid, address, entries.data(), entries.size() * sizeof(iovec)))
        return std::nullopt;
    std::uint64_t bytes = 0;
    for (const iovec& entry : entries) bytes += entry.iov_len;
    return bytes;
}

std::string bytes_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

std::string_view lock_command(int command) {
    switch (command) {
    case F_SETLK: return "F_SETLK";
    case F_SETLKW: return "F_SETLKW";
    case F_OFD_SETLK: return "F_OFD_SETLK";
    case F_OFD_SETLKW: return "F_OFD_SETLKW";
    default: return "lock";
    }
}

}  // namespace

HoldClassifier::HoldClassifier(const fs::path& home) {
    std::error_code error;
    as_given_ = fs::absolute(home, error).lexically_normal();
    if (error) as_given_ = home.lexically_normal();
    const fs::path resolved = fs::weakly_canonical(as_given_, error);
    home_ = error ? as_given_ : resolved;
}

std::optional<std::string> HoldClassifier::in_home(const fs::path& path) const {
    for (const fs::path* home : {&home_, &as_given_}) {
        const fs::path relative = path.lexically_relative(*home);
        if (relative.empty()) continue;
        if (const auto first = relative.begin(); first != relative.end() && *first == "..")
            continue;
        return relative.string();
    }
    return std::nullopt;
}

std::optional<std::string> HoldClassifier::describe(const seccomp_notif& call,
                                                    std::string_view output) const {
    const pid_t pid = static_cast<pid_t>(call.pid);
    const auto& args = call.data.args;
    const std::string name(syscall_name(call.data.nr));

    // One named path: the words name it relative to the home, or nothing outside it.
    const auto path_at = [&](int dirfd, std::uint64_t address) -> std::optional<fs::path> {
        const std::optional<std::string> text = read_string(pid, address);
        if (!text) return std::nullopt;
        return resolve(pid, dirfd, *text);
    };
    // A path's words: relative inside the home, absolute outside; `touched` notes the home.
    bool touched = false;
    const auto words_of = [&](const std::optional<fs::path>& path) -> std::string {
        if (!path) return "?";
        if (std::optional<std::string> relative = in_home(*path)) {
            touched = true;
            return *relative;
        }
        return path->string();
    };
    const auto one_path = [&](int dirfd, std::uint64_t address) -> std::optional<std::string> {
        const std::string words = words_of(path_at(dirfd, address));
        if (!touched) return std::nullopt;
        return name + "(" + words + ")";
    };
    // An open that truncates changes the file: its words say so ("openat(x, truncating)").
    const auto opened = [&](int dirfd, std::uint64_t address,
                            std::uint64_t flags) -> std::optional<std::string> {
        std::optional<std::string> words = one_path(dirfd, address);
        if (words && (flags & O_TRUNC) != 0) words->insert(words->size() - 1, ", truncating");
        return words;
    };
    const auto two_paths = [&](int from_dirfd, std::uint64_t from, int to_dirfd,
                               std::uint64_t to) -> std::optional<std::string> {
        const std::string first = words_of(path_at(from_dirfd, from));
        const std::string second = words_of(path_at(to_dirfd, to));
        if (!touched) return std::nullopt;
        return name + "(" + first + " -> " + second + ")";
    };
    // A descriptor's words: its path inside the home, "stdout" for a write to descriptor 1
    // while that is the call's own output (the pipe named `output`; with none named, any pipe
    // or socket: not a file the shell put there), else nothing. A process of the call whose
    // descriptor 1 is another pipe (a shell's command substitution) writes to its caller.
    const auto fd_words = [&](int fd, bool writing) -> std::optional<std::string> {
        const std::optional<fs::path> path = descriptor_path(pid, fd);
        if (!path) {
            if (writing && fd == STDOUT_FILENO &&
                (output.empty() || proc_link_text(pid, "fd/1") == output))
                return std::string("stdout");
            return std::nullopt;
        }
        return in_home(*path);
    };
    const auto on_fd = [&](int fd, bool writing,
                           std::optional<std::uint64_t> bytes) -> std::optional<std::string> {
        const std::optional<std::string> words = fd_words(fd, writing);
        if (!words) return std::nullopt;
        std::string text = name + "(" + *words;
        if (bytes) text += ", " + bytes_text(*bytes);
        return text + ")";
    };
    // Data moved from one descriptor to another.
    const auto moved = [&](int in, int out, std::uint64_t bytes) -> std::optional<std::string> {
        const std::optional<std::string> from = fd_words(in, false);
        const std::optional<std::string> to = fd_words(out, true);
        if (!from && !to) return std::nullopt;
        return name + "(" + from.value_or("fd " + std::to_string(in)) + " -> " +
               to.value_or("fd " + std::to_string(out)) + ", " + bytes_text(bytes) + ")";
    };

    switch (call.data.nr) {
#if defined(__x86_64__)
    case SYS_open: return opened(AT_FDCWD, args[0], args[1]);
    case SYS_creat: return opened(AT_FDCWD, args[0], O_TRUNC);
    case SYS_mkdir:
    case SYS_rmdir:
    case SYS_unlink:
    case SYS_truncate: return one_path(AT_FDCWD, args[0]);
    case SYS_rename:
    case SYS_link: return two_paths(AT_FDCWD, args[0], AT_FDCWD, args[1]);
    case SYS_symlink: {
        const std::string target = read_string(pid, args[0]).value_or("?");
        const std::string link = words_of(path_at(AT_FDCWD, args[1]));
        if (!touched) return std::nullopt;
        return name + "(" + target + " -> " + link + ")";
    }
    case SYS_getdents:
#endif
    case SYS_getdents64:
    case SYS_flock:
    case SYS_ftruncate:
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2: return on_fd(descriptor(args[0]), false, std::nullopt);
    case SYS_openat: return opened(descriptor(args[0]), args[1], args[2]);
    case SYS_openat2: {
        std::uint64_t flags = 0;  // open_how begins with the flags
        (void)read_memory(pid, args[2], &flags, sizeof flags);
        return opened(descriptor(args[0]), args[1], flags);
    }
    case SYS_mkdirat:
    case SYS_unlinkat: return one_path(descriptor(args[0]), args[1]);
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat: return two_paths(descriptor(args[0]), args[1], descriptor(args[2]), args[3]);
    case SYS_symlinkat: {
        const std::string target = read_string(pid, args[0]).value_or("?");
        const std::string link = words_of(path_at(descriptor(args[1]), args[2]));
        if (!touched) return std::nullopt;
        return name + "(" + target + " -> " + link + ")";
    }
    case SYS_fcntl: {
        const std::optional<std::string> words = fd_words(descriptor(args[0]), false);
        if (!words) return std::nullopt;
        return name + "(" + *words + ", " + std::string(lock_command(descriptor(args[1]))) + ")";
    }
    case SYS_write:
    case SYS_pwrite64: return on_fd(descriptor(args[0]), true, args[2]);
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
        return on_fd(descriptor(args[0]), true, vector_bytes(pid, args[1], args[2]).value_or(0));
    case SYS_sendfile: return moved(descriptor(args[1]), descriptor(args[0]), args[3]);
    case SYS_splice:
    case SYS_copy_file_range: return moved(descriptor(args[0]), descriptor(args[2]), args[4]);
    default: return std::nullopt;
    }
}

bool hold_point_changes(std::string_view words) {
    if (words.ends_with(", truncating)")) return true;
    for (const std::string_view name :
         {"write", "pwrite", "sendfile", "splice", "copy_file_range", "rename", "link", "unlink",
          "symlink", "rmdir", "mkdir", "truncate", "ftruncate"})
        if (words.starts_with(name)) return true;
    return false;
}

}  // namespace torvik
