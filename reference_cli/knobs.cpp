/*
 * Reads a bounded delay in microseconds from the environment and sleeps for such a delay, carrying
 * on after signals.
 */
#include "knobs.hpp"

#include "errors.hpp"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace torvik::refcli {

std::uint64_t microseconds_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull takes "-5" and wraps it, so the sign is tested by hand; "5ms" fails because `end`
    // stops at 'm'.
    if (errno != 0 || *end != '\0' || *text == '-' || value > 60'000'000ULL)
        throw CliError(std::string(name) +
                       " must be a number of microseconds up to 60000000, not '" + text + "'");
    return value;
}

void sleep_us(std::uint64_t us) {
    timespec left{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
    // nanosleep stores the unslept time in `left`, so a signal does not restart the full delay.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace torvik::refcli
