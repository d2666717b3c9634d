/*
 * Hands a child's error stream to a reader thread whose sink appends each read to a shared keeper;
 * the owner takes the tail from it under the same mutex.
 */
#include "process/stderr_drain.hpp"

#include <utility>

namespace torvik {

namespace {

// Keeps the tail of every read.
class TailSink final : public ReadSink {
public:
    explicit TailSink(std::shared_ptr<StderrDrain::SharedTail> tail) : tail_(std::move(tail)) {}

    std::size_t take(std::string_view bytes) override {
        const std::lock_guard lock(tail_->mutex);
        tail_->kept.append(bytes);
        return bytes.size();
    }
    void end(std::string_view, const std::optional<Error>&) override {}

private:
    // Shared with the drain, so a detached reader can still append after the drain is gone.
    std::shared_ptr<StderrDrain::SharedTail> tail_;
};

}  // namespace

Result<StderrDrain> StderrDrain::start(Fd stream) {
    auto tail = std::make_shared<SharedTail>();
    if (!stream) return StderrDrain(std::move(tail), ReaderThread());
    Result<ReaderThread> reader =
        ReaderThread::start(std::move(stream), std::make_unique<TailSink>(tail));
    if (!reader.ok()) return reader.error();
    return StderrDrain(std::move(tail), std::move(reader).value());
}

OutputTail StderrDrain::tail() const {
    const std::lock_guard lock(tail_->mutex);
    // Takes from a copy, so the kept bytes stay for the reader and for later calls.
    return TailKeeper(tail_->kept).take();
}

}  // namespace torvik
