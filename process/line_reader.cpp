#include "process/line_reader.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>

namespace torvik {

LineReader::LineReader(Fd stream)
    : stream_(std::move(stream)), buffer_(std::make_unique<char[]>(buffer_size)) {}

Result<std::optional<std::string>> LineReader::next_line() {
    std::string line;
    for (;;) {
        if (begin_ == end_) {
            const ssize_t got =
                retry_eintr([&] { return ::read(stream_.get(), buffer_.get(), buffer_size); });
            if (got < 0) return Error::last_os();
            if (got == 0) {
                if (line.empty()) return std::optional<std::string>();
                return std::optional<std::string>(std::move(line));
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const char* start = buffer_.get() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t taken = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
        line.append(start, taken);
        begin_ += taken;
        if (newline) return std::optional<std::string>(std::move(line));
    }
}

}  // namespace torvik
