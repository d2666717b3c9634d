// LineReader: owns a stream and reads it in runs of whole lines through an 8192-byte buffer. A
// line is the bytes up to and including the next "\n", or up to the end of the stream; a line
// longer than the buffer is gathered across reads. next_lines blocks on the stream; an
// interrupted read is repeated. One thread.
#pragma once

#include "base/fd.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace torvik {

class LineReader {
public:
    static constexpr std::size_t buffer_size = 8192;

    explicit LineReader(Fd stream);

    // The next whole lines, each with its "\n" (the stream's last line may lack it): all those
    // that one read brought in, or one line gathered across reads. Empty once the stream has
    // ended; the OS error of a failed read (bytes of a line gathered so far are dropped). The
    // view is good until the next call.
    Result<std::string_view> next_lines();

private:
    Fd stream_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::string gathered_;  // a line that did not fit the buffer
};

}  // namespace torvik
