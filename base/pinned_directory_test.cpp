/*
 * Exercises PinnedDirectory on a real file system, with an outside directory whose loss would show
 * that a removal went astray. The fixture makes and fills a home; tests then delete it, move it or
 * cover its path before they call remove or open_existing. The swaps are a table, each row pairing
 * an action on the path with the words the error must contain. Rows that mount need root and are
 * skipped elsewhere, and TearDown detaches their mount before the scratch directory goes.
 */
#include "base/pinned_directory.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace torvik {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

constexpr int outside_files = 20;

// Counts only the names f0 to f19, so other entries add nothing and a missing directory gives 0.
int files_in(const fs::path& dir) {
    int count = 0;
    for (int file = 0; file < outside_files; ++file)
        if (fs::exists(dir / ("f" + std::to_string(file)))) ++count;
    return count;
}

// A parent standing in for TMPDIR, a pinned home made in it and filled as a run fills it, and
// beside them an outside directory whose files have the names the home's have.
class Pinned : public testing::Test {
protected:
    void SetUp() override {
        // make_temp opens its parent and does not create it, so this has to come first.
        fs::create_directory(parent_);
        fs::create_directory(outside_);
        Result<PinnedDirectory> made = PinnedDirectory::make_temp(parent_, "tmp.XXXXXX");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // home_.
        ASSERT_TRUE(made.ok()) << made.error().render();
        home_ = std::move(made).value();
        for (int file = 0; file < outside_files; ++file) {
            touch(outside_ / ("f" + std::to_string(file)));
            touch(home_.path() / ("f" + std::to_string(file)));
        }
        // Two levels with a file at the bottom, so that emptying the home has to descend.
        fs::create_directories(home_.path() / "sub" / "deeper");
        touch(home_.path() / "sub" / "deeper" / "f0");
    }
    void TearDown() override {
        // MNT_DETACH works even while the mount is busy. A mount left in place would stand in the
        // way of clearing the scratch directory.
        if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
    }

    // Declared first because the paths below are built from it; it is therefore destroyed last,
    // after home_.
    test_support::TempDir scratch_{"pinned-test"};
    fs::path parent_ = scratch_ / "tmpdir";
    fs::path outside_ = scratch_ / "outside";
    PinnedDirectory home_;
    std::optional<fs::path> mounted_;  // unmounted when the test ends
};

