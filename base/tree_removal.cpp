/*
 * Deletes a tree depth first by mutual recursion: remove_path unlinks what is not a directory and
 * hands a directory to remove_directory, which lists its names, sends each joined path back to
 * remove_path and ends with rmdir. Something already gone counts as removed at these steps. Stack
 * use grows with the depth of the tree.
 */
#include "base/tree_removal.hpp"

#include "base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

namespace {

struct Entry {
    std::string name;
    unsigned char type;  // DT_DIR, DT_REG, ... or DT_UNKNOWN
};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the directory, read through one descriptor that is closed before returning.
Result<std::vector<Entry>> names_in(const std::string& path) {
    const int fd = retry_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return Error::last_os();
    const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
    if (!dir) {
        // A failed fdopendir leaves fd with the caller; the error is read first because close may
        // overwrite errno.
        const Error error = Error::last_os();
        ::close(fd);
        return error;
    }
    std::vector<Entry> entries;
    for (;;) {
        // readdir gives null both at the end and on failure; clearing errno before each call lets
        // the check after the loop tell them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
    if (errno != 0) return Error::last_os();
    return entries;
}

Status remove_path(const std::string& path, unsigned char type);

// mode comes from lstat: 0500 lacks the write bit, so chmod sets 0700, and masking with 07777
// drops the file type bits.
Status remove_directory(const std::string& path, mode_t mode) {
    // Its owner needs to read it, enter it and remove what is in it.
    if ((mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), (mode & 07777) | S_IRWXU);
    Status first = ok_status();
    Result<std::vector<Entry>> entries = names_in(path);
    if (!entries.ok()) {
        if (entries.error().code() == ENOENT) return ok_status();
        first = entries.error();
    } else {
        for (const Entry& entry : entries.value()) {
            Status removed = remove_path(path + "/" + entry.name, entry.type);
            if (!removed.ok() && first.ok()) first = std::move(removed);
        }
    }
    // When a child could not be removed, rmdir fails too, but first keeps the child's error, which
    // is the cause.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first.ok()) first = Error::last_os();
    return first;
}

Status remove_path(const std::string& path, unsigned char type) {
    // A known type saves the lstat; DT_UNKNOWN, which some file systems report, needs it.
    if (type != DT_DIR && type != DT_UNKNOWN) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok_status();
        if (errno != EISDIR) return Error::last_os();  // it has become a directory meanwhile
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? ok_status() : Error::last_os();
    if (S_ISDIR(info.st_mode)) return remove_directory(path, info.st_mode);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok_status();
    return Error::last_os();
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
    return remove_path(path.string(), DT_UNKNOWN);
}

}  // namespace torvik
