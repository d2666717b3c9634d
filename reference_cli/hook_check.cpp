// The hook check: finds the session by the id in its payload (or in PLIM_SESSION_ID) and
// hands out what is pending. Whatever happens it exits 0; problems go to stderr.
#include "calls.hpp"
#include "claimer.hpp"
#include "errors.hpp"
#include "inbox.hpp"
#include "session_store.hpp"
#include "unique_fd.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace torvik::refcli {

namespace {

void warn(const std::string& text) { std::fprintf(stderr, "plim hook-check: %s\n", text.c_str()); }

std::optional<std::string> session_id_from(const std::string& payload) {
    // A blank payload is not worth a warning: the caller goes straight on to PLIM_SESSION_ID.
    if (payload.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    // The false turns parse exceptions off; bad input comes back as a discarded value instead.
    const auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) {
        warn("the payload on standard input is not JSON");
        return std::nullopt;
    }
    if (!value.is_object()) {
        warn("the payload on standard input is not a JSON object");
        return std::nullopt;
    }
    const auto id = value.find("session_id");
    if (id == value.end() || !id->is_string()) {
        warn("the payload has no string member session_id");
        return std::nullopt;
    }
    return id->get<std::string>();
}

void hook_check() {
    std::optional<std::string> id = session_id_from(read_up_to(STDIN_FILENO, 65536));
    // Reached for a blank payload and also after a warning about an unusable one, so the
    // environment can still name the session.
    if (!id) {
        const char* fallback = std::getenv("PLIM_SESSION_ID");
        if (fallback == nullptr || *fallback == '\0') {
            warn("no session id: neither the payload nor PLIM_SESSION_ID names one");
            return;
        }
        id = fallback;
    }
    const auto paths = find_session_by_id(data_root(), *id);
    if (!paths) {
        warn("no session has the id '" + *id + "'");
        return;
    }
    Inbox inbox(*paths);
    // The Claimer keeps a reference to inbox and lives for this statement only. The false leaves
    // out the claim delay, and the count of messages won is not needed.
    Claimer(inbox, "hook", false).take_pending();
}

}  // namespace

int run_hook_check() {
    try {
        hook_check();
    } catch (const std::exception& error) {
        // Errors from opening the inbox, claiming or printing all end here; messages handed out
        // before the error stay delivered.
        warn(error.what());
    } catch (...) {
        warn("unexpected failure");
    }
    return 0;
}

}  // namespace torvik::refcli
