#include "process/stderr_drain.hpp"

#include <unistd.h>

#include <memory>

namespace torvik {

Result<StderrDrain> StderrDrain::start(Fd stream) {
    auto kept = std::make_shared<TailKeeper>();
    if (!stream) return StderrDrain(std::move(kept), ReaderThread());
    Result<ReaderThread> reader = ReaderThread::start([kept, owned = std::move(stream)]() mutable {
        const Fd own_stream = std::move(owned);
        constexpr std::size_t buffer_size = 64 * 1024;
        const auto buffer = std::make_unique<char[]>(buffer_size);
        for (;;) {
            const ssize_t got =
                retry_eintr([&] { return ::read(own_stream.get(), buffer.get(), buffer_size); });
            if (got <= 0) return;
            kept->append(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        }
    });
    if (!reader.ok()) return reader.error();
    return StderrDrain(std::move(kept), std::move(reader).value());
}

OutputTail StderrDrain::tail() const { return TailKeeper(*kept_).take(); }

}  // namespace torvik
