#include "process/stderr_drain.hpp"

#include "process/stop_signal.hpp"

#include <unistd.h>

#include <future>
#include <memory>

namespace torvik {

Result<StderrDrain> StderrDrain::start(Fd stream) {
    auto kept = std::make_shared<TailKeeper>();
    if (!stream) return StderrDrain(std::move(kept), ReaderThread(), Fd(), {});
    Result<Pipe> stop = make_pipe();
    if (!stop.ok()) return stop.error();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> ended_future = ended->get_future();
    Result<ReaderThread> reader = ReaderThread::start([kept, owned = std::move(stream),
                                                       stop_read = std::move(stop.value().read),
                                                       ended]() mutable {
        struct Ended {
            std::promise<void>& promise;
            ~Ended() { promise.set_value(); }
        } tell{*ended};
        const Fd own_stream = std::move(owned);
        constexpr std::size_t buffer_size = 64 * 1024;
        const auto buffer = std::make_unique<char[]>(buffer_size);
        bool stopped = false;
        for (;;) {
            if (!await_stream_or_stop(own_stream.get(), stop_read, stopped)) return;
            const ssize_t got =
                retry_eintr([&] { return ::read(own_stream.get(), buffer.get(), buffer_size); });
            if (got <= 0) return;
            kept->append(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        }
    });
    if (!reader.ok()) return reader.error();
    return StderrDrain(std::move(kept), std::move(reader).value(), std::move(stop.value().write),
                       std::move(ended_future));
}

bool StderrDrain::join_within(std::chrono::milliseconds bound) {
    const bool whole = !ended_.valid() || ended_.wait_for(bound) == std::future_status::ready;
    if (!whole) (void)write_all(stop_.get(), "s");
    reader_.join();
    return whole;
}

OutputTail StderrDrain::tail() const { return TailKeeper(*kept_).take(); }

}  // namespace torvik
