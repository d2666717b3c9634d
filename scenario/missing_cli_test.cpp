// Built with a CLI path that does not exist.
#include "scenario/plim_calls.hpp"

#include "contract/failure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace torvik {
namespace {

TEST(MissingCli, StartFailuresNameTheStepAndTheOsError) {
    // temp_directory_path() throws when there is no such directory, so the NotFound expected below
    // cannot stem from a missing home.
    const std::filesystem::path home = std::filesystem::temp_directory_path();
    const std::string not_found =
        R"(OsError { kind: NotFound, code: 2, message: "No such file or directory" })";
    const struct {
        const char* what;
        std::function<void()> call;
        std::string message;
    } rows[] = {
        {"spawn_cli", [&] { (void)spawn_cli(home, {"poll"}, {}); }, "spawn failed: " + not_found},
        {"run_hook_check", [&] { (void)run_hook_check(home, "sess"); },
         "spawn hook-check failed: " + not_found},
    };
    // ADD_FAILURE records a call that returned without ending the test, so the next row still
    // runs. Only a Failure is caught: another exception leaves the loop and fails the test as a
    // whole.
    for (const auto& row : rows) {
        try {
            row.call();
            ADD_FAILURE() << row.what << " did not fail";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.message(), row.message) << row.what;
        }
    }
}

}  // namespace
}  // namespace torvik
