// WarningTally: the runs of an exploration that had warnings, counted by kind. A warning's kind
// is its text with each number as "N" ("the server exited N after the stop; expected exit
// N"), and the unique part of a home's name as "X" (tmp.X), so that runs that warn alike count
// together; the summary shows each kind by the first text met. Plain value; the exploration's
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

std::string warning_kind(std::string_view warning);

struct WarningKindCount {
    std::uint64_t runs = 0;
    std::string example;  // the first warning of this kind
};

struct WarningTally {
    std::uint64_t runs_with_warnings = 0;
    std::map<std::string, WarningKindCount> by_kind;

    // One run's warnings; a kind counts once per run.
    void add(const std::vector<std::string>& warnings);
    // "runs with warnings: 2\n  2 runs: the server exited 3 after the stop; ...\n", or
    // nothing when no run had one.
    std::string text() const;
};

}  // namespace torvik
