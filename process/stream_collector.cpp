#include "process/stream_collector.hpp"

#include "harness/failure.hpp"
#include "harness/utf8.hpp"
#include "process/line_reader.hpp"

#include <stdexcept>
#include <utility>

namespace torvik {

namespace {

Error holder_failed() {
    return Error::own("LockPoisoned", "a holder of the collected text's lock failed");
}

}  // namespace

void collect_lines(Fd stream, SharedText& text) {
    LineReader reader(std::move(stream));
    for (;;) {
        // Read outside the lock; a failed read ends the collection like the end of the stream.
        Result<std::optional<std::string>> next = reader.next_line();
        if (!next.ok() || !next.value()) return;
        std::string& line = *next.value();
        if (!is_valid_utf8(line)) return;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        auto guard = text.lock();
        if (guard.marked()) throw std::runtime_error(holder_failed().render());
        std::string& shared = guard.value();
        shared.reserve(shared.size() + line.size() + 1);  // a failed allocation appends nothing
        shared.append(line);
        shared.push_back('\n');
    }
}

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
