/*
 * Maps session names to paths under the data root, creates and tests the directories, and keeps
 * info.json. session_paths joins a name as it is, so a name from the user must pass
 * check_session_name first. Reading treats a missing or malformed info.json as no info, while
 * writing replaces the file by rename, so a concurrent reader sees either the old or the new
 * content whole. find_session_by_id relies on that leniency to step over directories without
 * usable info.
 */
#include "session_store.hpp"

#include "errors.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace torvik::refcli {

namespace fs = std::filesystem;

namespace {

void make_dir(const fs::path& dir) {
    // EEXIST counts as success, so create_session can be repeated on an existing session or run
    // beside another setup.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    throw os_error("cannot create " + dir.string());
}

}  // namespace

fs::path data_root() {
    // A variable set to the empty string counts as unset and falls through to the next choice.
    if (const char* kiv = std::getenv("KIV_HOME"); kiv != nullptr && *kiv != '\0') return kiv;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / ".kiv";
    throw CliError("neither KIV_HOME nor HOME is set");
}

void check_session_name(std::string_view name) {
    // Only builds the error; each check below throws it.
    const auto bad = [&](const char* why) {
        return CliError("invalid session name '" + std::string(name) + "': " + why);
    };
    if (name.empty()) throw bad("it is empty");
    if (name == "." || name == "..") throw bad("it is not a directory name");
    if (name.size() > 200) throw bad("it is longer than 200 bytes");
    if (!is_valid_utf8(name)) throw bad("it is not valid UTF-8");
    for (const char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/') throw bad("it holds '/'");
        if (byte < 0x20 || byte == 0x7F) throw bad("it holds a control character");
    }
}

SessionPaths session_paths(const fs::path& root, std::string_view name) {
    SessionPaths paths;
    paths.name = std::string(name);
    paths.dir = root / "plimery" / paths.name;
    paths.info = paths.dir / "info.json";
    paths.lock = paths.dir / "listener.lock";
    paths.stop = paths.dir / "stop";
    paths.stop_lock = paths.dir / "stop.lock";
    paths.tmp = paths.dir / "tmp";
    paths.fresh = paths.dir / "new";
    paths.cur = paths.dir / "cur";
    return paths;
}

bool session_exists(const SessionPaths& paths) {
    // The error_code overloads turn a missing or unreadable path into false instead of an
    // exception.
    std::error_code ignored;
    return fs::is_directory(paths.tmp, ignored) && fs::is_directory(paths.fresh, ignored) &&
           fs::is_directory(paths.cur, ignored);
}

void create_session(const SessionPaths& paths) {
    // `dir` is root/plimery/<name>, so two steps up is the root. Parents are made before children
    // because mkdir creates one level only.
    const fs::path root = paths.dir.parent_path().parent_path();
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw CliError("cannot create " + root.string() + ": " + error.message());
    make_dir(paths.dir.parent_path());
    make_dir(paths.dir);
    make_dir(paths.tmp);
    make_dir(paths.fresh);
    make_dir(paths.cur);
}

std::optional<SessionInfo> read_info(const fs::path& file) {
    const auto text = read_small_file(file.c_str(), 65536);  // no info.json is this large
    if (!text) return std::nullopt;
    // The `false` turns parse exceptions off; broken JSON comes back as a discarded value, which
    // is not an object and so ends in nullopt.
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto id = value.find("session_id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    SessionInfo info;
    info.session_id = id->get<std::string>();
    // A key that is missing or not an integer leaves the member at its default, so only session_id
    // is required.
    const auto field = [&](const char* key, auto& out) {
        const auto it = value.find(key);
        if (it != value.end() && it->is_number_integer())
            out = it->get<std::decay_t<decltype(out)>>();
    };
    field("pid", info.pid);
    field("start_ticks", info.start_ticks);
    field("started_unix_ms", info.started_unix_ms);
    field("pulse_interval", info.pulse_interval);
    if (const auto name = value.find("session_name"); name != value.end() && name->is_string())
        info.session_name = name->get<std::string>();
    return info;
}

void write_info(const fs::path& file, const SessionInfo& info) {
    const nlohmann::json value = {
        {"session_id", info.session_id},
        {"session_name", info.session_name},
        {"pid", info.pid},
        {"start_ticks", info.start_ticks},
        {"started_unix_ms", info.started_unix_ms},
        {"pulse_interval", info.pulse_interval},
    };
    const std::string text = value.dump(2) + "\n";
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    // The random part keeps concurrent writers apart, and O_EXCL refuses a name already in use.
    const fs::path temporary = file.string() + "." + random_hex(8) + ".tmp";
    UniqueFd fd(retry_eintr(
        [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (!fd.valid()) throw os_error("cannot create " + temporary.string());
    const WriteOutcome written = write_all(fd.get(), text);
    fd.reset();
    if (!written.complete()) {
        ::unlink(temporary.c_str());
        // Closing and unlinking may have changed errno, so the write's own error is put back
        // before os_error is called.
        errno = written.error;
        throw os_error("cannot write " + temporary.string());
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // The error is built before unlink, which could overwrite the errno left by rename.
        CliError error = os_error("cannot rename " + temporary.string() + " to " + file.string());
        ::unlink(temporary.c_str());
        throw error;
    }
}

std::optional<SessionPaths> find_session_by_id(const fs::path& root, std::string_view session_id) {
    std::error_code error;
    // With `error` passed in, a missing plimery directory ends the loop at once and gives nullopt.
    // Entries come in no set order, so if two sessions shared an id, whichever is met first would
    // be returned.
    for (fs::directory_iterator it(root / "plimery", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        SessionPaths paths = session_paths(root, name);
        const auto info = read_info(paths.info);
        if (info && info->session_id == session_id) return paths;
    }
    return std::nullopt;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues from `filled` until
    // the buffer is full.
    while (filled < bytes) {
        const ssize_t n =
            retry_eintr([&] { return ::getrandom(raw.data() + filled, bytes - filled, 0); });
        if (n < 0) throw os_error("getrandom failed");
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes);
    for (const unsigned char b : raw) {
        // High half first: byte 0xAF becomes "af", and 16 bytes give 32 characters.
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

}  // namespace torvik::refcli
