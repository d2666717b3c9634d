// The test executable's entry: hands the command line and the registration list to the
// harness and ends the process with the status it gives.
#include "harness/harness.hpp"
#include "scenario/registration.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return torvik::harness_main(args, torvik::registered_cases());
}
