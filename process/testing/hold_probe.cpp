// A held child for the hold tests, run in the isolated home as its working directory.
//   hold_probe unreadable THREADS [stay]
//       THREADS threads each name a path in a page registered with userfaultfd and never
//       filled (so that reading it waits in the kernel for good); once they all sleep in their
//       openat, the main thread makes ordinary calls (mkdir d0 ... d9, a line on standard
//       output) and exits, which ends the other threads too; with `stay`, it first waits for a
//       line on standard input. Exit 77: userfaultfd is refused here.
//   hold_probe own-listener
//       installs a seccomp filter of its own with a new listener and prints the outcome:
//       "listener" or "refused <errno name>".
//   hold_probe every-call
//       makes each x86_64 call of the table of notified calls once (raw, whatever it returns)
//       on files it makes in its working directory (f, d, ...) and on standard output.
//   hold_probe other-abis
//       makes a mkdir through the i386 ABI (int $0x80: "i386" then, else "no i386") and one
//       through the x32 ABI (its number with the x32 bit), and prints what each returned.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int refused_here = 77;

// The first word of the thread's /proc syscall file: its system call's number while it sleeps
// in one, "running" while it runs.
std::string syscall_of(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string word;
    in >> word;
    return word;
}

int unreadable(int threads, bool stay) {
    const long uffd = ::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
    if (uffd < 0) {
        std::cout << "userfaultfd refused: " << std::strerror(errno) << "\n";
        return refused_here;
    }
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (::ioctl(static_cast<int>(uffd), UFFDIO_API, &api) != 0) return refused_here;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    void* page = ::mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 1;
    uffdio_register registration{};
    registration.range.start = reinterpret_cast<std::uintptr_t>(page);
    registration.range.len = static_cast<std::uint64_t>(page_size);
    registration.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(static_cast<int>(uffd), UFFDIO_REGISTER, &registration) != 0) return refused_here;

    // Each waits for good: nobody fills the page. The process's exit ends them.
    std::vector<pid_t> tids(static_cast<std::size_t>(threads), 0);
    for (pid_t& tid : tids)
        std::thread([&tid, page] {
            __atomic_store_n(&tid, static_cast<pid_t>(::syscall(SYS_gettid)), __ATOMIC_RELEASE);
            (void)::syscall(SYS_openat, AT_FDCWD, page, O_RDONLY);
        }).detach();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const pid_t& slot : tids) {
        for (;;) {
            const pid_t tid = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
            if (tid != 0 && syscall_of(tid) == std::to_string(SYS_openat)) break;
            if (std::chrono::steady_clock::now() > give_up) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (int i = 0; i < 10; ++i)
        if (::mkdir(("d" + std::to_string(i)).c_str(), 0700) != 0) return 4;
    std::cout << "went on" << std::endl;
    if (stay) {
        std::string line;
        std::getline(std::cin, line);
    }
    // exit_group: the threads in their openat end with the process.
    std::_Exit(0);
}

int own_listener() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow};
    const long fd =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (fd >= 0)
        std::cout << "listener\n";
    else
        std::cout << "refused " << (errno == EBUSY ? "EBUSY" : std::strerror(errno)) << "\n";
    return 0;
}

// Each call as the kernel takes it: no C library wrapper picks another call for it.
template <class... Args>
long raw(long number, Args... args) {
    return ::syscall(number, args...);
}

