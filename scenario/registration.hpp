// The registration list of the test executable: exactly one case, fixed at build time.
#pragma once

#include "harness/registration.hpp"

#include <span>

namespace torvik {

std::span<const CaseRegistration> registered_cases();

}  // namespace torvik
