// Error: what an operation reports when it cannot do its work.
// One construction point per origin: the operating system (kind, errno and its text),
// our own code (kind and text), or the JSON reader (its text, with line and column).
// render() gives the diagnostic rendering that failure messages carry. Plain value type.
#pragma once

#include <string>
#include <string_view>

namespace torvik {

class Error {
public:
    enum class Origin { os, own, json };

    // The error that errno names; call right after the failing call.
    static Error os(int errnum);
    static Error last_os();
    // An error of our own, e.g. own("WriteZero", "failed to write whole buffer").
    static Error own(std::string_view kind, std::string_view message);
    // The JSON reader's description of a parse error.
    static Error json(std::string_view reader_text);

    Origin origin() const { return origin_; }
    const std::string& kind() const { return kind_; }
    int code() const { return code_; }  // errno for an OS error, else 0
    const std::string& message() const { return message_; }

    // OsError { kind: NotFound, code: 2, message: "No such file or directory" }
    // Error { kind: WriteZero, message: "failed to write whole buffer" }
    // the reader's text, for a JSON error
    std::string render() const;

private:
    Error(Origin origin, std::string kind, int code, std::string message);

    Origin origin_;
    std::string kind_;
    int code_;
    std::string message_;
};

// The kind name of an errno value: NotFound, PermissionDenied, BrokenPipe, ... or Uncategorized.
std::string_view os_error_kind(int errnum);

}  // namespace torvik