TEST_F(Pinned, MakeTempPinsAFreshPrivateDirectoryAndRemovesItWithAllItHolds) {
    struct stat info {};
    ASSERT_EQ(::stat(home_.path().c_str(), &info), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so these must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(home_.identity().inode, info.st_ino);
    EXPECT_EQ(home_.path().parent_path(), parent_);
    // rfind from position 0 can match only at the start, so a result of 0 means the name begins
    // with "tmp.".
    EXPECT_EQ(home_.path().filename().string().rfind("tmp.", 0), 0u);
    EXPECT_EQ(home_.current_place(), home_.path().string());
    // Copied because a successful remove empties the handle and its path with it.
    const fs::path path = home_.path();
    const Status removed = home_.remove();
    EXPECT_TRUE(removed.ok()) << removed.error().render();
    EXPECT_FALSE(home_.valid());
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(files_in(outside_), outside_files);
}

// The open descriptor outlives the deletion and shows a link count of 0; with nothing at the name
// either, remove reports success.
TEST_F(Pinned, AHomeRemovedByAnotherIsRemovedAlready) {
    fs::remove_all(home_.path());
    EXPECT_TRUE(home_.remove().ok());
}

TEST(PinnedMakeTemp, ABadTemplateOrAMissingParentIsAnError) {
    test_support::TempDir scratch{"pinned-test"};
    // Five X are one too few. Both EINVAL cases are refused before the parent is opened, while
    // ENOENT below comes from opening it.
    EXPECT_EQ(PinnedDirectory::make_temp(scratch.path(), "tmp.XXXXX").error().code(), EINVAL);
    EXPECT_EQ(PinnedDirectory::make_temp(scratch.path(), "a/b.XXXXXX").error().code(), EINVAL);
    EXPECT_EQ(PinnedDirectory::make_temp(scratch / "absent", "tmp.XXXXXX").error().code(), ENOENT);
}

// What a plim may put at the home's path between its creation and its removal. Whatever
// stands there is never entered or removed; the home is emptied through its descriptor and
// left where it is, and the error says where and what stands at its path.
struct SwapRow {
    // Also becomes part of the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    bool needs_root;
    // Acts on home (the path) with outside beside it; returns the path mounted on, if any.
    std::function<std::optional<fs::path>(const fs::path& home, const fs::path& outside)> swap;
    std::string said;      // in the error, with {H} for the home's path, {O} for outside's
    bool outside_at_home;  // the outside directory now stands at the home's path
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const SwapRow& row, std::ostream* out) { *out << row.name; }

// A sibling in the same parent, so the rename stays within one file system.
fs::path aside(const fs::path& home) { return home.string() + ".aside"; }

class PinnedSwaps : public Pinned, public testing::WithParamInterface<SwapRow> {};

TEST_P(PinnedSwaps, WhatStandsAtTheHomesPathIsLeftAndNamed) {
    const SwapRow& row = GetParam();
    if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    const fs::path path = home_.path();
    // Stored before any assertion can end the test, so TearDown unmounts in each case.
    mounted_ = row.swap(path, outside_);
    // Root may still be refused a mount, for example in a container; the row then returns no path.
    if (row.needs_root && !mounted_) GTEST_SKIP() << "cannot mount here";
    const Status removed = home_.remove();
    ASSERT_FALSE(removed.ok());
    std::string said = row.said;
    // Replaces each marker until none is left, which ends because the path put in does not contain
    // the marker.
    for (std::size_t at; (at = said.find("{H}")) != std::string::npos;)
        said.replace(at, 3, path.string());
    for (std::size_t at; (at = said.find("{O}")) != std::string::npos;)
        said.replace(at, 3, outside_.string());
    EXPECT_NE(removed.error().message().find(said), std::string::npos) << removed.error().message();
    // Where the swap put outside at the home's path, its files are counted there; otherwise at
    // their old place.
    EXPECT_EQ(files_in(row.outside_at_home ? path : outside_), outside_files)
        << "removed something outside the home";
    EXPECT_TRUE(home_.valid());
    // The home itself was emptied through its descriptor, wherever it is.
    EXPECT_TRUE(fs::is_empty("/proc/self/fd/" + std::to_string(home_.fd())));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, PinnedSwaps,
    testing::Values(
        SwapRow{"bind_mount_over_it", true,
                [](const fs::path& home, const fs::path& outside) -> std::optional<fs::path> {
                    // The home keeps its path beneath the mount, so remove takes its "over it"
                    // branch and not the "moved" one.
                    if (::mount(outside.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0)
                        return std::nullopt;
                    return home;
                },
                "at {H} stands a mount (not entered) over it; it is left under it", true},
        SwapRow{"bind_mount_of_itself_over_it", true,
                [](const fs::path& home, const fs::path&) -> std::optional<fs::path> {
                    // Device and inode are the same through this mount; only the mount tells the
                    // two apart, so this row shows that the identity includes it.
                    if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0)
                        return std::nullopt;
                    return home;
                },
                "at {H} stands a mount (not entered) over it", false},
        SwapRow{"renamed_aside_and_replaced", false,
                [](const fs::path& home, const fs::path& outside) -> std::optional<fs::path> {
                    // The home must go first: a rename onto a directory that is not empty fails.
                    fs::rename(home, aside(home));
                    fs::rename(outside, home);
                    return std::nullopt;
                },
                "it was moved to {H}.aside and is left there; at {H} stands another directory "
                "(not entered); it was emptied",
                true},
        SwapRow{"renamed_aside_and_a_symlink_put_in_its_place", false,
                [](const fs::path& home, const fs::path& outside) -> std::optional<fs::path> {
                    fs::rename(home, aside(home));
                    fs::create_directory_symlink(outside, home);
                    return std::nullopt;
                },
                "it was moved to {H}.aside and is left there; at {H} stands a symbolic link to "
                "{O} (not followed)",
                false},
        SwapRow{"renamed_aside", false,
                [](const fs::path& home, const fs::path&) -> std::optional<fs::path> {
                    // Nothing stands at the name, yet the home still exists elsewhere, so remove
                    // must report an error and not treat it as already removed.
                    fs::rename(home, aside(home));
                    return std::nullopt;
                },
                "it was moved to {H}.aside and is left there; at {H} stands nothing", false}),
    [](const testing::TestParamInfo<SwapRow>& info) { return info.param.name; });

// A directory made earlier (by a run that was killed) is found again by its recorded
// identity, and by nothing else.
TEST_F(Pinned, OpenExistingPinsOnlyTheRecordedDirectory) {
    const fs::path path = home_.path();
    const std::string name = path.filename();
    // The mount is set to 0, which matches any, since a later run may see the same directory under
    // a different mount.
    const DirectoryIdentity recorded{home_.identity().device, home_.identity().inode, 0};
    home_ = PinnedDirectory();  // closed, as a killed run leaves it

    DirectoryIdentity other = recorded;
    // Device and name still match, so the inode alone must cause the refusal.
    other.inode += 1;
    const Result<PinnedDirectory> wrong = PinnedDirectory::open_existing(parent_, name, other);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::resource_busy);
    EXPECT_NE(wrong.error().message().find(path.string() + " is not the directory recorded"),
              std::string::npos)
        << wrong.error().message();
    EXPECT_EQ(PinnedDirectory::open_existing(parent_, "tmp.absent", recorded).error().kind(),
              ErrorKind::not_found);
    // The outside directory does exist at that path; the slash alone gets the name refused.
    EXPECT_EQ(PinnedDirectory::open_existing(parent_, "../outside", recorded).error().code(),
              EINVAL);

    // The link leads to the very directory recorded, so following it would find a matching
    // identity; it must be refused as a link.
    fs::rename(path, aside(path));
    fs::create_directory_symlink(aside(path), path);
    const Result<PinnedDirectory> link = PinnedDirectory::open_existing(parent_, name, recorded);
    ASSERT_FALSE(link.ok()) << "a link to the directory is not the directory";
    EXPECT_NE(link.error().message().find("a symbolic link to " + aside(path).string()),
              std::string::npos)
        << link.error().message();
    // fs::remove deletes the link and not its target, so the directory can be renamed back with
    // its inode unchanged.
    fs::remove(path);
    fs::rename(aside(path), path);

    Result<PinnedDirectory> found = PinnedDirectory::open_existing(parent_, name, recorded);
    ASSERT_TRUE(found.ok()) << found.error().render();
    EXPECT_EQ(found.value().path(), path);
    // The home still holds the files from SetUp, since dropping the first handle removed nothing,
    // so this empties it as well.
    EXPECT_TRUE(found.value().remove().ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(files_in(outside_), outside_files);
}

}  // namespace
}  // namespace torvik
