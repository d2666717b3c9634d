/*
 * Turns a failure into a value that can be passed around and printed later. An errno value is
 * first mapped to a kind and paired with the system's text for it, while the program's own errors
 * and the JSON reader's bring their text with them. The factories all go through one constructor,
 * which records where the error came from. Rendering then chooses its layout by that origin, not
 * by the kind. No state is shared between errors.
 */
#include "base/error.hpp"

#include "base/quoted.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace torvik {

namespace {

// Several errno values may share a kind: EACCES (13) and EPERM (1) both give permission_denied,
// and only the stored code still tells them apart.
ErrorKind kind_of_errno(int errnum) {
    switch (errnum) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case ECONNRESET: return ErrorKind::connection_reset;
    case EPIPE: return ErrorKind::broken_pipe;
    case EEXIST: return ErrorKind::already_exists;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case covers both; a second label
    // for it would not compile there.
    case EAGAIN: return ErrorKind::would_block;
    case ENOTDIR: return ErrorKind::not_a_directory;
    case EISDIR: return ErrorKind::is_a_directory;
    case ENOTEMPTY: return ErrorKind::directory_not_empty;
    case EROFS: return ErrorKind::read_only_filesystem;
    case ELOOP: return ErrorKind::filesystem_loop;
    case EINVAL: return ErrorKind::invalid_input;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case ENOSPC: return ErrorKind::storage_full;
    case ESPIPE: return ErrorKind::not_seekable;
    case EDQUOT: return ErrorKind::filesystem_quota_exceeded;
    case EFBIG: return ErrorKind::file_too_large;
    case EBUSY: return ErrorKind::resource_busy;
    case ETXTBSY: return ErrorKind::executable_file_busy;
    case EDEADLK: return ErrorKind::deadlock;
    case EXDEV: return ErrorKind::crosses_devices;
    case EMLINK: return ErrorKind::too_many_links;
    case ENAMETOOLONG: return ErrorKind::invalid_filename;
    case E2BIG: return ErrorKind::argument_list_too_long;
    case EINTR: return ErrorKind::interrupted;
    case ENOSYS:
    // EOPNOTSUPP equals ENOTSUP on Linux and lands here too.
    case ENOTSUP: return ErrorKind::unsupported;
    case ENOMEM: return ErrorKind::out_of_memory;
    case EMFILE:
    case ENFILE: return ErrorKind::too_many_open_files;
    case EBADF: return ErrorKind::bad_file_descriptor;
    case ECHILD: return ErrorKind::no_child_process;
    // Nothing is lost for an unlisted value, since the error keeps its number and system text
    // beside this kind.
    default: return ErrorKind::uncategorized;
    }
}

// NotFound, PermissionDenied, ..., WriteZero: the name in a rendering.
std::string_view kind_name(ErrorKind kind) {
    // Without a default label, a compiler that checks switches over enums can point out a kind
    // added without a name.
    switch (kind) {
    case ErrorKind::not_found: return "NotFound";
    case ErrorKind::permission_denied: return "PermissionDenied";
    case ErrorKind::connection_refused: return "ConnectionRefused";
    case ErrorKind::connection_reset: return "ConnectionReset";
    case ErrorKind::broken_pipe: return "BrokenPipe";
    case ErrorKind::already_exists: return "AlreadyExists";
    case ErrorKind::would_block: return "WouldBlock";
    case ErrorKind::not_a_directory: return "NotADirectory";
    case ErrorKind::is_a_directory: return "IsADirectory";
    case ErrorKind::directory_not_empty: return "DirectoryNotEmpty";
    case ErrorKind::read_only_filesystem: return "ReadOnlyFilesystem";
    case ErrorKind::filesystem_loop: return "FilesystemLoop";
    case ErrorKind::invalid_input: return "InvalidInput";
    case ErrorKind::timed_out: return "TimedOut";
    case ErrorKind::storage_full: return "StorageFull";
    case ErrorKind::not_seekable: return "NotSeekable";
    case ErrorKind::filesystem_quota_exceeded: return "FilesystemQuotaExceeded";
    case ErrorKind::file_too_large: return "FileTooLarge";
    case ErrorKind::resource_busy: return "ResourceBusy";
    case ErrorKind::executable_file_busy: return "ExecutableFileBusy";
    case ErrorKind::deadlock: return "Deadlock";
    case ErrorKind::crosses_devices: return "CrossesDevices";
    case ErrorKind::too_many_links: return "TooManyLinks";
    case ErrorKind::invalid_filename: return "InvalidFilename";
    case ErrorKind::argument_list_too_long: return "ArgumentListTooLong";
    case ErrorKind::interrupted: return "Interrupted";
    case ErrorKind::unsupported: return "Unsupported";
    case ErrorKind::out_of_memory: return "OutOfMemory";
    case ErrorKind::too_many_open_files: return "TooManyOpenFiles";
    case ErrorKind::bad_file_descriptor: return "BadFileDescriptor";
    case ErrorKind::no_child_process: return "NoChildProcess";
    case ErrorKind::uncategorized: return "Uncategorized";
    case ErrorKind::write_zero: return "WriteZero";
    case ErrorKind::invalid_data: return "InvalidData";
    }
    return "Uncategorized";  // not reached: every kind has its case
}

}  // namespace

// Private, so the factories alone decide which origin goes with which kind and code.
Error::Error(Origin origin, ErrorKind kind, int code, std::string message)
    : origin_(origin), kind_(kind), code_(code), message_(std::move(message)) {}

Error Error::os(int errnum) {
    // Needed for as long as text is in use: the message may be built here, and the constructor's
    // std::string parameter copies it before this array goes away.
    char buffer[256];
    // GNU strerror_r returns the text, in buffer or static storage.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error(Origin::os, kind_of_errno(errnum), errnum, text);
}

// errno is read as the argument, before any call inside os() could change it.
Error Error::last_os() { return os(errno); }

// The text is copied, so the caller's view need not outlive the call.
Error Error::own(ErrorKind kind, std::string_view message) {
    return Error(Origin::own, kind, 0, std::string(message));
}

Error Error::json(std::string_view reader_text) {
    return Error(Origin::json, ErrorKind::invalid_data, 0, std::string(reader_text));
}

std::string Error::render() const {
    // An own error of kind invalid_data and a JSON error have the same kind and code 0; only the
    // origin gives them different renderings.
    switch (origin_) {
    // For errno 13 this starts "OsError { kind: PermissionDenied, code: 13, message: ".
    case Origin::os:
        return "OsError { kind: " + std::string(kind_name(kind_)) +
               ", code: " + std::to_string(code_) + ", message: " + quoted_form(message_) + " }";
    // The code is left out because it is 0 for these errors.
    case Origin::own:
        return "Error { kind: " + std::string(kind_name(kind_)) +
               ", message: " + quoted_form(message_) + " }";
    case Origin::json: break;
    }
    // A JSON error's text goes out as it was given, without kind or quoting.
    return message_;
}

}  // namespace torvik
