// The one test case: a message sent to a live session comes out exactly once in total, on the
// listener's stream or through the hook check. Runs on the harness's case thread under the
// context's plan and keeps its run record there; passes by returning, fails by raising a
// Failure. Owns everything it creates and leaves nothing behind.
#pragma once

#include "contract/case_context.hpp"

#include <chrono>

namespace torvik {

void stream_and_hook_check_deliver_exactly_once(CaseContext& context);

// The longest one run of the case may take, from its start to its end: its fixed waits (the
// settle wait, the hook pause, the delivery poll, the exit wait and the listener's output
// after its end) and an allowance for all else.
std::chrono::milliseconds longest_run();

}  // namespace torvik
