// The registration list of the test executable: exactly one case, fixed at build time; the
// names that its run record uses, for the runner to report and tally it by; and the plim it
// checks, for the reports.
#pragma once

#include "contract/registration.hpp"

#include <span>
#include <string>

namespace torvik {

std::span<const CaseRegistration> registered_cases();
RecordNames case_record_names();
std::string plim_under_test();  // the compiled-in path

}  // namespace torvik
