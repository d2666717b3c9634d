#include "process/stream_collector.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace torvik {

namespace {

// The bytes at the end of a read that begin a UTF-8 sequence the read cut short (at most 3):
// they wait for the next read, so that each piece of a line is whole characters, and a line
// is UTF-8 exactly when each of its pieces is.
std::size_t cut_sequence(std::string_view bytes) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Whether bytes are all ASCII, a wide word at a time: a listener's output mostly is.
bool is_ascii(std::string_view bytes) {
    constexpr std::size_t block = 64;
    std::size_t at = 0;
    for (; at + block <= bytes.size(); at += block) {
        std::uint64_t words[block / 8];
        std::memcpy(words, bytes.data() + at, block);
        std::uint64_t high = 0;
        for (const std::uint64_t word : words) high |= word;
        if ((high & 0x8080808080808080u) != 0) return false;
    }
    for (; at < bytes.size(); ++at)
        if (static_cast<unsigned char>(bytes[at]) >= 0x80) return false;
    return true;
}

bool is_utf8(std::string_view bytes) { return is_ascii(bytes) || is_valid_utf8(bytes); }

// Stages whole lines, each without the one "\r" just before its "\n" (which may be the last
// byte staged before, when the lines begin with the "\n").
void stage_without_crs(std::string_view lines, ChunkedText& text) {
    if (lines.starts_with('\n') && text.staged() > 0 && text.last_staged() == '\r') text.unstage(1);
    for (std::size_t cr; (cr = lines.find("\r\n")) != std::string_view::npos;) {
        text.stage(lines.substr(0, cr));
        lines.remove_prefix(cr + 1);
    }
    text.stage(lines);
}

// The reader's side of the collection: turns reads into whole lines of the shared text, each
// without its "\n" (and one "\r" before it), then "\n"; a line that is not valid UTF-8 goes in
// decoded, each ill-formed sequence as U+FFFD, and is counted. The line that a read leaves
// unfinished waits staged in the text, where no look sees it, until its "\n" or the stream's
// end; the lines that one read finishes go in within one hold of the lock.
class LineSink final : public ReadSink {
public:
    explicit LineSink(std::shared_ptr<SharedText> text) : text_(std::move(text)) {}

    std::size_t take(std::string_view bytes) override;
    void end(std::string_view left, const std::optional<Error>& failure) override;

private:
    // The end's work on the shared text, under its lock.
    void end_locked(CollectedText& shared, std::string_view left,
                    const std::optional<Error>& failure) const;
    // Stages whole lines, the first of which ends the staged one; gives how many were not UTF-8.
    std::size_t stage_lines(std::string_view lines, bool valid, ChunkedText& text) const;
    // Stages the staged bytes and rest again as one line, decoded.
    static void stage_decoded(std::string_view rest, ChunkedText& text);
    // The lines just staged join the text, with the moment they arrived.
    static void publish(CollectedText& shared, std::chrono::steady_clock::time_point arrived);

