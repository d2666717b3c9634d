// Strays: processes that left the process group of a call (setsid, setpgid) and so escape the
// kill that ends the group. This process is the subreaper of what it starts, so such a process
// comes back to it once its parent has died; end_strays (the registry's one hunt,
// base/interrupt.hpp) finds those, kills them and reaps them, and stray_warnings puts them in
// words. Recorded children (a Child handle's, from its spawn until its reaping) are never
// touched here: their owner reaps them. Any thread.
#pragma once

#include "base/interrupt.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace torvik {

// Makes this process the subreaper of its descendants; false when the kernel refuses.
bool become_subreaper();

using interrupt::end_strays;
using interrupt::Stray;

// "process 1234 "sleep 60" had left its call's process group; it was killed after the send",
// one per stray: the call is the one after which it came back, its command line tells whose.
std::vector<std::string> stray_warnings(std::string_view call, const std::vector<Stray>& strays);

}  // namespace torvik
