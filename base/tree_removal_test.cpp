#include "base/tree_removal.hpp"

#include "base/pinned_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace torvik {
namespace {

namespace fs = std::filesystem;

// A tree as a CLI may leave it in its home, built below `root`.
struct TreeRow {
    // Also becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
    // underscores.
    const char* name;
    std::function<void(const fs::path& root)> build;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of raw bytes.
void PrintTo(const TreeRow& row, std::ostream* out) { *out << row.name; }

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Every test runs in a child process, where it may limit descriptors and drop the
// capabilities that let root pass over file permissions: with exactly one descriptor free and
// permissions obeyed, remove_tree must remove the whole tree and nothing outside it.
class Scratch : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so it needs a mutable string; base_ is set once
        // that has succeeded.
        std::string name = (fs::temp_directory_path() / "tree-removal.XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        base_ = name;
        fs::create_directory(base_ / "outside");
        touch(base_ / "outside" / "kept");
    }
    void TearDown() override {
        std::error_code ignored;
        // A failed test may leave directories closed to their owner. The iterator gives a
        // directory before it descends into it, so adding the rights in the loop body opens the
        // way for the next step.
        for (const auto& entry : fs::recursive_directory_iterator(base_, ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(base_, ignored);
    }
    fs::path base_;
};

template <class Row>
class ScratchWith : public Scratch, public testing::WithParamInterface<Row> {};

using TreeRemoval = ScratchWith<TreeRow>;

// Takes from this process the capabilities that let root pass over file permissions.
bool obey_file_permissions() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface holds the capabilities in two 32-bit blocks, hence the index by
    // capability / 32 and the bit by capability % 32.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // CAP_DAC_OVERRIDE is 1, so this clears bit 1 of data[0]. The permitted bit must go as
        // well, or the process could raise the capability again.
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// In the child: 0 when the tree is gone, else the step that failed. Pinned: the tree is
// removed as a home is, through the descriptor it was pinned by (held before the limit).
int remove_with_one_descriptor(const fs::path& tree, bool pinned) {
    std::optional<PinnedDirectory> home;
    if (pinned) {
        struct stat made {};
        if (::stat(tree.c_str(), &made) != 0) return 12;
        Result<PinnedDirectory> found = PinnedDirectory::open_existing(
            tree.parent_path(), tree.filename().string(), {made.st_dev, made.st_ino, 0});
        if (!found.ok()) return 13;
        home = std::move(found).value();
    }
    if (!obey_file_permissions()) return 10;
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    const rlim_t limit = static_cast<rlim_t>(lowest_free) + 1;
    const rlimit one_free{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &one_free) != 0) return 11;
    if (!(home ? home->remove() : remove_tree(tree)).ok()) return 1;
    struct stat info {};
    return ::lstat(tree.c_str(), &info) == 0 ? 2 : 0;
}

TEST_P(TreeRemoval, RemovesAllOfItWithOneDescriptorAndPermissionsObeyed) {
    const fs::path tree = base_ / "home";
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "through its pinned descriptor" : "by its path");
        fs::create_directory(tree);
        this->GetParam().build(tree);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(remove_with_one_descriptor(tree, pinned));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
        EXPECT_TRUE(fs::exists(base_ / "outside" / "kept")) << "removed something outside the tree";
        std::error_code ignored;
        fs::permissions(tree, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(tree, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRemoval,
    testing::Values(
        TreeRow{"empty", [](const fs::path&) {}},
        TreeRow{"forty_levels_with_a_file_at_each",
                [](const fs::path& root) {
                    fs::path dir = root;
                    for (int level = 0; level < 40; ++level) {
                        dir /= "d" + std::to_string(level);
                        fs::create_directory(dir);
                        touch(dir / "f");
                    }
                }},
        TreeRow{"directories_at_mode_0_one_inside_the_other",
                [](const fs::path& root) {
                    fs::create_directories(root / "a" / "b");
                    touch(root / "a" / "b" / "f");
                    fs::permissions(root / "a" / "b", fs::perms::none);
                    fs::permissions(root / "a", fs::perms::none);
                }},
        TreeRow{"read_only_directory_with_a_file",
                [](const fs::path& root) {
                    fs::create_directory(root / "r");
                    touch(root / "r" / "f");
                    fs::permissions(root / "r", fs::perms::owner_read | fs::perms::owner_exec);
                }},
        TreeRow{"links_out_of_the_tree_are_not_followed",
                [](const fs::path& root) {
                    fs::create_directory_symlink(root.parent_path() / "outside", root / "to_dir");
                    fs::create_symlink(root.parent_path() / "outside" / "kept", root / "to_file");
                    fs::create_symlink(root / "nowhere", root / "dangling");
                }},
        TreeRow{"a_fifo", [](const fs::path& root) { ::mkfifo((root / "fifo").c_str(), 0600); }},
        TreeRow{"the_root_itself_at_mode_0",
                [](const fs::path& root) {
                    fs::create_directory(root / "d");
                    touch(root / "d" / "f");
                    fs::permissions(root, fs::perms::none);
                }}),
    [](const testing::TestParamInfo<TreeRow>& info) { return info.param.name; });

// A tree with a mount inside it at x/mnt, in a mount namespace of the child's own, so that the
// mount ends with the child whatever happens. The removal must leave the mount point and what
// is mounted there, name it with why, and remove the rest.
struct MountRow {
    const char* name;
    // Mounts at point; outside is a directory beside the tree.
    std::function<bool(const fs::path& outside, const fs::path& point)> mount;
};

void PrintTo(const MountRow& row, std::ostream* out) { *out << row.name; }

using TreeRemovalAcrossMounts = ScratchWith<MountRow>;

constexpr int skipped = 77;

// In the child: 0 when all is as it should be, else the step that failed.
int remove_across_a_mount(const fs::path& tree, const fs::path& outside, const MountRow& row) {
    if (::unshare(CLONE_NEWNS) != 0) return skipped;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return skipped;
    const fs::path point = tree / "x" / "mnt";
    if (!row.mount(outside, point)) return skipped;
    touch(point / "mounted_file");
    const Status removed = remove_tree(tree);
    if (!fs::exists(point / "mounted_file")) return 1;
    if (removed.ok()) return 2;
    if (removed.error().message().find("x/mnt (another file system is mounted there") ==
        std::string::npos)
        return 3;
    if (fs::exists(tree / "x" / "f") || fs::exists(tree / "y")) return 4;
    return 0;
}

TEST_P(TreeRemovalAcrossMounts, LeavesWhatIsMountedInsideAndNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    const fs::path tree = base_ / "home";
    fs::create_directories(tree / "x" / "mnt");
    fs::create_directories(tree / "y");
    touch(tree / "x" / "f");
    touch(tree / "y" / "f");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(remove_across_a_mount(tree, base_ / "outside", GetParam()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skipped) GTEST_SKIP() << "cannot mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(base_ / "outside" / "kept")) << "removed something outside the tree";
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, TreeRemovalAcrossMounts,
    testing::Values(
        // Same file system, same device: only the mount tells it apart.
        MountRow{"bind_mount_of_a_directory_outside",
                 [](const fs::path& outside, const fs::path& point) {
                     return ::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
                 }},
        MountRow{"tmpfs",
                 [](const fs::path&, const fs::path& point) {
                     return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") == 0;
                 }}),
    [](const testing::TestParamInfo<MountRow>& info) { return info.param.name; });

// A process that races the removal of a home, as a helper that a CLI left behind may: once the
// removal has begun to empty directory dK of the tree (inotify reports the first deletion in
// it), it moves dK away and puts in its place a symbolic link to outside/oK, whose files have
// the same names. Removal must not delete any of those canaries, and must still remove the
// whole tree. A racer that never stops (it swaps each dK for a link and back, over and over)
// must not keep the removal from ending either; what it keeps there may be left. Two more swap
// the root itself, at the first deletion in any dK: they bind-mount outside over it, or rename
// it aside and rename outside into its place. The home is pinned as it is when it is made, and
// removed through its descriptor: what stands at its path then is left, and named.
enum class Away {
    within_the_tree,
    out_of_the_tree,
    back_and_forth,
    mount_over_the_root,
    root_renamed_aside
};

bool swaps_the_root(Away away) {
    return away == Away::mount_over_the_root || away == Away::root_renamed_aside;
}

constexpr int race_dirs = 20;
constexpr int race_files = 50;

std::string file_name(int index) { return "f" + std::to_string(index); }
fs::path race_dir(const fs::path& tree, int index) { return tree / ("d" + std::to_string(index)); }

fs::path canary_dir(const fs::path& outside, int index) {
    return outside / ("o" + std::to_string(index));
}

fs::path aside(const fs::path& tree) { return tree.string() + ".aside"; }

[[noreturn]] void race_for_ever(const fs::path& tree, const fs::path& outside, int ready_fd) {
    if (::write(ready_fd, "r", 1) != 1) ::_exit(1);
    for (;;) {
        for (int index = 0; index < race_dirs; ++index) {
            const fs::path dir = race_dir(tree, index);
            const fs::path moved = tree / ("moved" + std::to_string(index));
            if (::rename(dir.c_str(), moved.c_str()) != 0) continue;
            (void)::symlink(canary_dir(outside, index).c_str(), dir.c_str());
            (void)::unlink(dir.c_str());
            (void)::rename(moved.c_str(), dir.c_str());
        }
    }
}

[[noreturn]] void race(const fs::path& tree, const fs::path& outside, Away away, int ready_fd) {
    if (away == Away::back_and_forth) race_for_ever(tree, outside, ready_fd);
    const int events = ::inotify_init1(IN_CLOEXEC);
    if (events < 0) ::_exit(1);
    std::map<int, int> dir_of_watch;
    for (int index = 0; index < race_dirs; ++index) {
        const int watch =
            ::inotify_add_watch(events, race_dir(tree, index).c_str(), IN_DELETE | IN_ONLYDIR);
        if (watch < 0) ::_exit(1);
        dir_of_watch[watch] = index;
    }
    if (::write(ready_fd, "r", 1) != 1) ::_exit(1);
    alignas(inotify_event) char buffer[4096];
    while (!dir_of_watch.empty()) {
        const ssize_t got = ::read(events, buffer, sizeof buffer);
        if (got <= 0) ::_exit(1);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto found = dir_of_watch.find(event->wd);
            if (found == dir_of_watch.end()) continue;
            const int index = found->second;
            dir_of_watch.erase(found);
            if (away == Away::mount_over_the_root) {
                (void)::mount(outside.c_str(), tree.c_str(), nullptr, MS_BIND, nullptr);
                ::_exit(0);
            }
            if (away == Away::root_renamed_aside) {
                if (::rename(tree.c_str(), aside(tree).c_str()) == 0)
                    (void)::rename(outside.c_str(), tree.c_str());
                ::_exit(0);
            }
            const fs::path dir = race_dir(tree, index);
            const fs::path moved = away == Away::within_the_tree
                                       ? tree / ("moved" + std::to_string(index))
                                       : outside.parent_path() / ("moved" + std::to_string(index));
            if (::rename(dir.c_str(), moved.c_str()) != 0) continue;
            (void)::symlink(canary_dir(outside, index).c_str(), dir.c_str());
        }
    }
    ::_exit(0);
}

// The canaries of one run that are gone; left_named counts the runs whose home was left, named.
int race_once(const fs::path& base, Away away, int& left_named) {
    const fs::path tree = base / "home";
    const fs::path outside = base / "outside";
    for (int index = 0; index < race_dirs; ++index) {
        fs::create_directories(race_dir(tree, index));
        fs::create_directories(canary_dir(outside, index));
        for (int file = 0; file < race_files; ++file) {
            touch(race_dir(tree, index) / file_name(file));
            touch(canary_dir(outside, index) / file_name(file));
        }
    }
    // Pinned as the home is when it is made.
    struct stat made {};
    EXPECT_EQ(::stat(tree.c_str(), &made), 0);
    Result<PinnedDirectory> home =
        PinnedDirectory::open_existing(base, "home", {made.st_dev, made.st_ino, 0});
    if (!home.ok()) {
        ADD_FAILURE() << home.error().render();
        return 0;
    }
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t racer = ::fork();
    if (racer == 0) race(tree, outside, away, ready[1]);
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the racer did not start";
    ::close(ready[0]);
    const Status removed = home.value().remove();
    if (!removed.ok()) ++left_named;
    ::kill(racer, SIGKILL);
    int status = 0;
    ::waitpid(racer, &status, 0);
    if (!swaps_the_root(away) && away != Away::back_and_forth) {
        EXPECT_TRUE(removed.ok()) << removed.error().render();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
    // The outside directory, wherever the racer put it; a mount over the home only shows it.
    const fs::path canaries =
        away == Away::root_renamed_aside && !fs::exists(outside) ? tree : outside;
    if (away == Away::mount_over_the_root) {
        EXPECT_TRUE(removed.ok() ||
                    removed.error().message().find("stands a mount") != std::string::npos)
            << removed.error().render();
        (void)::umount2(tree.c_str(), MNT_DETACH);
    }
    if (away == Away::root_renamed_aside) {
        EXPECT_TRUE(removed.ok() ||
                    removed.error().message().find("it was moved to " + aside(tree).string()) !=
                        std::string::npos)
            << removed.error().render();
    }
    // The home itself was emptied through its descriptor, wherever it is.
    if (swaps_the_root(away)) {
        const fs::path real = away == Away::root_renamed_aside ? aside(tree) : tree;
        std::error_code ignored;
        EXPECT_TRUE(!fs::exists(real) || fs::is_empty(real, ignored)) << real;
    }
    int gone = 0;
    for (int index = 0; index < race_dirs; ++index)
        for (int file = 0; file < race_files; ++file)
            if (!fs::exists(canary_dir(canaries, index) / file_name(file))) ++gone;
    return gone;
}

using TreeRemovalRace = ScratchWith<Away>;

// TORVIK_REMOVAL_STORM_RUNS sets the runs (scripts/removal_storm.sh asks for 200).
TEST_P(TreeRemovalRace, SwappedDirectoriesNeverLeadOutside) {
    const char* asked = std::getenv("TORVIK_REMOVAL_STORM_RUNS");
    const int runs = asked != nullptr ? std::atoi(asked) : 3;
    if (GetParam() == Away::mount_over_the_root) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
        // Mounts of this process's own, which end with it whatever happens.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot mount here";
    }
    int gone = 0;
    int left_named = 0;
    for (int run = 0; run < runs; ++run) {
        std::error_code ignored;
        fs::remove_all(base_ / "outside", ignored);
        fs::remove_all(base_ / "home", ignored);
        fs::remove_all(aside(base_ / "home"), ignored);
        for (int index = 0; index < race_dirs; ++index)
            fs::remove_all(base_ / ("moved" + std::to_string(index)), ignored);
        gone += race_once(base_, GetParam(), left_named);
    }
    std::cout << testing::UnitTest::GetInstance()->current_test_info()->name() << ": " << runs
              << " runs (" << left_named << " left the home, named), " << gone << " of "
              << runs * race_dirs * race_files << " outside files touched\n";
    EXPECT_EQ(gone, 0);
}

INSTANTIATE_TEST_SUITE_P(Races, TreeRemovalRace,
                         testing::Values(Away::within_the_tree, Away::out_of_the_tree,
                                         Away::back_and_forth, Away::mount_over_the_root,
                                         Away::root_renamed_aside),
                         [](const testing::TestParamInfo<Away>& info) {
                             switch (info.param) {
                             case Away::within_the_tree: return "within_the_tree";
                             case Away::out_of_the_tree: return "out_of_the_tree";
                             case Away::back_and_forth: return "back_and_forth";
                             case Away::mount_over_the_root: return "mount_over_the_root";
                             case Away::root_renamed_aside: break;
                             }
                             return "root_renamed_aside";
                         });

TEST(TreeRemovalPath, APathThatDoesNotExistIsRemovedAlready) {
    EXPECT_TRUE(remove_tree("/nonexistent/torvik-tree-removal/x").ok());
}

}  // namespace
}  // namespace torvik
