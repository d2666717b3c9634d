// LineReader: owns a stream and reads it line by line through an 8192-byte buffer. A line is
// the bytes up to and including the next "\n", or up to the end of the stream; a line longer
// than the buffer is gathered across reads. next_line blocks on the stream; an interrupted
// read is repeated. One thread.
#pragma once

#include "harness/fd.hpp"
#include "harness/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace torvik {

class LineReader {
public:
    static constexpr std::size_t buffer_size = 8192;

    explicit LineReader(Fd stream);

    // The next line, with its "\n" if it has one; nothing once the stream has ended; the OS
    // error of a failed read (bytes of the line gathered so far are dropped).
    Result<std::optional<std::string>> next_line();

private:
    Fd stream_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

}  // namespace torvik
