#include "process/stream_collector.hpp"

#include "harness/failure.hpp"
#include "base/utf8.hpp"
#include "process/line_reader.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace torvik {

namespace {

Error holder_failed() {
    return Error::own(ErrorKind::lock_poisoned, "a holder of the collected text's lock failed");
}

// The length of the leading whole lines of `lines` that are valid UTF-8. A well-formed
// sequence never holds a "\n", so the first ill-formed one lies in the first invalid line.
std::size_t valid_lines_length(std::string_view lines) {
    std::size_t at = 0;
    while (at < lines.size()) {
        // Listener output is mostly ASCII: eight bytes at a time.
        std::uint64_t word;
        if (lines.size() - at >= sizeof word) {
            std::memcpy(&word, lines.data() + at, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                at += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(lines[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step step = utf8_step(lines, at);
        if (!step.valid) {
            const auto* line_end = static_cast<const char*>(::memrchr(lines.data(), '\n', at));
            return line_end ? static_cast<std::size_t>(line_end - lines.data()) + 1 : 0;
        }
        at += step.length;
    }
    return lines.size();
}

// Appends whole lines, each without the "\r" just before its "\n", and a "\n" after a last
// line that has none.
void append_lines(std::string_view lines, std::string& text) {
    for (std::size_t cr; (cr = lines.find("\r\n")) != std::string_view::npos;) {
        text.append(lines.substr(0, cr));
        lines.remove_prefix(cr + 1);
    }
    text.append(lines);
    if (text.back() != '\n') text.push_back('\n');
}

// The reader's work, on the calling thread: reads lines from stream until it ends, a read
// fails or a line is not valid UTF-8 (that line and everything after it are dropped), and
// appends each line without its "\n" (and one "\r" before it), then "\n"; the lines that one
// read brought in go in within one hold of the lock. Throws, appending nothing, when the lock
// carries the failed-holder mark.
void collect_lines(Fd stream, SharedText& text) {
    LineReader reader(std::move(stream));
    for (;;) {
        // Read outside the lock; a failed read ends the collection like the end of the stream.
        Result<std::string_view> next = reader.next_lines();
        if (!next.ok() || next.value().empty()) return;
        const std::string_view lines = next.value();
        const std::size_t valid = valid_lines_length(lines);
        if (valid > 0) {
            auto guard = text.lock();
            if (guard.marked()) throw std::runtime_error(holder_failed().render());
            std::string& shared = guard.value();
            shared.reserve(shared.size() + valid + 1);  // a failed allocation appends nothing
            append_lines(lines.substr(0, valid), shared);
        }
        if (valid < lines.size()) return;
    }
}

}  // namespace

StreamCollector StreamCollector::start(Fd listener_stdout) {
    auto text = std::make_shared<SharedText>();
    ReaderThread reader = ReaderThread::start(
        [text, stream = std::move(listener_stdout)]() mutable {
            // The stream closes first, then the thread's reference goes.
            std::shared_ptr<SharedText> own_text = std::move(text);
            collect_lines(std::move(stream), *own_text);
        });
    return StreamCollector(std::move(text), std::move(reader));
}

std::string StreamCollector::snapshot() {
    auto guard = text_->lock();
    if (guard.marked()) fail_unexpected(holder_failed());
    return guard.value();
}

}  // namespace torvik
