// PinnedDirectory: a directory this process made (or finds again by its recorded identity),
// held by a descriptor from the moment it exists, with its device, inode and mount, and a
// descriptor of the parent it was made in. remove() works through those descriptors only: it
// empties the directory it holds, wherever that is by now, and removes the name in the parent
// only while that name still leads to the very same directory. Whatever else comes to stand
// at the path (a mount over it, a directory renamed into its place, a symbolic link) is never
// entered or removed, and is named. Move-only; releasing the handle closes its descriptors and
// removes nothing. Blocks on the file system. Any thread; one handle is not shared.
#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"
#include "base/tree_removal.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace torvik {

class PinnedDirectory {
public:
    PinnedDirectory() = default;  // holds nothing
    PinnedDirectory(PinnedDirectory&& other) noexcept;
    PinnedDirectory& operator=(PinnedDirectory&& other) noexcept;
    PinnedDirectory(const PinnedDirectory&) = delete;
    PinnedDirectory& operator=(const PinnedDirectory&) = delete;
    ~PinnedDirectory() = default;

    // As mkdtemp of parent/name_template (which ends in XXXXXX; mode 0700), but made in the
    // parent's descriptor and opened at once, so that what is pinned is what was made. The
    // error is the OS error of the call that failed (EINVAL: a bad template); the caller names
    // the path.
    static Result<PinnedDirectory> make_temp(const std::filesystem::path& parent,
                                             std::string_view name_template);
    // parent/name, made earlier and recorded as `expected` (a mount of 0: any). What stands
    // there now is opened without following a link, and pinned only when it is that
    // directory; else an error of kind not_found (nothing there) or resource_busy (something
    // else), which names what it found.
    static Result<PinnedDirectory> open_existing(const std::filesystem::path& parent,
                                                 std::string_view name,
                                                 const DirectoryIdentity& expected);

    bool valid() const { return dir_.valid(); }
    explicit operator bool() const { return valid(); }
    // The path it was made at (absolute when the parent was), and the identity pinned then.
    const std::filesystem::path& path() const { return path_; }
    const DirectoryIdentity& identity() const { return identity_; }
    // The descriptor of the directory itself; it stays this handle's.
    int fd() const { return dir_.get(); }

    // Where the pinned directory is now, as the kernel names it (/proc/self/fd/N): its path
    // when it was not moved; "... (deleted)" when it was removed.
    std::string current_place() const;

    // Removes everything in the pinned directory, then its name in the parent when that is
    // still the pinned directory. Nothing there (it was removed by another) is removed
    // already. On success the handle holds nothing. On a failure it still holds the directory,
    // and the error says what was left and why: what stayed inside (a few paths relative to
    // it), or that the directory was moved (and where it is now) or mounted over, with what
    // stands at its path now.
    Status remove();

private:
    PinnedDirectory(Fd parent, Fd dir, std::filesystem::path path, std::string name,
                    DirectoryIdentity identity);

    Fd parent_;
    Fd dir_;
    std::filesystem::path path_;
    std::string name_;  // in the parent
    DirectoryIdentity identity_;
};

}  // namespace torvik
