/*
 * Builds seccomp programs in classic BPF and hands them out as constant vectors. build() branches
 * on the audit architecture, then compares the call's number with the table's numbers for that
 * ABI; a match jumps to the notify return or to an argument check. Program collects the
 * instructions with named targets, which finish() turns into relative offsets once the blocks have
 * their places. The blocks share one accumulator, so a comparison tests whatever the last executed
 * load left there. asks_for_listener() repeats the filter's seccomp() test in C++ on a notified
 * call.
 */
#include "process/syscall_filter.hpp"

#include "process/syscall_table.hpp"

#include <linux/audit.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace torvik {

namespace {

#if defined(__x86_64__)
#define TORVIK_HOLDS_ARCH 1
#endif

// A BPF program with forward jumps to labels, resolved once it is whole.
class Program {
public:
    enum Label : std::size_t {
        // Stands for the following instruction and is never marked: offset() answers 0 for it
        // without looking in at_.
        next,
        allow,
        notify,
        x86_64_calls,
        x32_calls,
        i386_calls,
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
    // The label takes the index of the instruction added next, so mark() comes just before its
    // block.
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
    // A conditional jump reaches 255 instructions ahead at most: a longer table needs a long
    // jump (BPF_JA) in between.
    std::uint8_t offset(std::size_t from, Label to) const {
        if (to == next) return 0;
        // A jump counts from the instruction after it: the one at index 1 to x86_64_calls at index
        // 3 gets 3 - 1 - 1 = 1. A target behind the jump, or a label never marked (index 0), wraps
        // to a huge unsigned value and throws below.
        const std::size_t distance = at_[to] - from - 1;
        if (distance > 255) throw std::logic_error("the hold-point filter outgrew its jumps");
        return static_cast<std::uint8_t>(distance);
    }

    std::vector<sock_filter> code_;
    std::vector<Jump> jumps_;
    std::array<std::size_t, label_count> at_{};
};

// The low 32 bits of argument i (little-endian), which hold a descriptor or a command.
[[maybe_unused]] constexpr std::uint32_t argument_low(std::size_t i) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
}

[[maybe_unused]] Program::Label check_of(NotifyWhen when) {
    switch (when) {
    case NotifyWhen::always: return Program::notify;
    case NotifyWhen::not_on_stderr: return Program::check_write;
    case NotifyWhen::lock_command: return Program::check_fcntl;
    }
    return Program::notify;
}

// With the call's number loaded: a jump to its check for each row of the ABI, else allowed.
[[maybe_unused]] void calls_of(Program& program, Abi abi) {
    // Rows without a number here are skipped, as -1 would become a comparison with 0xffffffff. The
    // jumps leave the number loaded, so the caller can go on comparing it.
    for (const SyscallRow& row : syscall_table())
        if (const int number = row.number(abi); number != no_call)
            program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(number), check_of(row.notify),
                            Program::next);
}

std::vector<sock_filter> build() {
#if defined(TORVIK_HOLDS_ARCH)
    Program program;
    program.load(offsetof(seccomp_data, arch));
    // The architecture comes first because numbers overlap: 39 is mkdir under i386 but getpid
    // under x86_64.
    program.jump_if(BPF_JEQ, AUDIT_ARCH_X86_64, Program::x86_64_calls, Program::next);
    program.jump_if(BPF_JEQ, AUDIT_ARCH_I386, Program::i386_calls, Program::allow);

    program.mark(Program::x86_64_calls);
    program.load(offsetof(seccomp_data, nr));
    program.jump_if(BPF_JGE, x32_syscall_bit, Program::x32_calls, Program::next);
    calls_of(program, Abi::x86_64);
    program.jump_if(BPF_JEQ, SYS_seccomp, Program::check_seccomp, Program::allow);

    // No load is needed here: the number is still in the accumulator.
    program.mark(Program::x32_calls);
    calls_of(program, Abi::x32);
    program.ret(SECCOMP_RET_ALLOW);

    program.mark(Program::i386_calls);
    program.load(offsetof(seccomp_data, nr));
    calls_of(program, Abi::i386);
    program.ret(SECCOMP_RET_ALLOW);

    program.mark(Program::check_write);
    program.load(argument_low(0));
    program.jump_if(BPF_JEQ, 2, Program::allow, Program::notify);

    program.mark(Program::check_fcntl);
    program.load(argument_low(1));
    for (const int command : lock_commands())
        program.jump_if(BPF_JEQ, static_cast<std::uint32_t>(command), Program::notify,
                        Program::next);
    program.ret(SECCOMP_RET_ALLOW);

    program.mark(Program::check_seccomp);
    program.load(argument_low(0));
    // The operation must match before the flags are loaded; BPF_JSET then tests the one bit,
    // whatever other flags come with it.
    program.jump_if(BPF_JEQ, SECCOMP_SET_MODE_FILTER, Program::next, Program::allow);
    program.load(argument_low(1));
    program.jump_if(BPF_JSET, SECCOMP_FILTER_FLAG_NEW_LISTENER, Program::notify, Program::allow);

    // These two returns stay last, since jumps only go forward. With 39 rows, the longest jump
    // runs from index 2 to allow at 133 and skips 130 instructions.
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
    // Built on the first call, which allocates, so that call must come before the child in which
    // nothing may allocate. If build() throws, the next call tries again.
    static const std::vector<sock_filter> filter = build();
    return filter;
}

const std::vector<sock_filter>& probe_filter() {
    static const std::vector<sock_filter> filter = [] {
        std::vector<sock_filter> code;
#if defined(TORVIK_HOLDS_ARCH)
        Program program;
        program.load(offsetof(seccomp_data, arch));
        program.jump_if(BPF_JEQ, AUDIT_ARCH_X86_64, Program::next, Program::allow);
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

bool asks_for_listener(const seccomp_data& call) {
#if defined(TORVIK_HOLDS_ARCH)
    // The kernel takes the operation and the flags as unsigned ints: their low 32 bits.
    return call.arch == AUDIT_ARCH_X86_64 && call.nr == SYS_seccomp &&
           static_cast<std::uint32_t>(call.args[0]) == SECCOMP_SET_MODE_FILTER &&
           (static_cast<std::uint32_t>(call.args[1]) & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0;
#else
    (void)call;
    return false;
#endif
}

}  // namespace torvik
