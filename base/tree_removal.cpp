#include "base/tree_removal.hpp"

#include "base/fd.hpp"
#include "base/quoted.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik {

namespace {

// A removal walks the tree again from its root when the first walk left something: a process
// racing it may have moved a directory away under it. Each walk does bounded work, and so does
// each name: it is looked at again only when it changed kind or identity while being looked at.
constexpr int max_passes = 3;
constexpr int max_looks_per_name = 3;
constexpr std::size_t paths_named_in_error = 5;

using Identity = DirectoryIdentity;

struct Seen {
    mode_t mode = 0;
    Identity id;
};

// What dir_fd/name is, a symbolic link not followed; with AT_EMPTY_PATH and "" what dir_fd is.
Result<Seen> look_at(int dir_fd, const char* name, int flags = 0) {
    struct statx info {};
    if (::statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &info) != 0)
        return Error::last_os();
    Seen seen;
    seen.mode = info.stx_mode;
    seen.id = identity_in(info);
    return seen;
}

Result<Seen> look_at_descriptor(int fd) { return look_at(fd, "", AT_EMPTY_PATH); }

bool owner_may_do_all(mode_t mode) { return (mode & S_IRWXU) == S_IRWXU; }
mode_t with_owner_rights(mode_t mode) { return (mode & 07777) | S_IRWXU; }

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// An open directory: its names are read through the same descriptor that the removal works in.
class Directory {
public:
    static Result<Directory> adopt(Fd fd) {
        DIR* dir = ::fdopendir(fd.get());
        if (dir == nullptr) return Error::last_os();
        (void)fd.release();
        return Directory(dir);
    }

    int fd() const { return ::dirfd(dir_.get()); }
    bool valid() const { return dir_ != nullptr; }
    void close() { dir_.reset(); }

    // All names but . and .., read before anything in the directory changes.
    Result<std::vector<std::pair<std::string, unsigned char>>> names() const {
        std::vector<std::pair<std::string, unsigned char>> found;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_.get());
            if (entry == nullptr) break;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") found.emplace_back(name, entry->d_type);
        }
        if (errno != 0) return Error::last_os();
        return found;
    }

private:
    explicit Directory(DIR* dir) : dir_(dir) {}
    std::unique_ptr<DIR, CloseDir> dir_;
};

// Gives a directory at mode 0 (or without read) its owner's rights back, so that it can be
// opened for reading. The change goes through a descriptor of the directory itself, after its
// identity was checked: /proc/self/fd/N names the open file, not whatever the name is by now.
void grant_owner_rights(int dir_fd, const char* name, const Seen& seen) {
    const Fd path(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!path) return;
    const Result<Seen> opened = look_at_descriptor(path.get());
    if (!opened.ok() || !(opened.value().id == seen.id)) return;
    const std::string itself = "/proc/self/fd/" + std::to_string(path.get());
    (void)::chmod(itself.c_str(), with_owner_rights(opened.value().mode));
}

// dir_fd/name opened for reading, a link not followed; when its owner may not read it, it is
// given its owner's rights and opened again. An invalid Fd leaves errno as the last open set it.
Fd open_for_reading(int dir_fd, const char* name, const Seen& seen) {
    const auto open_it = [&] {
        return Fd(retry_eintr([&] {
            return ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        }));
    };
    Fd fd = open_it();
    if (!fd && errno == EACCES) {
        grant_owner_rights(dir_fd, name, seen);
        fd = open_it();
    }
    return fd;
}

// An open that failed because the name is no longer a directory: a link, something else, or
// nothing.
bool no_longer_a_directory(int code) { return code == ELOOP || code == ENOTDIR || code == ENOENT; }

// Opens dir_fd/name for reading as the directory that `seen` describes, with its owner's
// rights. An empty optional: the name is no longer that directory (it changed meanwhile).
Result<std::optional<Directory>> open_as_seen(int dir_fd, const char* name, const Seen& seen) {
    Fd fd = open_for_reading(dir_fd, name, seen);
    if (!fd) {
        if (no_longer_a_directory(errno)) return std::optional<Directory>();
        return Error::last_os();
    }
    const Result<Seen> opened = look_at_descriptor(fd.get());
    if (!opened.ok()) return opened.error();
    if (!(opened.value().id == seen.id)) return std::optional<Directory>();
    if (!owner_may_do_all(opened.value().mode))
        (void)::fchmod(fd.get(), with_owner_rights(opened.value().mode));
    Result<Directory> dir = Directory::adopt(std::move(fd));
    if (!dir.ok()) return dir.error();
    return std::optional<Directory>(std::move(dir).value());
}

