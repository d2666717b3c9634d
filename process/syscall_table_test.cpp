// The table's i386 numbers are the kernel's: this file reads <asm/unistd_32.h>, whose names
// cannot stand beside the x86_64 ones that the table itself is written with.
#include "process/syscall_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

// Last: a header included after it could name the calls with their x86_64 numbers again.
#include <asm/unistd_32.h>  // NOLINT(llvm-include-order)

namespace torvik {
namespace {

TEST(SyscallTable, I386NumbersAreTheKernels) {
    const std::map<std::string, int> kernel = {
        {"open", __NR_open},
        {"openat", __NR_openat},
        {"openat2", __NR_openat2},
        {"creat", __NR_creat},
        {"mkdir", __NR_mkdir},
        {"mkdirat", __NR_mkdirat},
        {"rename", __NR_rename},
        {"renameat", __NR_renameat},
        {"renameat2", __NR_renameat2},
        {"link", __NR_link},
        {"linkat", __NR_linkat},
        {"symlink", __NR_symlink},
        {"symlinkat", __NR_symlinkat},
        {"unlink", __NR_unlink},
        {"unlinkat", __NR_unlinkat},
        {"rmdir", __NR_rmdir},
        {"truncate", __NR_truncate},
        {"truncate64", __NR_truncate64},
        {"ftruncate", __NR_ftruncate},
        {"ftruncate64", __NR_ftruncate64},
        {"getdents", __NR_getdents},
        {"getdents64", __NR_getdents64},
        {"flock", __NR_flock},
        {"fcntl", __NR_fcntl},
        {"fcntl64", __NR_fcntl64},
        {"read", __NR_read},
        {"pread64", __NR_pread64},
        {"readv", __NR_readv},
        {"preadv", __NR_preadv},
        {"preadv2", __NR_preadv2},
        {"write", __NR_write},
        {"pwrite64", __NR_pwrite64},
        {"writev", __NR_writev},
        {"pwritev", __NR_pwritev},
        {"pwritev2", __NR_pwritev2},
        {"sendfile", __NR_sendfile},
        {"sendfile64", __NR_sendfile64},
        {"splice", __NR_splice},
        {"copy_file_range", __NR_copy_file_range},
    };
    ASSERT_FALSE(syscall_table().empty());
    for (const SyscallRow& row : syscall_table()) {
        const auto known = kernel.find(std::string(row.name));
        ASSERT_NE(known, kernel.end()) << row.name << " has no i386 number here";
        EXPECT_EQ(row.i386, known->second) << row.name;
        EXPECT_EQ(find_call(Abi::i386, row.i386), &row) << row.name;
    }
}

}  // namespace
}  // namespace torvik
