#include "process/line_reader.hpp"

#include "process/stop_signal.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>

namespace torvik {

LineReader::LineReader(Fd stream)
    : stream_(std::move(stream)), buffer_(std::make_unique<char[]>(buffer_size)) {}

LineReader::LineReader(Fd stream, Fd stop) : LineReader(std::move(stream)) {
    stop_ = std::move(stop);
}

Result<std::string_view> LineReader::next_lines() {
    gathered_.clear();
    for (;;) {
        if (begin_ == end_) {
            if (!await_stream_or_stop(stream_.get(), stop_, stopped_))
                return std::string_view(gathered_);
            const ssize_t got =
                retry_eintr([&] { return ::read(stream_.get(), buffer_.get(), buffer_size); });
            if (got < 0) {
                gathered_.clear();
                return Error::last_os();
            }
            if (got == 0) return std::string_view(gathered_);
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const char* start = buffer_.get() + begin_;
        const std::size_t unread = end_ - begin_;
        if (gathered_.empty()) {
            // Every whole line in the buffer at once, straight from it.
            if (const auto* last = static_cast<const char*>(::memrchr(start, '\n', unread))) {
                const std::size_t taken = static_cast<std::size_t>(last - start) + 1;
                begin_ += taken;
                return std::string_view(start, taken);
            }
            gathered_.assign(start, unread);
            begin_ = end_;
            continue;
        }
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', unread));
        const std::size_t taken = newline ? static_cast<std::size_t>(newline - start) + 1 : unread;
        gathered_.append(start, taken);
        begin_ += taken;
        if (newline) return std::string_view(gathered_);
    }
}

}  // namespace torvik
