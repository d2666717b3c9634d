#include "process/stream_collector.hpp"

#include "base/utf8.hpp"
#include "process/line_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace torvik {

namespace {

// Appends one line, without the "\r" just before its "\n", and then a "\n".
void append_line(std::string_view line, std::string& text) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.append(line);
    text.push_back('\n');
}

// Appends whole lines, each without the "\r" just before its "\n", and a "\n" after a last
// line that has none.
void append_lines(std::string_view lines, ChunkedText& text) {
    for (std::size_t cr; (cr = lines.find("\r\n")) != std::string_view::npos;) {
        text.append(lines.substr(0, cr));
        lines.remove_prefix(cr + 1);
    }
    text.append(lines);
    if (text.back() != '\n') text.push_back('\n');
}

// The lines with each one that is not UTF-8 decoded; gives how many were not.
std::size_t append_decoded(std::string_view lines, std::string& text) {
    std::size_t invalid = 0;
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line =
            lines.substr(0, end == std::string_view::npos ? end : end + 1);
        lines.remove_prefix(line.size());
        if (is_valid_utf8(line)) {
            append_line(line, text);
        } else {
            ++invalid;
            append_line(decode_utf8_lossy(line), text);
        }
    }
    return invalid;
}

// The reader's work, on the calling thread: reads lines from stream until it ends or a read
// fails, and appends each line without its "\n" (and one "\r" before it), then "\n"; a line
// that is not valid UTF-8 goes in decoded, each ill-formed sequence as U+FFFD, and is counted.
// The lines that one read brought in go in within one hold of the lock.
void collect_lines(Fd stream, Fd stop, SharedText& text) {
    LineReader reader(std::move(stream), std::move(stop));
    for (;;) {
        // Read outside the lock; a failed read ends the collection with its reason kept.
        Result<std::string_view> next = reader.next_lines();
        if (!next.ok()) {
            const std::lock_guard lock(text.mutex);
            text.collected.failure = next.error();
            return;
        }
        if (next.value().empty()) return;
        const std::string_view lines = next.value();
        const auto arrived = std::chrono::steady_clock::now();
        const bool valid = is_valid_utf8(lines);
        const std::lock_guard lock(text.mutex);
        CollectedText& shared = text.collected;
        // A failed allocation appends nothing: room first, then the lines.
        // (vector's reserve is exact: grow it by doubling, or every read would copy it all)
        if (shared.arrivals.size() == shared.arrivals.capacity())
            shared.arrivals.reserve(std::max<std::size_t>(64, 2 * shared.arrivals.capacity()));
        if (valid) {
            shared.text.reserve_more(lines.size() + 1);
            append_lines(lines, shared.text);
        } else {
            std::string decoded;
            shared.invalid_lines += append_decoded(lines, decoded);
            shared.text.append(decoded);
        }
        shared.arrivals.push_back({shared.text.size(), arrived});
    }
}

}  // namespace

Result<StreamCollector> StreamCollector::start(Fd stream, std::size_t chunk_bytes) {
    auto text = std::make_shared<SharedText>();
    text->collected.text = ChunkedText(chunk_bytes);
    Result<Pipe> stop = make_pipe();
    if (!stop.ok()) return stop.error();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> ended_future = ended->get_future();
    Result<ReaderThread> reader =
        ReaderThread::start([text, owned = std::move(stream),
                             stop_read = std::move(stop.value().read), ended]() mutable {
            // Told last of all, however the body ends.
            struct Ended {
                std::promise<void>& promise;
                ~Ended() { promise.set_value(); }
            } tell{*ended};
            {
                // The stream closes first, then the thread's reference goes.
                std::shared_ptr<SharedText> own_text = std::move(text);
                try {
                    collect_lines(std::move(owned), std::move(stop_read), *own_text);
                } catch (const std::bad_alloc&) {
                    // A line too long for the memory left: what follows it is lost, so the
                    // collection did not reach the end.
                    const std::lock_guard lock(own_text->mutex);
                    own_text->collected.failure =
                        Error::own(ErrorKind::out_of_memory, "memory allocation failed");
                }
            }
        });
    if (!reader.ok()) return reader.error();
    return StreamCollector(std::move(text), std::move(reader).value(),
                           std::move(stop.value().write), std::move(ended_future));
}

bool StreamCollector::join_within(std::chrono::milliseconds bound) {
    const bool whole = !ended_.valid() || ended_.wait_for(bound) == std::future_status::ready;
    if (!whole) (void)write_all(stop_.get(), "s");
    reader_.join();
    return whole;
}

std::string StreamCollector::snapshot() {
    const std::lock_guard lock(text_->mutex);
    return text_->collected.text.copy();
}

bool StreamCollector::contains(std::string_view needle) {
    if (needle != searched_for_) {
        searched_for_ = needle;
        searched_ = 0;
    }
    return with_text([&](const ChunkedText& text) {
        const std::size_t from = searched_ >= needle.size() ? searched_ - needle.size() + 1 : 0;
        const bool found = text.find(needle, from) != ChunkedText::npos;
        searched_ = text.size();
        return found;
    });
}

std::optional<std::chrono::steady_clock::time_point> StreamCollector::arrival_of(
    std::size_t offset) {
    const std::lock_guard lock(text_->mutex);
    const auto& arrivals = text_->collected.arrivals;
    const auto read = std::upper_bound(
        arrivals.begin(), arrivals.end(), offset,
        [](std::size_t at, const CollectedText::Arrival& arrival) { return at < arrival.end; });
    if (read == arrivals.end()) return std::nullopt;
    return read->at;
}

std::optional<Error> StreamCollector::read_failure() {
    const std::lock_guard lock(text_->mutex);
    return text_->collected.failure;
}

std::size_t StreamCollector::invalid_lines() {
    const std::lock_guard lock(text_->mutex);
    return text_->collected.invalid_lines;
}

}  // namespace torvik
