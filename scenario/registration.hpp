// The registration list of the test executable: exactly one case, fixed at build time, and
// the names that its run record uses, for the runner to report and tally it by.
#pragma once

#include "contract/registration.hpp"

#include <span>

namespace torvik {

std::span<const CaseRegistration> registered_cases();
RecordNames case_record_names();

}  // namespace torvik
