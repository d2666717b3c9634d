// LineReader: owns a stream and reads it in runs of whole lines through an 8192-byte buffer. A
// line is the bytes up to and including the next "\n", or up to the end of the stream; a line
// longer than the buffer is gathered across reads. next_lines blocks on the stream (and on the
// stop descriptor, if one is given); an interrupted read is repeated. One thread.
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
    // A reader that also ends, as at the end of the stream, once a byte can be read from stop;
    // stopped() then says so. A stop descriptor whose other end closes with nothing written is
    // no stop: the reader goes on.
    LineReader(Fd stream, Fd stop);

    // The next whole lines, each with its "\n" (the stream's last line may lack it): all those
    // that one read brought in, or one line gathered across reads. Empty once the stream has
    // ended; the OS error of a failed read (bytes of a line gathered so far are dropped). The
    // view is good until the next call.
    Result<std::string_view> next_lines();
    // next_lines ended because of the stop, not the stream's end.
    bool stopped() const { return stopped_; }

private:
    Fd stream_;
    Fd stop_;
    bool stopped_ = false;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::string gathered_;  // a line that did not fit the buffer
};

}  // namespace torvik
