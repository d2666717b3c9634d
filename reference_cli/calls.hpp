// The four calls. Each returns the process's exit status or throws UsageError / CliError;
// run_hook_check never throws and always returns 0. run_listen blocks until a stop request
// (on inotify and a timeout, never spinning); run_stop blocks up to 5 s. Main thread only.
#pragma once

#include "command_line.hpp"

namespace torvik::refcli {

int run_listen(const ListenCall& call);
int run_send(const SendCall& call);
int run_hook_check();
int run_stop(const StopCall& call);

}  // namespace torvik::refcli
