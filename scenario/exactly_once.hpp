// The one test case: a message sent to a live session comes out exactly once in total, on the
// listener's stream or through the hook check. Runs on the harness's case thread under the
// context's plan and keeps its run record there; passes by returning, fails by raising a
// Failure. Owns everything it creates and leaves nothing behind.
#pragma once

#include "contract/case_context.hpp"

namespace torvik {

void stream_and_hook_check_deliver_exactly_once(CaseContext& context);

}  // namespace torvik
