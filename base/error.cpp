#include "base/error.hpp"

#include "base/quoted.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace torvik {

Error::Error(Origin origin, std::string kind, int code, std::string message)
    : origin_(origin), kind_(std::move(kind)), code_(code), message_(std::move(message)) {}

Error Error::os(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, in buffer or static storage.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error(Origin::os, std::string(os_error_kind(errnum)), errnum, text);
}

Error Error::last_os() { return os(errno); }

Error Error::own(std::string_view kind, std::string_view message) {
    return Error(Origin::own, std::string(kind), 0, std::string(message));
}

Error Error::json(std::string_view reader_text) {
    return Error(Origin::json, "Json", 0, std::string(reader_text));
}

std::string Error::render() const {
    switch (origin_) {
    case Origin::os:
        return "OsError { kind: " + kind_ + ", code: " + std::to_string(code_) +
               ", message: " + quoted_form(message_) + " }";
    case Origin::own:
        return "Error { kind: " + kind_ + ", message: " + quoted_form(message_) + " }";
    case Origin::json:
        break;
    }
    return message_;
}

std::string_view os_error_kind(int errnum) {
    switch (errnum) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS:
    case ENOTSUP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EMFILE:
    case ENFILE: return "TooManyOpenFiles";
    case EBADF: return "BadFileDescriptor";
    case ECHILD: return "NoChildProcess";
    default: return "Uncategorized";
    }
}

}  // namespace torvik
