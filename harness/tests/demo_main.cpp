// harness_demo: harness_main over cases made for the harness's tests. DEMO_CASES names the
// cases to register, comma-separated, in order; DEMO_TRACE names a file that every entry
// appends a line to; DEMO_NOTICE_AFTER_MS sets the long-running notice's threshold;
// DEMO_AFTER_RUN is a line that main prints once harness_main has returned; DEMO_PLIM_PATH
// replaces the plim path that the demo says it checks (empty: none).
#include "base/activity.hpp"
#include "base/fd.hpp"
#include "harness/harness_settings.hpp"
#include "harness/tests/demo_cases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvik {
namespace {

// Leaves one line per entered case, so that a test can count the entries that were really called.
// Cases call it first, before anything that throws or blocks; without DEMO_TRACE it does nothing.
void note_entry() {
    const char* path = std::getenv("DEMO_TRACE");
    if (path == nullptr) return;
    // Append mode lets the cases of one run add to the same file. A file that cannot be opened is
    // passed over, so tracing does not change a case's outcome.
    const Fd file(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (file) (void)write_all(file.get(), "entered\n");
}

Pass passes(CaseContext&) {
    note_entry();
    return {};
}

Pass spawn_fails(CaseContext&) {
    note_entry();
    demo::raise_spawn_failure();
}

Pass throws_runtime_error(CaseContext&) {
    note_entry();
    throw std::runtime_error("boom from the case");
}

Pass throws_int(CaseContext&) {
    note_entry();
    // An int has no what(), and a handler for std::exception does not see it; only a catch-all
    // does.
    throw 42;
}

// Writes by four routes: iostream, a bare descriptor, a child process and stdio. A capture has to
// work on descriptors 1 and 2 themselves to get them all, since replacing a stream's buffer would
// miss the child and the raw write.
Pass prints_then_fails(CaseContext&) {
    note_entry();
    std::cerr << "iostream-err\n";
    (void)write_all(2, "raw-fd-2\n");
    // The child inherits descriptor 1. If it fails, the case ends with another message than the
    // one the tests look for.
    if (std::system("echo child-out") != 0) fail_missing("the child failed");
    std::printf("stdio-out-without-line-end");  // still in stdio's buffer when the case ends
    fail_missing("printed then failed");
}

Pass prints_junk_then_fails(CaseContext&) {
    note_entry();
    (void)write_all(1, demo::junk_bytes);
    demo::raise_junk_failure();
}

Pass reports_its_thread_name(CaseContext&) {
    note_entry();
    // Linux keeps at most 15 bytes and a terminator of a thread's name, so 64 is ample.
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0)
        fail_missing("no thread name");
    std::printf("%s\n", name);
    return {};
}

// Passes once its stdin has ended: the test decides when.
Pass waits_for_stdin(CaseContext&) {
    note_entry();
    (void)read_to_end(0);
    return {};
}

// What the harness must have set up before calling any case.
Pass checks_process_setup(CaseContext&) {
    note_entry();
    // The problems are gathered in one text, so that a single failure names them all.
    std::string problems;
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) problems += " fd " + std::to_string(fd) + " closed;";
    // With a null new action, sigaction only reports the current one and changes nothing.
    struct sigaction action = {};
    ::sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_IGN) problems += " SIGPIPE not ignored;";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) fail_missing("cannot read /proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Passed over are the dot entries, the three standard descriptors and the descriptor that
        // opendir opened for this very loop.
        if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) continue;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            problems += " fd " + std::to_string(fd) + " inheritable;";
    }
    ::closedir(dir);
    if (!problems.empty()) fail_missing("process setup:" + problems);
    return {};
}

// The entry neither returns a Pass nor throws an exception of its own, so the harness has to
// notice by other means that the thread ended.
Pass exits_its_thread(CaseContext&) {
    note_entry();
    ::pthread_exit(nullptr);
}

Pass passes_with_warnings(CaseContext& context) {
    note_entry();
    // The record goes into the context, not into the returned Pass; run_case takes it from there
    // once the thread has ended.
    context.record = demo::warned_pass_record();
    return {};
}

Pass passes_overloaded(CaseContext& context) {
    note_entry();
    // With no run warnings given, the record holds the machine's warning alone, which strict mode
    // must let pass.
    context.record = demo::overloaded_pass_record({});
    return {};
}

Pass passes_overloaded_and_warned(CaseContext& context) {
    note_entry();
    context.record =
        demo::overloaded_pass_record({"the listener did not exit after the stop and was killed"});
    return {};
}

Pass fails_with_a_record(CaseContext& context) {
    note_entry();
    // The record must be in place before the raise, which leaves the entry; the context belongs to
    // the caller and outlives the unwinding.
    context.record = demo::failed_record();
    demo::raise_spawn_failure();
}

