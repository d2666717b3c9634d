// remove_tree: removes a directory with everything below it, as the CLI may have left it, and
// nothing outside it. It works through directory descriptors only, so a name that a racing
// process swaps for a symbolic link is removed as the link, never followed; it never enters a
// directory on another device or mount (a mount point is left, and named); a directory that its
// owner may not read, enter or write (a CLI may leave one at mode 0) gets its owner's rights
// back first, through its own descriptor. At most removal_descriptors are open at a time (with
// only one free it goes on, opening each directory by its path and checking that it is the one
// it was), and the work is bounded: a tree that keeps changing is left, not chased. Blocks on
// the file system. Any thread; removals of the same tree must not run at once.
#pragma once

#include "base/result.hpp"

#include <filesystem>

namespace torvik {

// The descriptors a removal holds at most at once: the directory it is in and the next one.
inline constexpr int removal_descriptors = 2;

// Removes path and everything below it; a path that does not exist is removed already. On a
// failure the removal goes on with the rest; the error then names what was left (a few paths,
// relative to path, each with why) and how many more.
Status remove_tree(const std::filesystem::path& path);

}  // namespace torvik
