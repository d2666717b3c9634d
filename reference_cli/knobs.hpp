// The stress knobs: environment variables that widen a race window by making the reference
// plim wait at a chosen point (PLIM_REF_CLAIM_DELAY_US in Claimer, PLIM_REF_START_DELAY_US in
// the listener). Reading one throws CliError for a value it cannot use; sleeping blocks the
// calling thread. Any thread.
#pragma once

#include <cstdint>

namespace torvik::refcli {

// The knob `name` as microseconds, 0 when unset or empty; at most 60 s.
std::uint64_t microseconds_from_env(const char* name);

void sleep_us(std::uint64_t us);

}  // namespace torvik::refcli
