/*
 * Ties a directory to two descriptors, its own and its parent's, so that later changes to the path
 * cannot redirect the work. make_temp and open_existing both check what they opened through its
 * descriptor before they hand out a handle with the identity read there. remove empties the
 * directory through its own descriptor, then looks the name up in the parent and unlinks it only
 * when it leads to that identity. When it does not, what_stands_at and current_place supply the
 * words of the error.
 */
#include "base/pinned_directory.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

namespace torvik {

namespace fs = std::filesystem;

namespace {

// A template must end in this, and its length also sets how many characters drawn_name replaces
// and how many random bytes it asks for.
constexpr std::string_view unique_part = "XXXXXX";
// mkdtemp's tries, as glibc makes them: a name taken by chance this often means a full parent.
constexpr int name_tries = 238328;

// Describes the name itself: a symbolic link is seen as a link, and an automount point is not
// triggered. The link count is asked for because remove uses it to recognise a directory that is
// already deleted.
Result<struct statx> look_at(int dir_fd, const char* name, int flags) {
    struct statx info {};
    if (::statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_MNT_ID, &info) != 0)
        return Error::last_os();
    return info;
}

// The empty name with AT_EMPTY_PATH makes statx describe the open descriptor, so the answer stays
// about the same directory after a rename.
Result<struct statx> look_at_descriptor(int fd) { return look_at(fd, "", AT_EMPTY_PATH); }

// The template with its last six X made random, as mkdtemp does.
Result<std::string> drawn_name(std::string_view name_template) {
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name(name_template);
    unsigned char random[unique_part.size()];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return Error::last_os();
    // Only the tail changes: in "tmp.XXXXXX", ten characters long, positions 4 to 9. A random byte
    // of 65 gives 65 % 62 = 3, the letter D. The template must have at least six characters or the
    // subtraction wraps; make_temp checks that first.
    for (std::size_t at = 0; at < unique_part.size(); ++at)
        name[name.size() - unique_part.size() + at] = letters[random[at] % letters.size()];
    return name;
}

// O_PATH is enough for the *at calls and needs no read permission on the parent. Links in the
// parent's own path are followed.
Result<Fd> open_parent(const fs::path& parent) {
    Fd fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::last_os();
    return fd;
}

// On failure the returned Fd is empty and errno tells why, so callers must read errno before
// making another system call.
Fd open_directory(int parent_fd, const std::string& name) {
    return Fd(retry_eintr([&] {
        return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
}

// What stands at parent_fd/name, in words, for an error that says why it was left: "nothing",
// "a mount (not entered)", "a symbolic link to /x (not followed)", ...
std::string what_stands_at(int parent_fd, const std::string& name) {
    const Result<struct statx> seen = look_at(parent_fd, name.c_str(), 0);
    if (!seen.ok()) {
        if (seen.error().code() == ENOENT) return "nothing";
        return "what cannot be looked at (" + seen.error().message() + ")";
    }
    const struct statx& info = seen.value();
    // The order of the tests matters: a mounted directory also has a directory's mode, so the
    // mount test has to come before S_ISDIR.
    if (S_ISLNK(info.stx_mode)) {
        char target[PATH_MAX];
        // readlinkat adds no terminating null, so the text is built from the returned size.
        const ssize_t size = ::readlinkat(parent_fd, name.c_str(), target, sizeof target);
        if (size < 0) return "a symbolic link (not followed)";
        return "a symbolic link to " +
               shown_name(std::string(target, static_cast<std::size_t>(size))) + " (not followed)";
    }
    // The mask says whether the kernel reports this attribute at all; where it does not, a mount
    // is described by its file type below.
    if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return "a mount (not entered)";
    return S_ISDIR(info.stx_mode) ? "another directory (not entered)" : "another file (left)";
}

}  // namespace

PinnedDirectory::PinnedDirectory(Fd parent, Fd dir, fs::path path, std::string name,
                                 DirectoryIdentity identity)
    : parent_(std::move(parent)),
      dir_(std::move(dir)),
      path_(std::move(path)),
      name_(std::move(name)),
      identity_(identity) {}

// A plain move may leave a path or string in an unspecified state; exchange leaves the source's
// empty for certain. The identity is only copied.
PinnedDirectory::PinnedDirectory(PinnedDirectory&& other) noexcept
    : parent_(std::move(other.parent_)),
      dir_(std::move(other.dir_)),
      path_(std::exchange(other.path_, {})),
      name_(std::exchange(other.name_, {})),
      identity_(other.identity_) {}

PinnedDirectory& PinnedDirectory::operator=(PinnedDirectory&& other) noexcept {
    if (this != &other) {
        parent_ = std::move(other.parent_);
        dir_ = std::move(other.dir_);
        path_ = std::exchange(other.path_, {});
        name_ = std::exchange(other.name_, {});
        identity_ = other.identity_;
    }
    return *this;
}

Result<PinnedDirectory> PinnedDirectory::make_temp(const fs::path& parent,
                                                   std::string_view name_template) {
    // A slash would let mkdirat create the directory somewhere below the parent, and the name kept
    // for remove must be a single component.
    if (name_template.size() < unique_part.size() || !name_template.ends_with(unique_part) ||
        name_template.find('/') != std::string_view::npos)
        return Error::os(EINVAL);
    Result<Fd> parent_fd = open_parent(parent);
    if (!parent_fd.ok()) return parent_fd.error();
    for (int attempt = 0; attempt < name_tries; ++attempt) {
        Result<std::string> name = drawn_name(name_template);
        if (!name.ok()) return name.error();
        if (::mkdirat(parent_fd.value().get(), name.value().c_str(), 0700) != 0) {
            // Only a taken name is worth another draw; other errors, such as a full disk or no
            // permission, would come back each time.
            if (errno == EEXIST) continue;
            return Error::last_os();
        }
        // Nothing but this process knows the name yet; still, what is opened is checked to be
        // a directory and not a link, and from here on only the descriptor counts.
        Fd dir = open_directory(parent_fd.value().get(), name.value());
        Result<struct statx> seen =
            dir ? look_at_descriptor(dir.get()) : Result<struct statx>(Error::last_os());
        // The error is already stored in seen, so the unlinkat here cannot replace its errno.
        if (!seen.ok()) {
            (void)::unlinkat(parent_fd.value().get(), name.value().c_str(), AT_REMOVEDIR);
            return seen.error();
        }
        // Built before the return statement, which moves the name away.
        fs::path path = parent / name.value();
        return PinnedDirectory(std::move(parent_fd).value(), std::move(dir), std::move(path),
                               std::move(name).value(), identity_in(seen.value()));
    }
    return Error::os(EEXIST);
}

Result<PinnedDirectory> PinnedDirectory::open_existing(const fs::path& parent,
                                                       std::string_view name,
                                                       const DirectoryIdentity& expected) {
    const std::string own_name(name);
    // "." and ".." would lead to the parent itself or to the directory above it, and a slash would
    // lead out of the parent's own entries.
    if (own_name.empty() || own_name == "." || own_name == ".." ||
        own_name.find('/') != std::string::npos)
        return Error::os(EINVAL);
    Result<Fd> parent_fd = open_parent(parent);
    if (!parent_fd.ok()) return parent_fd.error();
    const fs::path path = parent / own_name;
    Fd dir = open_directory(parent_fd.value().get(), own_name);
    if (!dir) {
        if (errno == ENOENT) return Error::last_os();
        // ELOOP and ENOTDIR mean that something stands there, but a link or a file. They go on
        // with seen empty, so that the error below can name it.
        if (errno != ELOOP && errno != ENOTDIR) return Error::last_os();
    }
    std::optional<struct statx> seen;
    if (dir) {
        Result<struct statx> looked = look_at_descriptor(dir.get());
        if (!looked.ok()) return looked.error();
        seen = looked.value();
    }
    if (!seen || !(identity_in(*seen) == expected))
        return Error::own(ErrorKind::resource_busy,
                          path.string() + " is not the directory recorded: " +
                              what_stands_at(parent_fd.value().get(), own_name) + " stands there");
    // The identity stored is the one just read, with the real mount, and not expected, whose mount
    // may be 0.
    return PinnedDirectory(std::move(parent_fd).value(), std::move(dir), path, own_name,
                           identity_in(*seen));
}

// Meant for messages, so a failed readlink becomes text in parentheses instead of an error. An
// empty handle gives an empty string.
std::string PinnedDirectory::current_place() const {
    if (!valid()) return {};
    const std::string itself = "/proc/self/fd/" + std::to_string(dir_.get());
    char place[PATH_MAX];
    const ssize_t size = ::readlink(itself.c_str(), place, sizeof place);
    if (size < 0) return "(unknown: " + Error::last_os().message() + ")";
    return std::string(place, static_cast<std::size_t>(size));
}

Status PinnedDirectory::remove() {
    // Success leaves the handle empty, so calling remove again does nothing.
    if (!valid()) return ok_status();
    const Result<struct statx> pinned = look_at_descriptor(dir_.get());
    if (!pinned.ok()) return pinned.error();
    const bool gone = pinned.value().stx_nlink == 0;  // removed by another process
    // Emptied first, wherever it is now: what is inside is this run's, even in a directory
    // that was moved away or has a mount over its path.
    Status emptied = gone ? ok_status() : empty_directory(dir_.get(), identity_);
    // Looked up only after the emptying, which can take long, so that the comparison is as close
    // as possible to the unlinkat it guards.
    const Result<struct statx> at_path = look_at(parent_.get(), name_.c_str(), 0);
    if (!gone && at_path.ok() && identity_in(at_path.value()) == identity_) {
        // The name is kept while something remains inside, and the handle stays valid.
        if (!emptied.ok()) return emptied;
        // An empty directory only, and the name is not followed: a swap in the last moment
        // could cost an empty directory, never a file.
        if (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
            *this = PinnedDirectory();
            return ok_status();
        }
        return Error::last_os();
    }
    if (gone && !at_path.ok() && at_path.error().code() == ENOENT) {
        *this = PinnedDirectory();  // nothing stands in its place
        return ok_status();
    }
    // Three cases remain: deleted while something new took the name, still at its path but
    // covered, or moved elsewhere.
    const std::string path = path_.string();
    const std::string at = what_stands_at(parent_.get(), name_);
    const std::string place = current_place();
    std::string message;
    if (gone)
        message = "it was removed by another process, and at " + path + " stands " + at;
    else if (place == path)
        message = "at " + path + " stands " + at + " over it; it is left under it";
    else
        message = "it was moved to " + shown_name(place) + " and is left there; at " + path +
                  " stands " + at;
    // A failure to empty decides the kind of the error, and its text follows the account of where
    // the directory is.
    if (!emptied.ok())
        return Error::own(emptied.error().kind(),
                          message + "; inside it " + emptied.error().message());
    return Error::own(ErrorKind::resource_busy, message + (gone ? "" : "; it was emptied"));
}

}  // namespace torvik
