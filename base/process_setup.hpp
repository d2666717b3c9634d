// Start-up of the test process: SIGPIPE ignored (a write to a gone reader becomes EPIPE),
// descriptors 0, 1 and 2 open (/dev/null onto a closed one), and duplicates of 1 and 2 kept
// for the harness's own output, which must reach the terminal while a case's output is
// captured. Call once, from the main thread, before any other thread starts.
#pragma once

#include "base/fd.hpp"

namespace torvik {

struct HarnessStreams {
    Fd out;  // close-on-exec duplicates; invalid when the duplicate could not be made
    Fd err;
    int out_fd() const { return out.valid() ? out.get() : 1; }
    int err_fd() const { return err.valid() ? err.get() : 2; }
};

HarnessStreams prepare_process();

}  // namespace torvik
