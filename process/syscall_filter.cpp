#include "process/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace torvik {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t own_arch = AUDIT_ARCH_X86_64;
// x32 calls share the architecture's audit number with this bit set in the call number.
constexpr std::uint32_t x32_bit = 0x40000000;
#define TORVIK_HOLDS_ARCH 1
#endif

struct Named {
    int number;
    std::string_view name;
};

#define TORVIK_CALL(name) \
    Named { SYS_##name, #name }

#if defined(TORVIK_HOLDS_ARCH)
// Notified unless their first argument is descriptor 2.
constexpr std::array writes = {
    TORVIK_CALL(write),   TORVIK_CALL(pwrite64), TORVIK_CALL(writev),
    TORVIK_CALL(pwritev), TORVIK_CALL(pwritev2),
};
// Always notified; the classifier tells which of them touch the home.
constexpr std::array always = {
    TORVIK_CALL(open),      TORVIK_CALL(openat),    TORVIK_CALL(openat2),
    TORVIK_CALL(creat),     TORVIK_CALL(rename),    TORVIK_CALL(renameat),
    TORVIK_CALL(renameat2), TORVIK_CALL(link),      TORVIK_CALL(linkat),
    TORVIK_CALL(symlink),   TORVIK_CALL(symlinkat), TORVIK_CALL(unlink),
    TORVIK_CALL(unlinkat),  TORVIK_CALL(mkdir),     TORVIK_CALL(mkdirat),
    TORVIK_CALL(rmdir),     TORVIK_CALL(getdents),  TORVIK_CALL(getdents64),
    TORVIK_CALL(flock),     TORVIK_CALL(read),      TORVIK_CALL(pread64),
    TORVIK_CALL(readv),     TORVIK_CALL(preadv),    TORVIK_CALL(preadv2),
    TORVIK_CALL(ftruncate), TORVIK_CALL(truncate),  TORVIK_CALL(copy_file_range),
    TORVIK_CALL(sendfile),  TORVIK_CALL(splice),
};
constexpr Named fcntl_call = TORVIK_CALL(fcntl);
// Notified when it installs a filter with a new listener.
constexpr Named seccomp_call = TORVIK_CALL(seccomp);
constexpr std::array lock_commands = {F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW};
#endif

#undef TORVIK_CALL

// A BPF program with forward jumps to labels, resolved once it is whole.
class Program {
public:
    enum Label : std::size_t {
        next,
        allow,
        notify,
        check_write,
        check_fcntl,
        check_seccomp,
        label_count
    };

    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    void jump_if(std::uint16_t op, std::uint32_t value, Label yes, Label no) {
        jumps_.push_back({code_.size(), yes, no});
        code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, value, 0, 0));
    }
    void mark(Label label) { at_[label] = code_.size(); }

    std::vector<sock_filter> finish() && {
        for (const Jump& jump : jumps_) {
            code_[jump.at].jt = offset(jump.at, jump.yes);
            code_[jump.at].jf = offset(jump.at, jump.no);
        }
        return std::move(code_);
    }

private:
    struct Jump {
        std::size_t at;
        Label yes;
        Label no;
    };
    std::uint8_t offset(std::size_t from, Label to) const {
        if (to == next) return 0;
        return static_cast<std::uint8_t>(at_[to] - from - 1);
    }

    std::vector<sock_filter> code_;
    std::vector<Jump> jumps_;
    std::array<std::size_t, label_count> at_{};
};

// The low 32 bits of argument i (little-endian), which hold a descriptor or a command.
[[maybe_unused]] constexpr std::uint32_t argument_low(std::size_t i) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
}

std::vector<sock_filter> build() {
#if defined(TORVIK_HOLDS_ARCH)
    Program program;
    program.load(offsetof(seccomp_data, arch));
    program.jump_if(BPF_JEQ, own_arch, Program::next, Program::allow);
    program.load(offsetof(seccomp_data, nr));
    program.jump_if(BPF_JGE, x32_bit, Program::allow, Program::next);
    for (const Named& call : writes)
        program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(call.number), Program::check_write,
                        Program::next);
    program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(fcntl_call.number), Program::check_fcntl,
                    Program::next);
    program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(seccomp_call.number),
                    Program::check_seccomp, Program::next);
    for (const Named& call : always)
        program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(call.number), Program::notify,
                        Program::next);
    program.ret(SECCOMP_RET_ALLOW);

    program.mark(Program::check_write);
    program.load(argument_low(0));
    program.jump_if(BPF_JEQ, 2, Program::allow, Program::notify);

    program.mark(Program::check_fcntl);
    program.load(argument_low(1));
    for (const int command : lock_commands)
        program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(command), Program::notify,
                        Program::next);
    program.ret(SECCOMP_RET_ALLOW);

    program.mark(Program::check_seccomp);
    program.load(argument_low(0));
    program.jump_if(BPF_JEQ, SECCOMP_SET_MODE_FILTER, Program::next, Program::allow);
    program.load(argument_low(1));
    program.jump_if(BPF_JSET, SECCOMP_FILTER_FLAG_NEW_LISTENER, Program::notify, Program::allow);

    program.mark(Program::notify);
    program.ret(SECCOMP_RET_USER_NOTIF);
    program.mark(Program::allow);
    program.ret(SECCOMP_RET_ALLOW);
    return std::move(program).finish();
#else
    return {};
#endif
}

}  // namespace

const std::vector<sock_filter>& hold_point_filter() {
    static const std::vector<sock_filter> filter = build();
    return filter;
}

const std::vector<sock_filter>& probe_filter() {
    static const std::vector<sock_filter> filter = [] {
        std::vector<sock_filter> code;
#if defined(TORVIK_HOLDS_ARCH)
        Program program;
        program.load(offsetof(seccomp_data, arch));
        program.jump_if(BPF_JEQ, own_arch, Program::next, Program::allow);
        program.load(offsetof(seccomp_data, nr));
        program.jump_if(BPF_JEQ, SYS_getppid, Program::notify, Program::allow);
        program.mark(Program::notify);
        program.ret(SECCOMP_RET_USER_NOTIF);
        program.mark(Program::allow);
        program.ret(SECCOMP_RET_ALLOW);
        code = std::move(program).finish();
#endif
        return code;
    }();
    return filter;
}

std::string_view syscall_name(int number) {
#if defined(TORVIK_HOLDS_ARCH)
    for (const Named& call : writes)
        if (call.number == number) return call.name;
    for (const Named& call : always)
        if (call.number == number) return call.name;
    if (number == fcntl_call.number) return fcntl_call.name;
    if (number == seccomp_call.number) return seccomp_call.name;
#endif
    (void)number;
    return "syscall";
}

bool asks_for_listener(const seccomp_data& call) {
#if defined(TORVIK_HOLDS_ARCH)
    // The kernel takes the operation and the flags as unsigned ints: their low 32 bits.
    return call.arch == own_arch && call.nr == seccomp_call.number &&
           static_cast<std::uint32_t>(call.args[0]) == SECCOMP_SET_MODE_FILTER &&
           (static_cast<std::uint32_t>(call.args[1]) & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0;
#else
    (void)call;
    return false;
#endif
}

}  // namespace torvik
