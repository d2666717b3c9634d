/*
 * Reads the error stream on its own thread into a TailKeeper shared with the drain. Shared
 * ownership lets a detached reader go on after the drain is gone. No lock guards the keeper, so
 * join must come before tail.
 */
#include "process/stderr_drain.hpp"

#include <unistd.h>

#include <memory>

namespace torvik {

StderrDrain StderrDrain::start(Fd listener_stderr) {
    auto kept = std::make_shared<TailKeeper>();
    if (!listener_stderr) return StderrDrain(std::move(kept), ReaderThread());
    ReaderThread reader =
        ReaderThread::start([kept, stream = std::move(listener_stderr)]() mutable {
            const Fd own_stream = std::move(stream);
            constexpr std::size_t buffer_size = 64 * 1024;
            const auto buffer = std::make_unique<char[]>(buffer_size);
            for (;;) {
                const ssize_t got = retry_eintr(
                    [&] { return ::read(own_stream.get(), buffer.get(), buffer_size); });
                // The end of the stream and a failed read both stop the reader, keeping what came
                // before.
                if (got <= 0) return;
                kept->append(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
            }
        });
    return StderrDrain(std::move(kept), std::move(reader));
}

// Works on a copy, because take consumes its keeper.
OutputTail StderrDrain::tail() const { return TailKeeper(*kept_).take(); }

}  // namespace torvik
