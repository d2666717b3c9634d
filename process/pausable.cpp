/*
 * Sends SIGSTOP or SIGCONT through the interrupt registry, to the group or to the single process
 * as reach_ says, and turns a nonzero error number from it into an error Status.
 */
#include "process/pausable.hpp"

#include "base/interrupt.hpp"

#include <signal.h>

namespace torvik {

namespace {

Status send(pid_t leader, Pausable::Reach reach, int signal_number) {
    const int error = reach == Pausable::Reach::group
                          ? interrupt::signal_group(leader, signal_number)
                          : interrupt::signal_child(leader, signal_number);
    if (error != 0) return Error::os(error);
    return ok_status();
}

}  // namespace

Status Pausable::stop() const { return send(leader_, reach_, SIGSTOP); }
Status Pausable::resume() const { return send(leader_, reach_, SIGCONT); }

}  // namespace torvik
