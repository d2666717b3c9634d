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
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "unreadable" && argc > 2)
        return unreadable(std::atoi(argv[2]), argc > 3 && std::string(argv[3]) == "stay");
    if (mode == "own-listener") return own_listener();
    std::cerr << "usage: hold_probe unreadable THREADS [stay] | own-listener\n";
    return 2;
}