int every_call() {
    if (::mkdir("d", 0700) != 0) return 1;
    const int fd = static_cast<int>(raw(SYS_openat, AT_FDCWD, "f", O_RDWR | O_CREAT, 0600));
    const int dir = static_cast<int>(raw(SYS_openat, AT_FDCWD, "d", O_RDONLY | O_DIRECTORY));
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dir < 0 || null < 0 || ::dup2(null, 9) != 9) return 1;
    char buffer[2] = {'a', 'b'};
    iovec vector{buffer, sizeof buffer};
    open_how how{.flags = O_RDONLY, .mode = 0, .resolve = 0};
    struct flock lock {};
    lock.l_type = F_WRLCK;
    loff_t offset = 0;

    raw(SYS_open, "f", O_RDONLY);
    raw(SYS_openat, AT_FDCWD, "f", O_RDWR | O_TRUNC);
    raw(SYS_openat2, AT_FDCWD, "f", &how, sizeof how);
    raw(SYS_creat, "c", 0600);
    raw(SYS_mkdir, "m", 0700);
    raw(SYS_mkdirat, AT_FDCWD, "m2", 0700);
    raw(SYS_rename, "c", "c2");
    raw(SYS_renameat, AT_FDCWD, "c2", AT_FDCWD, "c3");
    raw(SYS_renameat2, AT_FDCWD, "c3", AT_FDCWD, "c4", 0);
    raw(SYS_link, "c4", "l1");
    raw(SYS_linkat, AT_FDCWD, "c4", AT_FDCWD, "l2", 0);
    raw(SYS_symlink, "c4", "s1");
    raw(SYS_symlinkat, "c4", AT_FDCWD, "s2");
    raw(SYS_unlink, "l1");
    raw(SYS_unlinkat, AT_FDCWD, "l2", 0);
    raw(SYS_rmdir, "m");
    raw(SYS_truncate, "f", 0);
    raw(SYS_ftruncate, fd, 0);
    raw(SYS_getdents, dir, buffer, sizeof buffer);
    raw(SYS_getdents64, dir, buffer, sizeof buffer);
    raw(SYS_flock, fd, LOCK_EX);
    raw(SYS_fcntl, fd, F_SETLK, &lock);
    raw(SYS_write, fd, buffer, 1);
    raw(SYS_read, fd, buffer, 1);
    raw(SYS_pread64, fd, buffer, 1, 0);
    raw(SYS_readv, fd, &vector, 1);
    raw(SYS_preadv, fd, &vector, 1, 0, 0);
    raw(SYS_preadv2, fd, &vector, 1, 0, 0, 0);
    // Standard output is the test's pipe: the positioned writes fail (ESPIPE) once notified.
    raw(SYS_write, 1, buffer, 2);
    raw(SYS_pwrite64, 1, buffer, 2, 0);
    raw(SYS_writev, 1, &vector, 1);
    raw(SYS_pwritev, 1, &vector, 1, 0, 0);
    raw(SYS_pwritev2, 1, &vector, 1, 0, 0, 0);
    raw(SYS_sendfile, 1, fd, nullptr, 1);
    raw(SYS_splice, fd, &offset, 1, nullptr, 1, 0);
    raw(SYS_copy_file_range, fd, nullptr, 1, nullptr, 1, 0);
    raw(SYS_copy_file_range, fd, nullptr, 9, nullptr, 1, 0);
    return 0;
}

sigjmp_buf no_i386;

// int $0x80 from a 64-bit process reaches the i386 table, with 32-bit arguments: the path
// must lie below 4 GiB. A kernel without i386 emulation faults instead.
long i386_mkdir(const char* path) {
    long result = 0;
    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "a"(39L), "b"(path), "c"(0700L)  // i386's mkdir
                     : "memory");
    return result;
}

int other_abis() {
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return 1;
    std::strcpy(static_cast<char*>(low), "i386");
    struct sigaction fault {};
    fault.sa_handler = [](int) { siglongjmp(no_i386, 1); };
    ::sigaction(SIGSEGV, &fault, nullptr);
    if (sigsetjmp(no_i386, 1) == 0)
        std::cout << "i386 " << i386_mkdir(static_cast<const char*>(low)) << std::endl;
    else
        std::cout << "no i386" << std::endl;
    constexpr long x32_bit = 0x40000000;
    const long x32 = ::syscall(x32_bit | SYS_mkdir, "x32", 0700);
    std::cout << "x32 " << (x32 < 0 ? -errno : x32) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "unreadable" && argc > 2)
        return unreadable(std::atoi(argv[2]), argc > 3 && std::string(argv[3]) == "stay");
    if (mode == "own-listener") return own_listener();
    if (mode == "every-call") return every_call();
    if (mode == "other-abis") return other_abis();
    std::cerr << "usage: hold_probe unreadable THREADS [stay] | own-listener | every-call | "
                 "other-abis\n";
    return 2;
}
