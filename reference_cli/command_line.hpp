// The four calls of plim and the parsing of its command line into one of them. Parsing
// throws UsageError naming the problem; it touches nothing else. Any thread.
#pragma once

#include <string>
#include <variant>

namespace torvik::refcli {

struct ListenCall {
    std::string session;
    bool setup = false;
    unsigned pulse_interval = 10;  // seconds between full re-scans
};
struct SendCall {
    std::string session;
    std::string sender;
};
struct HookCheckCall {};
struct StopCall {
    std::string session;
};
struct HelpCall {};

using Call = std::variant<ListenCall, SendCall, HookCheckCall, StopCall, HelpCall>;

Call parse_command_line(int argc, char** argv);

extern const char* const usage_text;

}  // namespace torvik::refcli