    std::shared_ptr<SharedText> text_;
    bool staged_valid_ = true;  // the staged line is UTF-8 so far
};

std::size_t LineSink::take(std::string_view bytes) {
    const std::string_view chars = bytes.substr(0, bytes.size() - cut_sequence(bytes));
    const auto* last = static_cast<const char*>(::memrchr(chars.data(), '\n', chars.size()));
    const std::size_t whole = last ? static_cast<std::size_t>(last - chars.data()) + 1 : 0;
    const std::string_view lines = chars.substr(0, whole);
    const std::string_view unfinished = chars.substr(whole);
    const bool lines_valid = staged_valid_ && is_utf8(lines);
    const bool unfinished_valid = is_utf8(unfinished);
    const auto arrived = std::chrono::steady_clock::now();
    const std::lock_guard lock(text_->mutex);
    CollectedText& shared = text_->collected;
    if (!lines.empty()) {
        // A failed allocation publishes nothing: room first, then the lines.
        // (vector's reserve is exact: grow it by doubling, or every read would copy it all)
        if (shared.arrivals.size() == shared.arrivals.capacity())
            shared.arrivals.reserve(std::max<std::size_t>(64, 2 * shared.arrivals.capacity()));
        shared.invalid_lines += stage_lines(lines, lines_valid, shared.text);
        publish(shared, arrived);
        staged_valid_ = true;
        text_->grown.notify_all();
    }
    shared.text.stage(unfinished);
    staged_valid_ = staged_valid_ && unfinished_valid;
    return chars.size();
}

std::size_t LineSink::stage_lines(std::string_view lines, bool valid, ChunkedText& text) const {
    if (valid) {
        stage_without_crs(lines, text);
        return 0;
    }
    std::size_t invalid = 0;
    for (bool first = true; !lines.empty(); first = false) {
        const std::string_view line = lines.substr(0, lines.find('\n') + 1);
        lines.remove_prefix(line.size());
        if ((!first || staged_valid_) && is_utf8(line)) {
            stage_without_crs(line, text);
        } else {
            ++invalid;
            // Only the first line begins with bytes staged before.
            if (first)
                stage_decoded(line, text);
            else
                stage_without_crs(decode_utf8_lossy(line), text);
        }
    }
    return invalid;
}

void LineSink::stage_decoded(std::string_view rest, ChunkedText& text) {
    std::string line = text.take_staged();
    line.append(rest);
    stage_without_crs(decode_utf8_lossy(line), text);
}

void LineSink::publish(CollectedText& shared, std::chrono::steady_clock::time_point arrived) {
    shared.text.publish();
    shared.arrivals.push_back({shared.text.size(), arrived});
}

void LineSink::end(std::string_view left, const std::optional<Error>& failure) {
    const std::lock_guard lock(text_->mutex);
    end_locked(text_->collected, left, failure);
    text_->ended = true;
    text_->grown.notify_all();
}

void LineSink::end_locked(CollectedText& shared, std::string_view left,
                          const std::optional<Error>& failure) const {
    if (failure) {
        // What follows the last whole line is lost: the collection did not reach the end.
        shared.failure = failure;
        return;
    }
    if (shared.text.staged() == 0 && left.empty()) return;
    try {
        // The last line, which has no line end.
        if (shared.arrivals.size() == shared.arrivals.capacity())
            shared.arrivals.reserve(shared.arrivals.size() + 1);
        const bool valid = staged_valid_ && is_utf8(left);
        if (valid)
            shared.text.stage(left);
        else
            stage_decoded(left, shared.text);
        shared.text.stage("\n");
        publish(shared, std::chrono::steady_clock::now());
        if (!valid) ++shared.invalid_lines;
    } catch (const std::bad_alloc&) {
        shared.failure = Error::own(ErrorKind::out_of_memory, "memory allocation failed");
    }
}

}  // namespace

Result<StreamCollector> StreamCollector::start(Fd stream, std::size_t chunk_bytes) {
    auto text = std::make_shared<SharedText>();
    text->collected.text = ChunkedText(chunk_bytes);
    Result<ReaderThread> reader =
        ReaderThread::start(std::move(stream), std::make_unique<LineSink>(text));
    if (!reader.ok()) return reader.error();
    return StreamCollector(std::move(text), std::move(reader).value());
}

std::string StreamCollector::snapshot() {
    const std::lock_guard lock(text_->mutex);
    return text_->collected.text.copy();
}

bool StreamCollector::contains(std::string_view needle) {
    return with_text([&](const ChunkedText& text) { return look_for(needle, text); });
}

bool StreamCollector::wait_for(std::string_view needle,
                               std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(text_->mutex);
    bool found = false;
    text_->grown.wait_until(lock, deadline, [&] {
        found = look_for(needle, text_->collected.text);
        return found || text_->ended;
    });
    return found;
}

bool StreamCollector::look_for(std::string_view needle, const ChunkedText& text) {
    if (needle != searched_for_) {
        searched_for_ = needle;
        searched_ = 0;
    }
    const std::size_t from = searched_ >= needle.size() ? searched_ - needle.size() + 1 : 0;
    const bool found = text.find(needle, from) != ChunkedText::npos;
    searched_ = text.size();
    return found;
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
