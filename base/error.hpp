// Error: what an operation reports when it cannot do its work.
// One construction point per origin: the operating system (kind, errno and its text),
// our own code (kind and text), or the JSON reader (its text, with line and column).
// render() gives the diagnostic rendering that failure messages carry. Plain value type.
#pragma once

#include <string>
#include <string_view>

namespace torvik {

// What went wrong; a rendering names it in mixed case (not_found as NotFound). The first
// group is what errno values map to; the last, kinds that only our own code reports.
enum class ErrorKind {
    not_found,
    permission_denied,
    connection_refused,
    connection_reset,
    broken_pipe,
    already_exists,
    would_block,
    not_a_directory,
    is_a_directory,
    directory_not_empty,
    read_only_filesystem,
    filesystem_loop,
    invalid_input,
    timed_out,
    storage_full,
    not_seekable,
    filesystem_quota_exceeded,
    file_too_large,
    resource_busy,
    executable_file_busy,
    deadlock,
    crosses_devices,
    too_many_links,
    invalid_filename,
    argument_list_too_long,
    interrupted,
    unsupported,
    out_of_memory,
    too_many_open_files,
    bad_file_descriptor,
    no_child_process,
    uncategorized,  // an errno value without a kind of its own
    write_zero,     // a write accepted nothing
    invalid_data,   // bytes or text that do not have the form they must
};

// The analyzer cannot follow std::variant (Result holds an Error in one) and takes a copied
// Error's fields for uninitialised.
// NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
class Error {
public:
    // The error that errno names; call right after the failing call.
    static Error os(int errnum);
    static Error last_os();
    // An error of our own, e.g. own(ErrorKind::write_zero, "failed to write whole buffer").
    static Error own(ErrorKind kind, std::string_view message);
    // The JSON reader's description of a parse error; its kind is invalid_data.
    static Error json(std::string_view reader_text);

    ErrorKind kind() const { return kind_; }
    int code() const { return code_; }  // errno for an OS error, else 0
    const std::string& message() const { return message_; }

    // OsError { kind: NotFound, code: 2, message: "No such file or directory" }
    // Error { kind: WriteZero, message: "failed to write whole buffer" }
    // the reader's text, for a JSON error
    std::string render() const;

private:
    enum class Origin { os, own, json };

    Error(Origin origin, ErrorKind kind, int code, std::string message);

    Origin origin_;
    ErrorKind kind_;
    int code_;
    std::string message_;
};

}  // namespace torvik
