// remove_tree: removes a directory with everything below it, as the CLI may have left it:
// symbolic links are removed, never followed; a directory that its owner may not read, enter
// or write (a CLI may leave one at mode 0) gets its owner's rights back first; and at most one
// descriptor is open at a time (a directory's names are read, then it is closed before the
// descent), so that a removal works with descriptors all but exhausted. Blocks on the file
// system. Any thread; removals of the same tree must not run at once.
#pragma once

#include "base/result.hpp"

#include <filesystem>

namespace torvik {

// Removes path and everything below it; a path that does not exist is removed already. On an
// error the removal goes on with the rest and gives the first error.
Status remove_tree(const std::filesystem::path& path);

}  // namespace torvik
