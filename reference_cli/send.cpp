#include "calls.hpp"
#include "errors.hpp"
#include "inbox.hpp"
#include "session_store.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

#include <unistd.h>

namespace torvik::refcli {

namespace {

constexpr std::size_t max_message_bytes = 1024 * 1024;

void check_sender(const std::string& sender) {
    if (sender.empty()) throw CliError("the sender is empty");
    if (!is_valid_utf8(sender)) throw CliError("the sender is not valid UTF-8");
    for (const char c : sender) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) throw CliError("the sender holds a control character");
    }
}

}  // namespace

int run_send(const SendCall& call) {
    // The whole input is read (and what is over the limit dropped) before any check, so that
    // the writer always sees this call's verdict, never a broken pipe.
    const std::string message = read_up_to(STDIN_FILENO, max_message_bytes);
    check_session_name(call.session);
    check_sender(call.sender);
    const SessionPaths paths = session_paths(data_root(), call.session);
    if (!session_exists(paths)) throw CliError("unknown session '" + call.session + "'");
    if (message.size() > max_message_bytes)
        throw CliError("the message is larger than 1 MiB (1048576 bytes)");
    if (message.empty()) throw CliError("the message is empty");
    if (!is_valid_utf8(message)) throw CliError("the message is not valid UTF-8");
    Inbox(paths).deliver(call.sender, message);
    return 0;
}

}  // namespace torvik::refcli
