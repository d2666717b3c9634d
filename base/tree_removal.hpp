// Tree removal: empty_directory removes everything below a directory held by its descriptor (as
// a pinned home is removed), remove_tree a directory by its path with everything below it; both
// as the CLI may have left it, and nothing outside it. It works through directory descriptors only,
// so a name that a racing process swaps for a symbolic link is removed as the link, never followed;
// it never enters a directory on another device or mount (a mount point is left, and named); a
// directory that its owner may not read, enter or write (a CLI may leave one at mode 0) gets its
// owner's rights back first, through its own descriptor. At most removal_descriptors are open at a
// time (with only one free it goes on, opening each directory by its path and checking that it is
// the one it was), and the work is bounded: a tree that keeps changing is left, not chased. Blocks
// on the file system. Any thread; removals of the same tree must not run at once.
#pragma once

#include "base/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvik {

// Where a directory lies: its device and inode, and the mount it was reached through (0 when
// the kernel does not tell; then the device alone decides).
struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t mount = 0;

    bool same_file_system(const DirectoryIdentity& other) const {
        return device == other.device && (mount == 0 || other.mount == 0 || mount == other.mount);
    }
    bool operator==(const DirectoryIdentity& other) const {
        return inode == other.inode && same_file_system(other);
    }
};

// The identity in what statx gave (asked for STATX_INO | STATX_MNT_ID).
DirectoryIdentity identity_in(const struct statx& info);

// A name from the tree as an error shows it: as it is when it is plain printable text, else in
// the quoted form, so that no name a CLI chose can act on a terminal.
std::string shown_name(const std::string& name);

// The descriptors a removal holds at most at once: the directory it is in and the next one.
inline constexpr int removal_descriptors = 2;

// Removes everything below the directory open at dir_fd, whose identity is `root`, and
// nothing outside it: the walk starts from the descriptor, whatever its path is by now, and
// never leaves root's file system. The directory itself stays. The error names what was left,
// as remove_tree's does (paths relative to the directory).
Status empty_directory(int dir_fd, const DirectoryIdentity& root);

// Removes path and everything below it; a path that does not exist is removed already. On a
// failure the removal goes on with the rest; the error then names what was left (a few paths,
// relative to path, each with why) and how many more.
Status remove_tree(const std::filesystem::path& path);

}  // namespace torvik
