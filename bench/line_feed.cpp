/*
 * Supplies a reader with a known number of bytes from a second thread, since a pipe holds too
 * little for one thread to write everything before reading. start hands the write end to the
 * thread, and join collects the Status it leaves behind.
 */
#include "bench/line_feed.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace torvik {

std::string line_block(std::size_t line_bytes, std::size_t lines) {
    std::string block;
    block.reserve(line_bytes * lines);
    for (std::size_t line = 0; line < lines; ++line) {
        // Four bytes and two lines give "abc\n" and "bcd\n". Comparing at + 1 avoids the
        // wraparound of line_bytes - 1 at zero.
        for (std::size_t at = 0; at + 1 < line_bytes; ++at)
            block.push_back(static_cast<char>('a' + (line + at) % 26));
        block.push_back('\n');
    }
    return block;
}

namespace {

// Closes `out` on return, which is the reader's end of stream.
Status write_feed(Fd out, std::string_view block, std::size_t total_bytes) {
    for (std::size_t left = total_bytes; left > 0;) {
        // Ten bytes from a block of four go out as 4, 4 and 2.
        const std::size_t chunk = std::min(left, block.size());
        Status written = write_all(out.get(), block.substr(0, chunk));
        if (!written) return written;
        left -= chunk;
    }
    return ok_status();
}

}  // namespace

Result<LineFeed> LineFeed::start(const std::string& block, std::size_t total_bytes) {
    // With an empty block each chunk would be 0 and write_feed would loop forever.
    if (block.empty() && total_bytes > 0)
        return Error::own(ErrorKind::invalid_input, "an empty block cannot feed any bytes");
    Result<Pipe> pipe = make_pipe();
    if (!pipe) return pipe.error();
    // On the heap, so the writer's pointer stays good when the LineFeed is moved.
    auto outcome = std::make_unique<Status>(ok_status());
    std::thread writer;
    try {
        writer = std::thread([&block, total_bytes, out = std::move(pipe.value().write),
                              result = outcome.get()]() mutable {
            *result = write_feed(std::move(out), block, total_bytes);
        });
    } catch (const std::system_error& error) {
        return Error::os(error.code().value());
    }
    return LineFeed(std::move(pipe.value().read), std::move(outcome), std::move(writer));
}

LineFeed::~LineFeed() { (void)join(); }

Status LineFeed::join() {
    // A read end nobody took would never be read: closing it ends the writer with EPIPE.
    read_end_.reset();
    // The check allows repeated calls, including the destructor's after an explicit join; outcome_
    // is null in a moved-from object.
    if (writer_.joinable()) writer_.join();
    return outcome_ ? *outcome_ : ok_status();
}

}  // namespace torvik
