/*
 * Waits on a stream and a stop pipe together, and looks at the stop first, so a stop wins even
 * when the stream is ready too.
 */
#include "process/stop_signal.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>

namespace torvik {

bool await_stream_or_stop(int stream, Fd& stop, bool& stopped) {
    if (stopped) return false;
    while (stop) {
        std::array<pollfd, 2> polled{{{stream, POLLIN, 0}, {stop.get(), POLLIN, 0}}};
        if (retry_eintr([&] { return ::poll(polled.data(), polled.size(), -1); }) < 0) return true;
        if (polled[1].revents != 0) {
            char byte = 0;
            if (retry_eintr([&] { return ::read(stop.get(), &byte, 1); }) == 1) {
                stopped = true;
                return false;
            }
            stop.reset();  // closed with nothing written: no stop will come
        }
        // Hang-up and error events count as well: the caller's read then meets the end or the
        // failure.
        if (polled[0].revents != 0) return true;
    }
    return true;
}

}  // namespace torvik
