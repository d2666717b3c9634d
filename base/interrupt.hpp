// Interrupts from outside: SIGINT (Ctrl-C), SIGTERM (a CI runner giving up), SIGHUP (the
// terminal closed), SIGQUIT, or any other signal that would end the process by default and can
// be caught (SIGUSR1, SIGALRM, a real-time signal, ...; not SIGPIPE, which is ignored, nor those
// that report a fault of the process itself) ends the run at once and leaves nothing behind,
// whoever sent it: a plim may signal torvik too. install() blocks them in the calling thread, and
// so in every thread started after it, and starts a watcher thread that waits for them. On one, the
// watcher takes the registry for good, kills the process group of every child recorded here and
// reaps the child, ends the strays, removes every recorded directory (through the descriptor pinned
// when it was made: PinnedDirectory), prints one line and ends the process with 128 + the signal
// number. Recording, removing and forgetting happen under the same lock as the watcher's work, so
// nothing escapes it and nothing is removed by two threads at once. Any thread.
#pragma once

#include "base/pinned_directory.hpp"
#include "base/result.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::interrupt {

// Sets aside the descriptors that a removal needs when the process has used up all others.
// install() does it too; called first thing, before anything else opens a descriptor, it gets
// one even under the tightest limit. Main thread, before any other thread starts.
void reserve_descriptor();

// Call once, from the main thread, before any other thread starts. The watcher's line, and the
// name of a directory that cannot be removed, go to message_fd.
void install(int message_fd);

// Takes the registry for good as the process goes on to end by itself: a watcher that has
// begun ends the process first (with its line and its status), and a signal from now on
// changes nothing. Blocks until the registry is free. Main thread, once the run is over.
void close_registry();

// Holds the registry while a resource is created and recorded, or removed and forgotten. Once
// the watcher has begun it holds the registry itself, and a Recording waits until the process
// has ended; a watcher that begins while a Recording is held waits for its end.
enum class Ending { kill, terminate };
inline constexpr int terminate_grace_ms = 10'000;
// How long the watcher waits for the processes it killed as strays, and for those that come
// back to it as they die, to be gone before it ends.
inline constexpr int stray_reap_ms = 1'000;

class Recording {
public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // A started child, which leads a process group of its own. On an interrupt its group is
    // killed; a child recorded with Ending::terminate (a copy of this program, which leaves
    // nothing behind by itself) first gets the same signal and up to terminate_grace to end.
    void child(pid_t pid, Ending ending = Ending::kill) const;
    // A directory this process made, pinned when it was made; its path is its name here. On
    // an interrupt it is removed through its descriptor (PinnedDirectory::remove).
    void directory(PinnedDirectory directory) const;
    // Removes the recorded directory made at `path` with everything in it, through its pinned
    // descriptor (with the descriptors that the registry keeps in reserve set free for it), and
    // forgets it, whether or not it could be removed: the error says what was left and why.
    // A path not recorded (removed already) is no error.
    Status remove_directory(const std::filesystem::path& path) const;
};

// Recording().remove_directory(path); a directory that could not be removed is named, with
// the reason, on the message descriptor.
Status remove_directory(const std::filesystem::path& path);

// The last words of an interrupted run: the watcher calls them with the signal and its line
// (without "torvik: " and the line end) after its clean-up and its line, just before the
// process ends; the harness ends its report there. They run on the watcher's thread while
// other threads go on, and must return within a bound of their own. Set under the registry
// (so a hook is never replaced while the watcher runs it: setting waits as a Recording does);
// nullptr clears it. Any thread.
using LastWords = void (*)(int signal_number, std::string_view line);
void set_last_words(LastWords words);

// The registry is the one owner of this process's children: a child is recorded from its start
// (under the Recording that covers the start) until reap_child, and while it is recorded it is
// at most a zombie, so its pid, its group's id too, names no other process. A pid that is not
// recorded (reaped already, by its owner or by the watcher) gets no signal and no wait.

// Sends a signal to the process group of a recorded child: 0, or the errno of kill; ESRCH for a
// pid that is not recorded.
int signal_group(pid_t pid, int signal_number);
// The same to the recorded child alone.
int signal_child(pid_t pid, int signal_number);
// Reaps a recorded child that has exited (call only once a wait has seen its exit: the reaping
// holds the registry): what is left of its group is killed first, while the child's pid still
// names the group, then it is reaped and forgotten. Its wait status; ECHILD when not recorded.
Result<int> reap_child(pid_t pid);

// The stray hunt, of the normal path and of the watcher alike: kills every child of this
// process that is not recorded (one that left its call's group and came back to this process,
// the subreaper of what it starts), with the process group it leads, and those that come back
// to it as they die, and reaps each, all within stray_reap_ms; reaps, without naming them,
// those that had ended. Names those that are no member of a group killed already (a recorded
// child's, or one killed in this hunt), whose members are only slow to die. Only this
// process's own children are read. Any thread; blocks while the registry is held.
struct Stray {
    pid_t pid;
    std::string command;  // from /proc/<pid>/cmdline, its arguments joined by spaces
    pid_t group = 0;      // the process group it is in
};
std::vector<Stray> end_strays();
// A look of the hunt that kills nothing: reaps the children of this process that are not
// recorded and have ended, and gives those that run on, but for the members of a group that was
// killed already (a reaped child's), which are only slow to die. Only this process's own
// children are read. Any thread; blocks while the registry is held.
std::vector<Stray> reap_strays();

// The signals that the watcher takes as an interrupt.
sigset_t interrupt_signals();
// SIGINT, ..., SIGRTMIN+3.
std::string signal_name(int signal_number);

// This process runs under a keeper (base/keeper.hpp), whose death sends it death_signal: the
// watcher then ends the run as on an interrupt, and its line says that the keeper ended. Call
// before install.
void expect_keeper(pid_t keeper, int death_signal);

}  // namespace torvik::interrupt
