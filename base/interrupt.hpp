// Interrupts from outside: SIGINT (Ctrl-C) or SIGTERM (a CI runner giving up) ends the run at
// once and leaves nothing behind. install() blocks both signals in the calling thread, and so in
// every thread started after it, and starts a watcher thread that waits for them. On one, the
// watcher takes the registry for good, kills and reaps every child recorded here, removes every
// recorded directory, prints one line and ends the process with 128 + the signal number.
// Recording happens under the same lock as the act it records, so nothing escapes. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace torvik::interrupt {

// Call once, from the main thread, before any other thread starts. The watcher's line goes to
// message_fd.
void install(int message_fd);

// Holds the registry while one resource is created and recorded. Once the watcher has begun it
// holds the registry itself, and a Recording waits until the process has ended.
class Recording {
public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    void child(pid_t pid) const;
    void directory(const std::filesystem::path& path) const;
};

// Sends a signal to a recorded child: 0, or the errno of kill; a pid that is no longer recorded
// (reaped, by its owner or by the watcher) gets none, and the result is ESRCH.
int signal_child(pid_t pid, int signal_number);
// The same to the recorded child's whole process group (the child leads it).
int signal_group(pid_t pid, int signal_number);
// A child that has exited, before it is reaped: from then on the watcher leaves its pid alone.
void forget_child(pid_t pid);
// A directory that has been removed.
void forget_directory(const std::filesystem::path& path);

}  // namespace torvik::interrupt
