// The test executable's entry: leaves a keeper behind (base/keeper.hpp), then hands the command
// line, the registration list, what the program says of itself (torvik's version, the
// compiled-in plim, the names of the case's run record) and the exploration's entry (for
// --explore) to the harness, and ends the process with the status it gives.
#include "base/keeper.hpp"
#include "explore/explore.hpp"
#include "harness/harness.hpp"
#include "scenario/registration.hpp"

#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // First, while this process has one thread and no descriptor of its own. An exploration
    // worker has a keeper already, the coordinator's; it ends its run (as on SIGTERM) when the
    // coordinator dies, even with its keeper.
    bool worker = false;
    for (int i = 1; i < argc; ++i)
        worker = worker || std::string_view(argv[i]) == "--explore-worker";
    if (worker)
        torvik::keeper::end_with_parent(SIGTERM);
    else
        torvik::keeper::start();
    const std::vector<std::string> args(argv, argv + argc);
    const torvik::About about{.version = std::string(torvik::torvik_version()),
                              .plim_path = torvik::plim_under_test(),
                              .record_names = torvik::case_record_names()};
    return torvik::harness_main(args, torvik::registered_cases(), about, torvik::explore);
}