struct Left {
    std::string path;  // relative to the root; "." for the root itself
    ErrorKind kind;
    std::string why;
};

std::string joined(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "/" + name;
}

// One walk over a tree, holding the directory it is in and, while it steps, one more.
class Walk {
public:
    // The root is base_fd/root_path ("." for base_fd itself).
    Walk(int base_fd, std::string root_path, Identity root)
        : base_fd_(base_fd), root_path_(std::move(root_path)), root_(root) {}

    // Removes what it can below root; false when it lost its way back up (a directory moved
    // while the walk was inside it, more often than it may find its way again), and so
    // stopped early.
    bool below(Directory root);

    std::vector<Left> left;

private:
    struct Frame {
        Identity id;
        std::string name;   // in its parent
        std::string where;  // relative to the root
        std::vector<std::pair<std::string, unsigned char>> names;
        bool kept = false;  // something below it was left
    };

    struct Descent {
        Directory dir;
        Identity id;
    };

    // Takes the next name of the directory on top of the stack: removes it, or goes into it
    // (pushing it) when it is a directory. current may be closed afterwards (see remove_entry).
    void step(std::vector<Frame>& stack, Directory& current);
    // Pops the directory on top of the stack, done with, goes up to its parent and removes it
    // there; false when the way up was lost.
    bool back_up(std::vector<Frame>& stack, Directory& current);
    // Removes current/name, unless it is a directory to go into. With no descriptor to spare
    // for it, current is closed first, and the caller finds it again.
    std::optional<Descent> remove_entry(Directory& current, const std::string& name,
                                        unsigned char type, const std::string& where, bool& kept);
    // current/name, a directory as `seen` describes it, opened to go into; empty when it
    // changed meanwhile, an error when it is not to be entered or would not open.
    Result<std::optional<Descent>> enter(Directory& current, const char* name, const Seen& seen,
                                         const std::string& where);
    // Unlinks dir_fd/name; false when it is a directory. True when it is done with: removed,
    // gone already, or left and named.
    bool unlink_unless_directory(int dir_fd, const char* name, const std::string& where,
                                 bool& kept);
    // The parent of current, which the walk backs up to; empty when the way up was lost.
    std::optional<Directory> parent_of(Directory& current, const Frame& parent);
    // The directory at where, opened by its path from the root with one descriptor; empty when
    // what is there now is not the directory that id names. Whatever the path went through, the
    // identity says that it is the directory the walk was in.
    std::optional<Directory> find_again(const std::string& where, const Identity& id) const;

    void leave(const std::string& where, const Error& error) {
        left.push_back({where.empty() ? "." : where, error.kind(), error.message()});
    }
    // Leaves where, and marks the directory that holds it as kept.
    void keep(const std::string& where, const Error& error, bool& kept) {
        leave(where, error);
        kept = true;
    }

    int base_fd_;
    std::string root_path_;
    Identity root_;
    int detours_ = 0;
};

// A directory moved while the walk is inside it can send it the long way back, by its path
// from the root, this often in one walk; after that the walk stops, and the next pass starts
// afresh. A lack of descriptors sends it that way as often as it must.
constexpr int max_detours_per_walk = 64;

Seen seen_as(const Identity& id) {
    Seen seen;
    seen.id = id;
    return seen;
}

Error moved_away() { return Error::own(ErrorKind::resource_busy, "moved while being removed"); }

std::optional<Directory> Walk::find_again(const std::string& where, const Identity& id) const {
    const std::string path = where.empty() ? root_path_ : root_path_ + "/" + where;
    Result<std::optional<Directory>> dir = open_as_seen(base_fd_, path.c_str(), seen_as(id));
    if (!dir.ok()) return std::nullopt;
    return std::move(dir).value();
}

bool out_of_descriptors(const Error& error) {
    return error.code() == EMFILE || error.code() == ENFILE;
}

bool known_not_directory(unsigned char type) { return type != DT_DIR && type != DT_UNKNOWN; }

bool Walk::unlink_unless_directory(int dir_fd, const char* name, const std::string& where,
                                   bool& kept) {
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR) return false;
    keep(where, Error::last_os(), kept);
    return true;
}

Result<std::optional<Walk::Descent>> Walk::enter(Directory& current, const char* name,
                                                 const Seen& seen, const std::string& where) {
    if (!seen.id.same_file_system(root_))
        return Error::own(ErrorKind::crosses_devices,
                          "another file system is mounted there: not entered");
    Result<std::optional<Directory>> opened = open_as_seen(current.fd(), name, seen);
    if (!opened.ok() && out_of_descriptors(opened.error())) {
        current.close();
        std::optional<Directory> found = find_again(where, seen.id);
        if (found) return std::optional<Descent>(Descent{std::move(*found), seen.id});
    }
    if (!opened.ok()) return opened.error();
    if (!opened.value()) return std::optional<Descent>();
    return std::optional<Descent>(Descent{std::move(*opened.value()), seen.id});
}

