// Leftovers: what a torvik that was killed left in a temporary directory, and how a later run
// finds it. Each process that makes a directory records it (name, device, inode) in a ledger of
// its own beside it, a file torvik-run.XXXXXX that it holds locked (flock) while it lives and
// removes as it ends. A ledger whose lock can be taken has a dead owner: sweep removes each
// directory it records, but only while that name still holds the recorded directory, and then
// the ledger. A live owner's ledger is never taken, so its directories are never touched.
// record and forget block on the file system briefly; any thread (they take a lock of their own).
#pragma once

#include "base/tree_removal.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace torvik::leftovers {

// From now on this process keeps ledgers (torvik does; a unit test that makes homes does not),
// and the ledger of `dir` is made now, so that recording a directory made there later is one
// write. Main thread, at start-up.
void keep_ledgers(const std::filesystem::path& dir);

// Records a directory this process has just made (before anything is put into it), with the
// identity pinned then, in the ledger of the directory that holds it; made on the first record
// there. A directory that cannot be recorded (no descriptor left, a full disk) is left out: the
// run goes on.
void record(const std::filesystem::path& directory, const DirectoryIdentity& identity);
// The directory was removed: the ledger forgets it.
void forget(const std::filesystem::path& directory);
// Removes this process's ledgers, as it ends with its directories removed (or named). From
// then on nothing is recorded. Idempotent.
void close_all();

struct Swept {
    std::vector<std::string> removed;  // paths
    // Recorded directories left where they are: another directory stands at the name now, or
    // the removal failed; each path with why.
    std::vector<std::string> left;
    bool empty() const { return removed.empty() && left.empty(); }
};

// The ledgers in `dir` whose owners are dead: their directories removed (PinnedDirectory::
// open_existing with the recorded identity, then remove), the ledgers too.
Swept sweep(const std::filesystem::path& dir);

// "/tmp/tmp.a1, /tmp/torvik-explore.b2; left /tmp/tmp.c3 (...)", or empty.
std::string describe(const Swept& swept);

// $TMPDIR when it is set and not empty, else /tmp: where the homes are made.
std::filesystem::path temp_dir();

}  // namespace torvik::leftovers
