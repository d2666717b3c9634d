/*
 * Builds small trees in a new temporary directory, next to a file that must survive, and removes
 * them under tight limits. The parent builds the tree and forks; the child restricts itself, calls
 * remove_tree and passes the outcome back as its exit status; the parent then looks at the status,
 * the tree and the neighbouring file. The restrictions end with the child, so the parent can still
 * clean up and run the next row.
 */
#include "base/tree_removal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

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
class TreeRemoval : public testing::TestWithParam<TreeRow> {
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

// In the child: 0 when the tree is gone, else the step that failed.
int remove_with_one_descriptor(const fs::path& tree) {
    if (!obey_file_permissions()) return 10;
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    // The limit is one above the highest number that may be handed out: with 0, 1 and 2 open,
    // lowest_free is 3 and the limit 4, so 3 can be opened and a second open fails with EMFILE.
    const rlimit one_free{static_cast<rlim_t>(lowest_free) + 1,
                          static_cast<rlim_t>(lowest_free) + 1};
    if (::setrlimit(RLIMIT_NOFILE, &one_free) != 0) return 11;
    if (!remove_tree(tree).ok()) return 1;
    struct stat info {};
    return ::lstat(tree.c_str(), &info) == 0 ? 2 : 0;
}

TEST_P(TreeRemoval, RemovesAllOfItWithOneDescriptorAndPermissionsObeyed) {
    const fs::path tree = base_ / "home";
    fs::create_directory(tree);
    GetParam().build(tree);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    if (child == 0) ::_exit(remove_with_one_descriptor(tree));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "kept")) << "removed something outside the tree";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRemoval,
    testing::Values(
        TreeRow{"empty", [](const fs::path&) {}},
        TreeRow{"forty_levels_with_a_file_at_each",
                [](const fs::path& root) {
                    fs::path dir = root;
                    // A removal that kept each level's directory open during the descent would run
                    // out of descriptors here.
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
                    // The inner directory is closed first: once "a" has no rights, an ordinary
                    // user can no longer reach "b" by its path.
                    fs::permissions(root / "a" / "b", fs::perms::none);
                    fs::permissions(root / "a", fs::perms::none);
                }},
        TreeRow{"read_only_directory_with_a_file",
                [](const fs::path& root) {
                    fs::create_directory(root / "r");
                    touch(root / "r" / "f");
                    // At 0500 the names can be listed, but unlinking "f" needs write permission on
                    // the directory.
                    fs::permissions(root / "r", fs::perms::owner_read | fs::perms::owner_exec);
                }},
        TreeRow{"links_out_of_the_tree_are_not_followed",
                [](const fs::path& root) {
                    fs::create_directory_symlink(root.parent_path() / "outside", root / "to_dir");
                    fs::create_symlink(root.parent_path() / "outside" / "kept", root / "to_file");
                    // The target does not exist, so a check that followed the link would take it
                    // for gone and leave it behind.
                    fs::create_symlink(root / "nowhere", root / "dangling");
                }},
        TreeRow{"a_fifo", [](const fs::path& root) { ::mkfifo((root / "fifo").c_str(), 0600); }}),
    [](const testing::TestParamInfo<TreeRow>& info) { return info.param.name; });

TEST(TreeRemovalPath, APathThatDoesNotExistIsRemovedAlready) {
    EXPECT_TRUE(remove_tree("/nonexistent/torvik-tree-removal/x").ok());
}

}  // namespace
}  // namespace torvik