std::optional<Walk::Descent> Walk::remove_entry(Directory& current, const std::string& name,
                                                unsigned char type, const std::string& where,
                                                bool& kept) {
    const int dir_fd = current.fd();
    const char* const c_name = name.c_str();
    // Unlinking a name never follows it, whatever it has become; a directory says EISDIR.
    if (known_not_directory(type) && unlink_unless_directory(dir_fd, c_name, where, kept))
        return std::nullopt;
    for (int look = 0; look < max_looks_per_name; ++look) {
        const Result<Seen> seen = look_at(dir_fd, c_name);
        if (!seen.ok()) {
            if (seen.error().code() != ENOENT) keep(where, seen.error(), kept);
            return std::nullopt;
        }
        if (!S_ISDIR(seen.value().mode)) {
            if (unlink_unless_directory(dir_fd, c_name, where, kept)) return std::nullopt;
            continue;
        }
        Result<std::optional<Descent>> entered = enter(current, c_name, seen.value(), where);
        if (!entered.ok()) {
            keep(where, entered.error(), kept);
            return std::nullopt;
        }
        if (entered.value()) return std::move(entered).value();
    }
    keep(where, Error::own(ErrorKind::resource_busy, "kept changing while being removed"), kept);
    return std::nullopt;
}

void Walk::step(std::vector<Frame>& stack, Directory& current) {
    Frame& top = stack.back();
    auto [name, type] = std::move(top.names.back());
    top.names.pop_back();
    const std::string where = joined(top.where, name);
    std::optional<Descent> descent = remove_entry(current, name, type, where, top.kept);
    if (!descent) return;
    auto names = descent->dir.names();
    if (!names.ok()) {
        keep(where, names.error(), top.kept);
        return;
    }
    stack.push_back({descent->id, name, where, std::move(names).value()});
    current = std::move(descent->dir);
}

// Up through "..", which is the parent only if the walk's directory was not moved meanwhile:
// the identity tells, as it does going down. If it was, the parent is found again from the
// root, a detour.
std::optional<Directory> Walk::parent_of(Directory& current, const Frame& parent) {
    Result<std::optional<Directory>> up = open_as_seen(current.fd(), "..", seen_as(parent.id));
    if (up.ok() && up.value()) return std::move(*up.value());
    current.close();  // its descriptor is needed
    const bool for_descriptors = !up.ok() && out_of_descriptors(up.error());
    if (for_descriptors || ++detours_ <= max_detours_per_walk)
        return find_again(parent.where, parent.id);
    return std::nullopt;
}

