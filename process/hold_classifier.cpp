#include "process/hold_classifier.hpp"

#include "process/syscall_table.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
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

bool touches_home(const PointTarget& target) {
    return target.kind == TargetKind::home || target.kind == TargetKind::standard_output;
}

// One notified call, read as its row says.
class Reading {
public:
    Reading(const HoldClassifier& classifier, const seccomp_notif& call, const SyscallRow& row,
            std::string_view output)
        : classifier_(classifier),
          pid_(static_cast<pid_t>(call.pid)),
          args_(call.data.args),
          row_(row),
          output_(output) {}

    std::optional<HoldPoint> point() const {
        const auto& a = args_;
        switch (row_.shape) {
        case ArgumentShape::path: return opened(path_at(AT_FDCWD, a[0]), a[1]);
        case ArgumentShape::at_path: return opened(path_at(argument_int(a[0]), a[1]), a[2]);
        case ArgumentShape::two_paths:
            return pair(path_at(AT_FDCWD, a[0]), path_at(AT_FDCWD, a[1]));
        case ArgumentShape::at_two_paths:
            return pair(path_at(argument_int(a[0]), a[1]), path_at(argument_int(a[2]), a[3]));
        case ArgumentShape::text_to_path: return pair(text(a[0]), path_at(AT_FDCWD, a[1]));
        case ArgumentShape::text_to_at_path:
            return pair(text(a[0]), path_at(argument_int(a[1]), a[2]));
        case ArgumentShape::descriptor: return on(descriptor(a[0], false));
        case ArgumentShape::descriptor_bytes: return on(descriptor(a[0], true), a[2]);
        case ArgumentShape::descriptor_iovec:
            return on(descriptor(a[0], true), vector_bytes(pid_, a[1], a[2]).value_or(0));
        case ArgumentShape::descriptor_lock: return locked(descriptor(a[0], false), a[1]);
        case ArgumentShape::out_in_count: return copied(a[1], a[0], a[3]);
        case ArgumentShape::in_out_count: return copied(a[0], a[2], a[4]);
        }
        return std::nullopt;
    }

private:
    HoldPoint make(PointTarget target, PointTarget second = {}) const {
        return HoldPoint{.call = row_.name,
                         .action = row_.action,
                         .target = std::move(target),
                         .second = std::move(second)};
    }

    // The path a call names, resolved as the kernel starts to: against the directory
    // descriptor or the working directory, lexically (a symbolic link inside is not followed).
    PointTarget path_at(int dirfd, std::uint64_t address) const {
        const std::optional<std::string> path = read_string(pid_, address);
        if (!path) return {TargetKind::unreadable};
        if (path->starts_with('/'))
            return classifier_.path_target(fs::path(*path).lexically_normal());
        const std::optional<fs::path> base =
            dirfd == AT_FDCWD ? proc_link(pid_, "cwd") : descriptor_path(pid_, dirfd);
        if (!base) return {TargetKind::unreadable};
        return classifier_.path_target((*base / *path).lexically_normal());
    }

    PointTarget text(std::uint64_t address) const {
        std::optional<std::string> contents = read_string(pid_, address);
        if (!contents) return {TargetKind::unreadable};
        return {TargetKind::text, std::move(*contents)};
    }

    // A descriptor's target: its path inside the home; standard output for a write to
    // descriptor 1 while that is the call's own output (the pipe named `output`; with none
    // named, any pipe or socket: not a file the shell put there); else a plain descriptor. A
    // process of the call whose descriptor 1 is another pipe (a shell's command substitution)
    // writes to its caller.
    PointTarget descriptor(std::uint64_t argument, bool writing) const {
        const int fd = argument_int(argument);
        const std::optional<fs::path> path = descriptor_path(pid_, fd);
        if (path) {
            PointTarget target = classifier_.path_target(*path);
            if (target.kind == TargetKind::home) return target;
        } else if (writing && fd == STDOUT_FILENO &&
                   (output_.empty() || proc_link_text(pid_, "fd/1") == output_)) {
            return {TargetKind::standard_output};
        }
        return {TargetKind::descriptor, std::to_string(fd)};
    }

    // An open's flags decide whether it truncates.
    std::optional<HoldPoint> opened(PointTarget target, std::uint64_t flags_argument) const {
        if (target.kind != TargetKind::home) return std::nullopt;
        HoldPoint point = make(std::move(target));
        switch (row_.flags) {
        case OpenFlags::none: break;
        case OpenFlags::argument: point.flags.truncating = (flags_argument & O_TRUNC) != 0; break;
        case OpenFlags::open_how: {
            std::uint64_t flags = 0;  // open_how begins with the flags
            (void)read_memory(pid_, flags_argument, &flags, sizeof flags);
            point.flags.truncating = (flags & O_TRUNC) != 0;
            break;
        }
        case OpenFlags::creat: point.flags.truncating = true; break;
        }
        return point;
    }

    std::optional<HoldPoint> pair(PointTarget from, PointTarget to) const {
        if (from.kind != TargetKind::home && to.kind != TargetKind::home) return std::nullopt;
        return make(std::move(from), std::move(to));
    }

    std::optional<HoldPoint> on(PointTarget target,
                                std::optional<std::uint64_t> bytes = std::nullopt) const {
        if (!touches_home(target)) return std::nullopt;
        HoldPoint point = make(std::move(target));
        point.bytes = bytes;
        return point;
    }

    std::optional<HoldPoint> locked(PointTarget target, std::uint64_t command) const {
        std::optional<HoldPoint> point = on(std::move(target));
        if (point) point->flags.lock = lock_command(argument_int(command));
        return point;
    }

    // Data copied from one descriptor to another: a write where it lands in the home or on
    // standard output, else a read of the home file it comes from.
    std::optional<HoldPoint> copied(std::uint64_t in, std::uint64_t out,
                                    std::uint64_t bytes) const {
        PointTarget from = descriptor(in, false);
        PointTarget to = descriptor(out, true);
        if (!touches_home(from) && !touches_home(to)) return std::nullopt;
        HoldPoint point = make(std::move(from), std::move(to));
        if (!touches_home(point.second)) point.action = HoldAction::read;
        point.bytes = bytes;
        return point;
    }

    const HoldClassifier& classifier_;
    pid_t pid_;
    const decltype(seccomp_data::args)& args_;
    const SyscallRow& row_;
    std::string_view output_;
};

}  // namespace

HoldClassifier::HoldClassifier(const fs::path& home) {
    std::error_code error;
    as_given_ = fs::absolute(home, error).lexically_normal();
    if (error) as_given_ = home.lexically_normal();
    const fs::path resolved = fs::weakly_canonical(as_given_, error);
    home_ = error ? as_given_ : resolved;
}

PointTarget HoldClassifier::path_target(const fs::path& path) const {
    for (const fs::path* home : {&home_, &as_given_}) {
        const fs::path relative = path.lexically_relative(*home);
        if (relative.empty()) continue;
        if (const auto first = relative.begin(); first != relative.end() && *first == "..")
            continue;
        return {TargetKind::home, relative.string()};
    }
    return {TargetKind::outside, path.string()};
}

std::optional<HoldPoint> HoldClassifier::classify(const seccomp_notif& call,
                                                  std::string_view output) const {
    if (abi_of(call.data) != Abi::x86_64) return std::nullopt;
    const SyscallRow* row = find_call(Abi::x86_64, call.data.nr);
    if (row == nullptr) return std::nullopt;
    return Reading(*this, call, *row, output).point();
}

}  // namespace torvik
