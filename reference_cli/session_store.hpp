// Where sessions live: $KIV_HOME (else $HOME/.kiv) / plimery / <name>, holding info.json,
// the listener's lock file, the stop mark and its lock, and the inbox directories tmp, new
// and cur. Reads and writes files only; blocks on the file system; single thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::refcli {

struct SessionPaths {
    std::string name;
    std::filesystem::path dir;
    std::filesystem::path info;             // info.json
    std::filesystem::path lock;             // held by the listener for its whole life
    std::filesystem::path stop;             // the session's stop mark (see stop_mark.hpp)
    std::filesystem::path stop_lock;        // taken by stops while they raise the mark
    std::filesystem::path tmp, fresh, cur;  // tmp/, new/, cur/
};

// The data root; throws CliError when neither KIV_HOME nor HOME is set.
std::filesystem::path data_root();

// Throws CliError for a name that is empty, ".", "..", holds "/" or a control character, is
// not UTF-8 or is longer than 200 bytes: a session name is one directory name, never a path.
void check_session_name(std::string_view name);

SessionPaths session_paths(const std::filesystem::path& root, std::string_view name);

// The session's directories are all there.
bool session_exists(const SessionPaths& paths);

// Creates the directories that are missing (mode 0700). Throws CliError.
void create_session(const SessionPaths& paths);

// What info.json holds. `start_ticks` is the listener's start time in clock ticks since boot
// (/proc/<pid>/stat field 22), 0 when unknown; with `pid` it names the listener process.
struct SessionInfo {
    std::string session_id;
    std::string session_name;
    long pid = 0;
    unsigned long long start_ticks = 0;
    long long started_unix_ms = 0;
    unsigned pulse_interval = 0;
};

// nullopt when the file is missing or does not hold a string session_id.
std::optional<SessionInfo> read_info(const std::filesystem::path& file);

// Writes a temporary file beside `file` and renames it over `file`. Throws CliError.
void write_info(const std::filesystem::path& file, const SessionInfo& info);

// The session whose info.json holds `session_id`, if any.
std::optional<SessionPaths> find_session_by_id(const std::filesystem::path& root,
                                               std::string_view session_id);

// `bytes` random bytes from getrandom, as lower-case hex. Throws CliError.
std::string random_hex(std::size_t bytes);

}  // namespace torvik::refcli
