/*
 * Claims messages from an inbox and prints each on standard output. take_pending first puts back
 * what dead claimers left behind, then calls take for each pending name. take claims, prints, and
 * then either releases the message after a failed write or marks it delivered and traces it.
 */
#include "claimer.hpp"

#include "errors.hpp"
#include "knobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvik::refcli {

Claimer::Claimer(Inbox& inbox, std::string path, bool with_delay)
    : inbox_(inbox), path_(std::move(path)) {
    if (with_delay) delay_us_ = microseconds_from_env("PLIM_REF_CLAIM_DELAY_US");
    if (delay_us_ > 0) random_.seed(std::random_device{}());
    if (const char* file = std::getenv("PLIM_REF_TRACE"); file != nullptr && *file != '\0') {
        // O_APPEND places each write at the current end of the file, so several processes can
        // share one trace file.
        trace_.reset(retry_eintr(
            [&] { return ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }));
        if (!trace_.valid()) throw os_error(std::string("cannot open trace file ") + file);
    }
}

void Claimer::wait_before_claim() {
    if (delay_us_ == 0) return;
    // Both bounds are included: a delay of 500 draws from 0 to 500 microseconds.
    sleep_us(std::uniform_int_distribution<std::uint64_t>(0, delay_us_)(random_));
}

void Claimer::trace(const std::string& line) {
    if (!trace_.valid()) return;
    // One write per line, so that lines of racing claimers never interleave.
    const std::string record = path_ + " " + line;
    const ssize_t n =
        retry_eintr([&] { return ::write(trace_.get(), record.data(), record.size()); });
    // The message is already delivered by now, so a failed trace is reported and not thrown.
    if (n != static_cast<ssize_t>(record.size()))
        std::fprintf(stderr, "plim: cannot append to the trace file: %s\n",
                     n < 0 ? std::strerror(errno) : "short write");
}

bool Claimer::take(const std::string& name) {
    wait_before_claim();
    std::optional<std::string> message = inbox_.claim(name);
    if (!message) return false;
    // An empty message becomes a bare line end; one that already ends its line gets no second.
    if (message->empty() || message->back() != '\n') message->push_back('\n');
    const WriteOutcome printed = write_all(STDOUT_FILENO, *message);
    if (!printed.complete()) {
        const std::string why = std::strerror(printed.error);
        // If release itself throws, its error goes out in place of the printing error.
        inbox_.release(name);
        if (printed.written == 0)
            throw CliError("cannot print message " + name + " (" + why +
                           "); it was put back for the next claimer");
        throw CliError("message " + name + " was cut short on stdout after " +
                       std::to_string(printed.written) + " of " + std::to_string(message->size()) +
                       " bytes (" + why + "); it was put back for the next claimer");
    }
    // Marked only after the whole line is written: a claimer that dies in between leaves its
    // suffix on the file, and a later scan offers the message again.
    inbox_.mark_delivered(name);
    trace(*message);
    return true;
}

std::size_t Claimer::take_pending() {
    for (const std::string& name : inbox_.reoffer_abandoned())
        std::fprintf(
            stderr,
            "plim: message %s is offered again: its claimer died before printing it whole\n",
            name.c_str());
    std::size_t won = 0;
    // Listed after the re-offer, so messages just put back are taken in this same pass.
    for (const std::string& name : inbox_.pending())
        if (take(name)) ++won;
    return won;
}

}  // namespace torvik::refcli
