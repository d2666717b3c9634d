#include "base/keeper.hpp"

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/leftovers.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace torvik::keeper {

namespace {

constexpr int keeper_hunts = 5;  // at most; each is bounded by interrupt::stray_reap_ms

void say(const std::string& line) {
    (void)write_all(STDERR_FILENO, line);  // a closed stderr changes nothing about the outcome
}

// The run has ended: what it left running ends too (a run killed by a signal could end
// nothing), and what it left in TMPDIR is removed; then the keeper ends with its status.
[[noreturn]] void finish(pid_t run, int status) {
    // The keeper is the last that can end them: a hunt ends when one look finds nothing new, but
    // the middle of a double fork that a killed call began may hand its child on a moment later
    // (seen under ThreadSanitizer's slower exits), so it hunts again until a hunt finds none.
    std::size_t stopped = 0;
    for (int hunt = 0; hunt < keeper_hunts; ++hunt) {
        const std::size_t found = interrupt::end_strays().size();
        if (found == 0) break;
        stopped += found;
    }
    if (WIFEXITED(status)) {
        if (stopped > 0)
            say("torvik: stopped " + std::to_string(stopped) +
                " process(es) that the run left running\n");
        ::_exit(WEXITSTATUS(status));
    }
    const int signal_number = WTERMSIG(status);
    const leftovers::Swept swept = leftovers::sweep(leftovers::temp_dir());
    say("torvik: the run process " + std::to_string(run) + " was killed by " +
        interrupt::signal_name(signal_number) + "; stopped " + std::to_string(stopped) +
        " process(es) it left, " +
        (swept.empty() ? std::string("nothing of it was left in TMPDIR")
                       : "removed what it left: " + leftovers::describe(swept)) +
        "\n");
    ::_exit(128 + signal_number);
}

// The keeper's whole life: every signal in `waited` is taken here, one at a time.
[[noreturn]] void keep(pid_t run, const sigset_t& waited) {
    for (;;) {
        siginfo_t info{};
        const int signal_number = ::sigwaitinfo(&waited, &info);
        if (signal_number < 0) continue;
        switch (signal_number) {
        case SIGCHLD:
            // The run is the only child until it ends; then what it left comes back here.
            for (;;) {
                int status = 0;
                const pid_t ended = ::waitpid(-1, &status, WNOHANG);
                if (ended <= 0) break;
                if (ended == run) finish(run, status);
            }
            break;
        case SIGTSTP:  // Ctrl-Z: the run stops with the keeper, and goes on with it
            ::kill(run, SIGTSTP);
            ::kill(::getpid(), SIGSTOP);
            break;
        case SIGCONT: ::kill(run, SIGCONT); break;
        default:
            // The run is an unreaped child: its pid is still its own.
            ::kill(run, signal_number);
            break;
        }
    }
}

// Whether pid runs the same executable file as this process.
bool runs_this_program(pid_t pid) {
    struct stat mine {};
    struct stat theirs {};
    return ::stat("/proc/self/exe", &mine) == 0 &&
           ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace

void start() {
    const pid_t keeper = ::getpid();
    sigset_t waited = interrupt::interrupt_signals();
    for (const int signal_number : {SIGCHLD, SIGTSTP, SIGCONT}) sigaddset(&waited, signal_number);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &waited, &before);
    // An ignored SIGCHLD would reap the run behind the keeper's back (and the run's children
    // behind the run's).
    ::signal(SIGCHLD, SIG_DFL);
    // Before the fork: what the run leaves when it dies comes back here, never to init.
    const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    const pid_t run = subreaper ? ::fork() : -1;
    if (run < 0) {  // no keeper: the run goes on in this process, as it would have
        if (subreaper) (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    if (run > 0) keep(run, waited);
    // The run. The interrupts stay blocked until the watcher waits for them, so that one that
    // comes meanwhile ends the run with its line all the same.
    sigset_t mask = before;
    sigset_t interrupts = interrupt::interrupt_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&interrupts, signal_number) == 1) sigaddset(&mask, signal_number);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    (void)::setpgid(0, 0);  // out of reach of a kill of the keeper's group
    interrupt::expect_keeper(keeper, death_signal);
    (void)::prctl(PR_SET_PDEATHSIG, death_signal, 0, 0, 0);
    // A keeper that died before the prctl sent nothing.
    if (::getppid() != keeper) ::kill(::getpid(), death_signal);
}

void end_with_parent(int signal_number) {
    // Blocked until the watcher waits for it, so that it is not lost before.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, signal_number);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    (void)::prctl(PR_SET_PDEATHSIG, signal_number, 0, 0, 0);
    // A parent that died before the prctl sent nothing. This process then has the subreaper
    // above it as its parent: the keeper (which ends this process itself), or, with the keeper
    // dead too, some other program.
    if (!runs_this_program(::getppid())) ::kill(::getpid(), signal_number);
}

}  // namespace torvik::keeper