bool Walk::back_up(std::vector<Frame>& stack, Directory& current) {
    const Frame done = std::move(stack.back());
    stack.pop_back();
    std::optional<Directory> parent = parent_of(current, stack.back());
    if (!parent) {
        leave(done.where, moved_away());
        return false;
    }
    current = std::move(*parent);
    if (::unlinkat(current.fd(), done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    // What was left below it was named already.
    if (!(errno == ENOTEMPTY && done.kept)) leave(done.where, Error::last_os());
    stack.back().kept = true;
    return true;
}

bool Walk::below(Directory root) {
    auto names = root.names();
    if (!names.ok()) {
        leave("", names.error());
        return true;
    }
    std::vector<Frame> stack;
    stack.push_back({root_, "", "", std::move(names).value()});
    Directory current = std::move(root);
    for (;;) {
        if (!current.valid()) {  // closed for want of descriptors
            std::optional<Directory> found = find_again(stack.back().where, stack.back().id);
            if (!found) {
                leave(stack.back().where, moved_away());
                return false;
            }
            current = std::move(*found);
        }
        if (!stack.back().names.empty())
            step(stack, current);
        else if (stack.size() == 1)
            return true;
        else if (!back_up(stack, current))
            return false;
    }
}

// The error that names what was left, the first few paths each with why.
Error left_error(const std::vector<Left>& left) {
    std::string message = "left ";
    for (std::size_t at = 0; at < left.size() && at < paths_named_in_error; ++at) {
        if (at > 0) message += "; ";
        message += shown_name(left[at].path) + " (" + left[at].why + ")";
    }
    if (left.size() > paths_named_in_error)
        message += "; and " + std::to_string(left.size() - paths_named_in_error) + " more";
    return Error::own(left.front().kind, message);
}

// The root, opened for reading with its owner's rights; an empty optional when there is no
// directory there (nothing, or something else: a link is not followed).
Result<std::optional<Directory>> open_root(const std::string& path) {
    const Result<Seen> seen = look_at(AT_FDCWD, path.c_str());
    if (!seen.ok()) return seen.error();
    if (!S_ISDIR(seen.value().mode)) return std::optional<Directory>();
    return open_as_seen(AT_FDCWD, path.c_str(), seen.value());
}

// A removal of a tree by its path, pass by pass: the root's identity as the first pass found
// it, and what the last pass left.
class RemovalByPath {
public:
    explicit RemovalByPath(std::string root) : root_(std::move(root)) {}

    // One pass: how the removal ended, or empty when another pass may remove what this one left.
    std::optional<Status> pass();
    // The removal given up: what was left, named.
    Status given_up() {
        if (left_.empty())
            left_ = {{".", ErrorKind::resource_busy, "replaced while being removed"}};
        return left_error(left_);
    }

private:
    // What stands at the path is not a directory (nothing, or something else: a link is not
    // followed).
    Status not_a_directory();
    // The root's own name, once the walk left nothing below it.
    std::optional<Status> remove_root();

    std::string root_;
    std::optional<Identity> identity_;
    std::vector<Left> left_;
};

std::optional<Status> RemovalByPath::pass() {
    Result<std::optional<Directory>> opened = open_root(root_);
    if (!opened.ok()) {
        if (opened.error().code() == ENOENT) return ok_status();
        return Status(opened.error());
    }
    if (!opened.value()) return not_a_directory();
    const Result<Seen> seen = look_at_descriptor(opened.value()->fd());
    if (!seen.ok()) return Status(seen.error());
    if (!identity_)
        identity_ = seen.value().id;
    else if (!(seen.value().id == *identity_))
        return given_up();
    Walk walk(AT_FDCWD, root_, *identity_);
    (void)walk.below(std::move(*opened.value()));
    left_ = std::move(walk.left);
    if (!left_.empty()) return std::nullopt;
    return remove_root();
}

Status RemovalByPath::not_a_directory() {
    if (identity_) return given_up();  // the root itself was replaced: leave what is there now
    if (::unlink(root_.c_str()) == 0 || errno == ENOENT) return ok_status();
    return Error::last_os();
}

std::optional<Status> RemovalByPath::remove_root() {
    // rmdir never follows a link, and removes an empty directory only.
    if (::rmdir(root_.c_str()) == 0 || errno == ENOENT) return ok_status();
    const Error not_removed = Error::last_os();
    left_ = {{".", not_removed.kind(), not_removed.message()}};
    if (not_removed.code() != ENOTEMPTY) return given_up();
    return std::nullopt;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string shown_name(const std::string& name) {
    const bool plain = std::all_of(name.begin(), name.end(),
                                   [](char byte) { return byte >= 0x20 && byte < 0x7f; });
    return plain ? name : quoted_form(name);
}

DirectoryIdentity identity_in(const struct statx& info) {
    DirectoryIdentity id;
    id.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    id.inode = info.stx_ino;
    id.mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
    return id;
}

Status empty_directory(int dir_fd, const DirectoryIdentity& root) {
    // A directory that its owner may not read or enter (a CLI may chmod its home to 0) cannot
    // be opened anew from its own descriptor: it gets its owner's rights back through it first.
    const Result<Seen> held = look_at_descriptor(dir_fd);
    if (!held.ok()) return held.error();
    if (!owner_may_do_all(held.value().mode))
        (void)::fchmod(dir_fd, with_owner_rights(held.value().mode));
    std::vector<Left> left;
    for (int pass = 0; pass < max_passes; ++pass) {
        // A descriptor of its own, read from the start: dir_fd itself stays as it is.
        Result<std::optional<Directory>> opened = open_as_seen(dir_fd, ".", seen_as(root));
        if (!opened.ok()) return opened.error();
        if (!opened.value())
            return Error::own(ErrorKind::resource_busy, "its descriptor no longer reads as it");
        Walk walk(dir_fd, ".", root);
        (void)walk.below(std::move(*opened.value()));
        left = std::move(walk.left);
        if (left.empty()) return ok_status();
    }
    return left_error(left);
}

Status remove_tree(const std::filesystem::path& path) {
    RemovalByPath removal(without_trailing_slashes(path.string()));
    for (int pass = 0; pass < max_passes; ++pass)
        if (std::optional<Status> over = removal.pass()) return std::move(*over);
    return removal.given_up();
}

}  // namespace torvik
