#include "base/leftovers.hpp"

#include "base/fd.hpp"
#include "base/pinned_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace torvik::leftovers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ledger_prefix = "torvik-run.";
// A ledger name that a sweep took between its making and its locking is made anew.
constexpr int ledger_attempts = 8;

struct Ledger {
    fs::path dir;
    fs::path file;
    Fd fd;  // locked (flock, LOCK_EX) for as long as it is open
};

struct Ledgers {
    std::mutex lock;
    std::vector<Ledger> open;
    pid_t owner = 0;  // the process that made them: a fork of it leaves them alone
    bool kept = false;
    bool closed = false;
    bool at_exit = false;
};

Ledgers& ledgers() {
    static Ledgers* const instance = new Ledgers;  // never destroyed: used at exit
    return *instance;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new ledger in dir, locked, and still at its name once locked (a sweep between the making
// and the locking takes an empty ledger for a dead one's and removes it).
Ledger* make_ledger(Ledgers& state, const fs::path& dir) {
    for (int attempt = 0; attempt < ledger_attempts; ++attempt) {
        std::string name = (dir / (std::string(ledger_prefix) + "XXXXXX")).string();
        Fd fd(::mkostemp(name.data(), O_CLOEXEC | O_APPEND));
        if (!fd) return nullptr;
        if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) continue;
        struct stat mine {};
        struct stat there {};
        if (::fstat(fd.get(), &mine) != 0 || ::lstat(name.c_str(), &there) != 0 ||
            !same_file(mine, there))
            continue;
        if (state.owner != ::getpid()) state.open.clear();  // a fork's inherited ledgers
        state.owner = ::getpid();
        state.open.push_back({dir, name, std::move(fd)});
        if (!state.at_exit) state.at_exit = std::atexit(close_all) == 0;
        return &state.open.back();
    }
    return nullptr;
}

Ledger* ledger_of(Ledgers& state, const fs::path& dir) {
    if (state.owner == ::getpid())
        for (Ledger& ledger : state.open)
            if (ledger.dir == dir) return &ledger;
    return nullptr;
}

// A directory as the ledgers name it: absolute and normal, without a trailing slash.
fs::path normal_form(const fs::path& path) {
    std::error_code error;
    fs::path normal = fs::absolute(path, error).lexically_normal();
    if (error) normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The directory that holds `directory`, as its ledger names it, and its name there; no name
// for one that a line of the ledger cannot hold.
std::pair<fs::path, std::string> place_of(const fs::path& directory) {
    const fs::path normal = normal_form(directory);
    std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == ".." || name.find('\n') != std::string::npos)
        name.clear();
    fs::path dir = normal.parent_path();
    return {dir.empty() ? fs::path(".") : dir, name};
}

struct Entry {
    std::string name;
    DirectoryIdentity identity;
};

// "+ <device> <inode> <mount> <name>" records, "- <name>" forgets; the last word on a name
// holds.
std::vector<Entry> entries_of(const std::string& text) {
    std::vector<Entry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line cut short by the owner's death
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() < 3 || line[1] != ' ') continue;
        if (line[0] == '-') {
            std::erase_if(entries, [&](const Entry& e) { return e.name == line.substr(2); });
            continue;
        }
        if (line[0] != '+') continue;
        char* rest = nullptr;
        const unsigned long long device = std::strtoull(line.c_str() + 2, &rest, 10);
        const unsigned long long inode = std::strtoull(rest, &rest, 10);
        const unsigned long long mount = std::strtoull(rest, &rest, 10);
        if (*rest != ' ') continue;
        const std::string name(rest + 1);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            continue;
        std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
        entries.push_back({name, {static_cast<dev_t>(device), static_cast<ino_t>(inode), mount}});
    }
    return entries;
}

// Removes a recorded directory if the name still holds it, through its descriptor.
void sweep_entry(const fs::path& dir, const Entry& entry, Swept& swept) {
    const fs::path path = dir / entry.name;
    Result<PinnedDirectory> found = PinnedDirectory::open_existing(dir, entry.name, entry.identity);
    if (!found.ok()) {
        if (found.error().kind() == ErrorKind::not_found) return;  // removed already
        if (found.error().kind() == ErrorKind::resource_busy)
            swept.left.push_back(path.string() + " (no longer the directory that run made)");
        else
            swept.left.push_back(path.string() + " (" + found.error().render() + ")");
        return;
    }
    if (const Status removed = found.value().remove(); !removed.ok()) {
        swept.left.push_back(path.string() + " (" + removed.error().render() + ")");
        return;
    }
    swept.removed.push_back(path.string());
}

