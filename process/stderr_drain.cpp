#include "process/stderr_drain.hpp"

#include <unistd.h>

#include <memory>

namespace torvik {

StderrDrain StderrDrain::start(Fd listener_stderr) {
    if (!listener_stderr) return StderrDrain(ReaderThread());
    return StderrDrain(ReaderThread::start([stream = std::move(listener_stderr)]() mutable {
        const Fd own_stream = std::move(stream);
        constexpr std::size_t buffer_size = 64 * 1024;
        const auto buffer = std::make_unique<char[]>(buffer_size);
        while (retry_eintr([&] { return ::read(own_stream.get(), buffer.get(), buffer_size); }) > 0) {
        }
    }));
}

}  // namespace torvik
