/*
 * Sends descriptors 1 and 2 into one unnamed file and later puts them back and reads the file.
 * start() opens the file and saves both descriptors before it redirects anything, so an early
 * failure changes nothing. finish() and the destructor share restore(), which acts once. Stdio is
 * flushed at both switches, because buffered text goes wherever the descriptor points when it is
 * written out.
 */
#include "harness/capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace torvik {

namespace {

// Close-on-exec keeps this descriptor out of children, which reach the file only through 1 and 2.
Result<Fd> unnamed_file() {
    const int memfd = ::memfd_create("torvik-capture", MFD_CLOEXEC);
    if (memfd >= 0) return Fd(memfd);
    // No memfd (an old kernel, or a seccomp filter): an unnamed file in the temporary directory.
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    const int file = retry_eintr([&] { return ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (file < 0) return Error::last_os();
    return Fd(file);
}

// The copy is numbered 3 or higher, so it never takes the place of a standard descriptor that
// happens to be closed.
Result<Fd> duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Error::last_os();
    return Fd(copy);
}

Status redirect(int from, int onto) {
    if (retry_eintr([&] { return ::dup2(from, onto); }) < 0) return Error::last_os();
    return ok_status();
}

}  // namespace

// The C++ streams go first, since they may pass their text on to the C streams, which
// fflush(nullptr) then empties.
void flush_stdio() {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

OutputCapture::OutputCapture(Fd file, Fd saved_out, Fd saved_err)
    : file_(std::move(file)), saved_out_(std::move(saved_out)), saved_err_(std::move(saved_err)) {}

Result<OutputCapture> OutputCapture::start() {
    auto file = unnamed_file();
    if (!file) return file.error();
    auto saved_out = duplicate(STDOUT_FILENO);
    if (!saved_out) return saved_out.error();
    auto saved_err = duplicate(STDERR_FILENO);
    if (!saved_err) return saved_err.error();

    flush_stdio();
    // dup2 leaves the new 1 and 2 inheritable, as standard descriptors must be.
    if (auto done = redirect(file.value().get(), STDOUT_FILENO); !done) return done.error();
    // No OutputCapture exists yet to undo the first redirection, so it is undone by hand.
    if (auto done = redirect(file.value().get(), STDERR_FILENO); !done) {
        const Error& error = done.error();
        (void)redirect(saved_out.value().get(), STDOUT_FILENO);
        return error;
    }
    return OutputCapture(std::move(file).value(), std::move(saved_out).value(),
                         std::move(saved_err).value());
}

OutputCapture::~OutputCapture() { restore(); }

void OutputCapture::restore() {
    if (!saved_out_.valid()) return;  // finished, or moved from
    // Must come before the redirection, or text still buffered from the capture would reach the
    // real output.
    flush_stdio();
    (void)redirect(saved_out_.get(), STDOUT_FILENO);
    (void)redirect(saved_err_.get(), STDERR_FILENO);
    // Resetting the saved descriptors is what makes a second restore() do nothing.
    saved_out_.reset();
    saved_err_.reset();
}

Result<std::string> OutputCapture::finish() {
    restore();
    // A second finish() finds the file already released and gives an empty string.
    if (!file_.valid()) return std::string();
    // 1 and 2 shared this file's offset, so their writes lie one after another from 0.
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return Error::last_os();
    auto bytes = read_to_end(file_.get());
    file_.reset();
    return bytes;
}

}  // namespace torvik
