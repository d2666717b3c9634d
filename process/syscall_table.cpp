/*
 * Holds the constant table of notified calls and the lookups over it. SyscallRow::number() picks
 * the column of one ABI, and both the filter builder and find_call() go through it, so a notified
 * number leads back to the row its comparison was made from. For a call record, abi_of() gives the
 * ABI, and find_call() then takes that ABI with the number unchanged, x32 bit included. The arrays
 * are constants at namespace scope, so the spans and row pointers handed out stay valid for the
 * whole run.
 */
#include "process/syscall_table.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <sys/syscall.h>

#include <array>

namespace torvik {

namespace {

using enum ArgumentShape;
using A = HoldAction;

// The x32 number of a call that x32 shares with x86_64.
constexpr int x32_number(int number) { return static_cast<int>(x32_syscall_bit) | number; }

#if defined(__x86_64__)
// Fills a row's first three fields, so the i386 number comes next: TORVIK_SHARED(mkdir) gives
// "mkdir", 83 and 83 | 0x40000000 = 0x40000053. It fits only calls whose x32 number is the x86_64
// one with the bit added; readv and its kin spell the fields out.
#define TORVIK_SHARED(name) #name, SYS_##name, x32_number(SYS_##name)

// The i386 numbers are those of the kernel's asm/unistd_32.h, which cannot be included beside
// the x86_64 names (syscall_table_test.cpp checks them against it). x32 has calls of its own
// for the vector calls, whose x86_64 numbers it lacks.
constexpr std::array rows = {
    SyscallRow{TORVIK_SHARED(open), 5, A::open, path, NotifyWhen::always, OpenFlags::argument},
    SyscallRow{TORVIK_SHARED(openat), 295, A::open, at_path, NotifyWhen::always,
               OpenFlags::argument},
    SyscallRow{TORVIK_SHARED(openat2), 437, A::open, at_path, NotifyWhen::always,
               OpenFlags::open_how},
    SyscallRow{TORVIK_SHARED(creat), 8, A::open, path, NotifyWhen::always, OpenFlags::creat},
    SyscallRow{TORVIK_SHARED(mkdir), 39, A::create, path},
    SyscallRow{TORVIK_SHARED(mkdirat), 296, A::create, at_path},
    SyscallRow{TORVIK_SHARED(rename), 38, A::rename, two_paths},
    SyscallRow{TORVIK_SHARED(renameat), 302, A::rename, at_two_paths},
    SyscallRow{TORVIK_SHARED(renameat2), 353, A::rename, at_two_paths},
    SyscallRow{TORVIK_SHARED(link), 9, A::link, two_paths},
    SyscallRow{TORVIK_SHARED(linkat), 303, A::link, at_two_paths},
    SyscallRow{TORVIK_SHARED(symlink), 83, A::link, text_to_path},
    SyscallRow{TORVIK_SHARED(symlinkat), 304, A::link, text_to_at_path},
    SyscallRow{TORVIK_SHARED(unlink), 10, A::remove, path},
    SyscallRow{TORVIK_SHARED(unlinkat), 301, A::remove, at_path},
    SyscallRow{TORVIK_SHARED(rmdir), 40, A::remove, path},
    SyscallRow{TORVIK_SHARED(truncate), 92, A::truncate, path},
    SyscallRow{"truncate64", no_call, no_call, 193, A::truncate, path},
    SyscallRow{TORVIK_SHARED(ftruncate), 93, A::truncate, descriptor},
    SyscallRow{"ftruncate64", no_call, no_call, 194, A::truncate, descriptor},
    SyscallRow{TORVIK_SHARED(getdents), 141, A::list, descriptor},
    SyscallRow{TORVIK_SHARED(getdents64), 220, A::list, descriptor},
    SyscallRow{TORVIK_SHARED(flock), 143, A::lock, descriptor},
    SyscallRow{TORVIK_SHARED(fcntl), 55, A::lock, descriptor_lock, NotifyWhen::lock_command},
    SyscallRow{"fcntl64", no_call, no_call, 221, A::lock, descriptor_lock,
               NotifyWhen::lock_command},
    SyscallRow{TORVIK_SHARED(read), 3, A::read, descriptor},
    SyscallRow{TORVIK_SHARED(pread64), 180, A::read, descriptor},
    SyscallRow{"readv", SYS_readv, x32_number(515), 145, A::read, descriptor},
    SyscallRow{"preadv", SYS_preadv, x32_number(534), 333, A::read, descriptor},
    SyscallRow{"preadv2", SYS_preadv2, x32_number(546), 378, A::read, descriptor},
    SyscallRow{TORVIK_SHARED(write), 4, A::write, descriptor_bytes, NotifyWhen::not_on_stderr},
    SyscallRow{TORVIK_SHARED(pwrite64), 181, A::write, descriptor_bytes, NotifyWhen::not_on_stderr},
    SyscallRow{"writev", SYS_writev, x32_number(516), 146, A::write, descriptor_iovec,
               NotifyWhen::not_on_stderr},
    SyscallRow{"pwritev", SYS_pwritev, x32_number(535), 334, A::write, descriptor_iovec,
               NotifyWhen::not_on_stderr},
    SyscallRow{"pwritev2", SYS_pwritev2, x32_number(547), 379, A::write, descriptor_iovec,
               NotifyWhen::not_on_stderr},
    SyscallRow{TORVIK_SHARED(sendfile), 187, A::write, out_in_count},
    SyscallRow{"sendfile64", no_call, no_call, 239, A::write, out_in_count},
    SyscallRow{TORVIK_SHARED(splice), 313, A::write, in_out_count},
    SyscallRow{TORVIK_SHARED(copy_file_range), 377, A::write, in_out_count},
};

#undef TORVIK_SHARED
#else
// An empty array of the same element type lets the functions below compile unchanged: find_call()
// then finds nothing.
constexpr std::array<SyscallRow, 0> rows{};
#endif

// F_SETLK64 and F_SETLKW64 of i386; x86_64 has no such commands.
constexpr int i386_setlk64 = 13;
constexpr int i386_setlkw64 = 14;
// The filter makes one comparison per entry, and its fcntl check serves all three ABIs, so the
// i386 values are compared for x86_64 callers too. An fcntl command missing here raises no
// notification.
constexpr std::array locks = {F_SETLK,      F_SETLKW,     F_OFD_SETLK,
                              F_OFD_SETLKW, i386_setlk64, i386_setlkw64};

}  // namespace

int SyscallRow::number(Abi abi) const {
    switch (abi) {
    case Abi::x86_64: return x86_64;
    case Abi::x32: return x32;
    case Abi::i386: return i386;
    }
    // Reached only by a value outside the enum; the filter builder skips a row that answers this.
    return no_call;
}

std::span<const SyscallRow> syscall_table() { return rows; }

const SyscallRow* find_call(Abi abi, int number) {
    // Four rows hold no_call under x86_64 and x32, so without this test a number of -1 would match
    // truncate64, the first of them.
    if (number == no_call) return nullptr;
    for (const SyscallRow& row : rows)
        if (row.number(abi) == number) return &row;
    return nullptr;
}

std::optional<Abi> abi_of(const seccomp_data& call) {
    switch (call.arch) {
    case AUDIT_ARCH_X86_64:
        // Both ABIs report the same architecture, so the number decides: 83 is mkdir under x86_64,
        // 0x40000053 is mkdir under x32. A number of -1 has the bit set too and counts as x32.
        return (static_cast<std::uint32_t>(call.nr) & x32_syscall_bit) != 0 ? Abi::x32
                                                                            : Abi::x86_64;
    case AUDIT_ARCH_I386: return Abi::i386;
    default: return std::nullopt;
    }
}

std::string_view abi_name(Abi abi) {
    switch (abi) {
    case Abi::x86_64: return "x86_64";
    case Abi::x32: return "x32";
    case Abi::i386: return "i386";
    }
    return "?";
}

// A new entry in locks needs a case here as well, or it comes back as other.
LockCommand lock_command(int command) {
    switch (command) {
    case F_SETLK: return LockCommand::setlk;
    case F_SETLKW: return LockCommand::setlkw;
    case F_OFD_SETLK: return LockCommand::ofd_setlk;
    case F_OFD_SETLKW: return LockCommand::ofd_setlkw;
    default: return LockCommand::other;
    }
}

std::span<const int> lock_commands() { return locks; }

}  // namespace torvik
