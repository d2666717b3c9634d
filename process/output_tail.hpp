// OutputTail: the last few KiB of what a call wrote to its standard error, so that a report can
// show how the call ended without holding all of a flood. Plain values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvik {

inline constexpr std::size_t output_tail_limit = 4096;

struct OutputTail {
    std::string bytes;       // at most output_tail_limit bytes, starting at a character
    bool truncated = false;  // earlier bytes were dropped
};

// Keeps the last bytes of a growing output.
class TailKeeper {
public:
    void append(std::string_view bytes);
    OutputTail take() &&;

private:
    std::string kept_;
    bool truncated_ = false;
};

// The tail of a whole output.
OutputTail tail_of(std::string_view bytes);

}  // namespace torvik