// Runs the step "send" until its stdin has ended.
Pass waits_in_a_step(CaseContext&) {
    note_entry();
    // Begun before the read blocks, so that "send" is the current step during the whole wait. It
    // is left open, as run_case clears the step for the next case.
    activity::begin("send");
    (void)read_to_end(0);
    return {};
}

Pass must_fail_and_fails(CaseContext&) {
    note_entry();
    fail_missing("failing, as it must");
}

// Builds a registration with a made-up position that the tests expect word for word. end_col is 5
// plus the name's length: "passes" has 6 letters, which gives 11.
constexpr CaseRegistration demo_case(std::string_view name, CaseEntry entry,
                                     ExpectedOutcome expected = ExpectedOutcome::must_complete) {
    return {.name = name,
            .source_path = "harness/tests/demo_main.cpp",
            .start_line = 7,
            .start_col = 5,
            .end_line = 7,
            .end_col = static_cast<std::uint32_t>(5 + name.size()),
            .ignore = false,
            .ignore_message = std::nullopt,
            .expected_outcome = expected,
            .kind = CaseKind::unit_test,
            .entry = entry};
}

constexpr CaseRegistration ignored_case() {
    CaseRegistration registration = demo_case("ignored_case", passes);
    registration.ignore = true;
    registration.ignore_message = "not today";
    return registration;
}

// The order here does not matter to a run, since DEMO_CASES sets it. Names must be unique, because
// main registers every entry whose name equals the one asked for. The entry passes serves three
// registrations that differ in name, flag or expected outcome.
constexpr CaseRegistration all_cases[] = {
    demo_case("passes", passes),
    demo_case("spawn_fails", spawn_fails),
    demo_case("throws_runtime_error", throws_runtime_error),
    demo_case("throws_int", throws_int),
    demo_case("prints_then_fails", prints_then_fails),
    demo_case("prints_junk_then_fails", prints_junk_then_fails),
    demo_case("reports_its_thread_name", reports_its_thread_name),
    demo_case("waits_for_stdin", waits_for_stdin),
    demo_case("checks_process_setup", checks_process_setup),
    demo_case("exits_its_thread", exits_its_thread),
    demo_case("passes_with_warnings", passes_with_warnings),
    demo_case("passes_overloaded", passes_overloaded),
    demo_case("passes_overloaded_and_warned", passes_overloaded_and_warned),
    demo_case("fails_with_a_record", fails_with_a_record),
    demo_case("waits_in_a_step", waits_in_a_step),
    demo_case("must_fail_and_fails", must_fail_and_fails, ExpectedOutcome::must_fail),
    demo_case("must_fail_but_completes", passes, ExpectedOutcome::must_fail),
    ignored_case(),
};

}  // namespace
}  // namespace torvik

int main(int argc, char** argv) {
    using namespace torvik;
    std::vector<CaseRegistration> cases;
    const char* names = std::getenv("DEMO_CASES");
    // A string_view must not be made from a null pointer, so an unset variable becomes an empty
    // list and no case is registered.
    std::string_view rest = names != nullptr ? names : "";
    while (!rest.empty()) {
        const std::string_view name = rest.substr(0, rest.find(','));
        // Drops the name and its comma; the last name has no comma, so the count is capped. For
        // "passes,throws_int" the first turn removes 6 + 1 characters and the second 10, not 11.
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        bool found = false;
        for (const CaseRegistration& registration : all_cases)
            if (registration.name == name) {
                // A name listed twice is registered twice.
                cases.push_back(registration);
                found = true;
            }
        if (!found) {
            std::cerr << "harness_demo: no case named " << name << "\n";
            // Status 3 differs from the 0, 2 and 101 that the tests expect of the harness, so a
            // misspelt name in a test stands out.
            return 3;
        }
    }
    HarnessSettings settings;
    if (const char* after = std::getenv("DEMO_NOTICE_AFTER_MS"))
        settings.long_running_after = std::chrono::milliseconds(std::atoi(after));
    About about{.version = std::string(torvik_version()),
                .plim_path = std::string(demo::default_plim),
                .record_names = demo::record_names()};
    if (const char* plim = std::getenv("DEMO_PLIM_PATH")) about.plim_path = plim;
    // The program's own name stays in front as args[0]; the usage line shows it.
    const std::vector<std::string> args(argv, argv + argc);
    const int status = harness_main_with(args, cases, about, settings);
    // What the program writes after the run must reach its real stdout.
    if (const char* text = std::getenv("DEMO_AFTER_RUN")) std::printf("%s\n", text);
    return status;
}