// The names in dir that may be ledgers.
std::vector<std::string> ledger_names(int dir_fd) {
    std::vector<std::string> names;
    const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return names;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(ledger_prefix) && name.find('/') == std::string_view::npos)
            names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace

void keep_ledgers(const fs::path& dir) {
    try {
        Ledgers& state = ledgers();
        const std::lock_guard hold(state.lock);
        state.kept = true;
        const fs::path normal = normal_form(dir);
        if (ledger_of(state, normal) == nullptr) (void)make_ledger(state, normal);
    } catch (...) {
        // Out of memory: the ledger is made with the first record, if it can be.
    }
}

void record(const fs::path& directory, const DirectoryIdentity& identity) {
    try {
        const auto [dir, name] = place_of(directory);
        if (name.empty()) return;
        Ledgers& state = ledgers();
        const std::lock_guard hold(state.lock);
        if (!state.kept || state.closed) return;
        Ledger* ledger = ledger_of(state, dir);
        if (ledger == nullptr) ledger = make_ledger(state, dir);
        if (ledger == nullptr) return;
        (void)write_all(ledger->fd.get(), "+ " + std::to_string(identity.device) + " " +
                                              std::to_string(identity.inode) + " " +
                                              std::to_string(identity.mount) + " " + name + "\n");
    } catch (...) {
        // Out of memory: the directory goes unrecorded.
    }
}

void forget(const fs::path& directory) {
    try {
        const auto [dir, name] = place_of(directory);
        if (name.empty()) return;
        Ledgers& state = ledgers();
        const std::lock_guard hold(state.lock);
        if (Ledger* ledger = ledger_of(state, dir); ledger != nullptr)
            (void)write_all(ledger->fd.get(), "- " + name + "\n");
    } catch (...) {
        // Out of memory: a later sweep finds the name gone, or another directory there.
    }
}

void close_all() {
    Ledgers& state = ledgers();
    const std::lock_guard hold(state.lock);
    state.closed = true;
    if (state.owner != ::getpid()) return;  // a fork's: its parent's to remove
    for (Ledger& ledger : state.open) {
        struct stat mine {};
        struct stat there {};
        if (::fstat(ledger.fd.get(), &mine) == 0 && ::lstat(ledger.file.c_str(), &there) == 0 &&
            same_file(mine, there))
            (void)::unlink(ledger.file.c_str());
        ledger.fd.reset();
    }
    state.open.clear();
}

Swept sweep(const fs::path& dir) {
    Swept swept;
    try {
        const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd) return swept;
        for (const std::string& name : ledger_names(dir_fd.get())) {
            const Fd ledger(::openat(dir_fd.get(), name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            struct stat info {};
            struct stat there {};
            if (!ledger || ::fstat(ledger.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
                info.st_uid != ::geteuid())
                continue;
            // Held by its owner while it lives (and by this process's own ledgers).
            if (retry_eintr([&] { return ::flock(ledger.get(), LOCK_EX | LOCK_NB); }) != 0)
                continue;
            // Another sweep may have done this one between the open and the lock.
            if (::fstatat(dir_fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_file(info, there))
                continue;
            const Result<std::string> text = read_to_end(ledger.get());
            if (!text.ok()) continue;
            for (const Entry& entry : entries_of(text.value())) sweep_entry(dir, entry, swept);
            (void)::unlinkat(dir_fd.get(), name.c_str(), 0);  // still locked: nobody reads it now
        }
    } catch (...) {
        // Out of memory: the rest is left for a later sweep.
    }
    return swept;
}

std::string describe(const Swept& swept) {
    std::string text;
    for (const std::string& path : swept.removed) text += (text.empty() ? "" : ", ") + path;
    if (text.empty() && !swept.left.empty()) text = "nothing";
    for (const std::string& left : swept.left) text += "; left " + left;
    return text;
}

fs::path temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

}  // namespace torvik::leftovers
