/*
 * Turns the arguments into one value of the Call variant, or throws UsageError at the first that
 * does not fit. Args is a cursor over them: take consumes the next argument or reports it missing,
 * and expect_end rejects leftovers. The first word picks the branch; poll goes to parse_poll,
 * which reads until the arguments run out and so needs no expect_end.
 */
#include "command_line.hpp"

#include "errors.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace torvik::refcli {

const char* const usage_text =
    "usage: plim poll <session> listen [--setup] [--pulse-interval <seconds>]\n"
    "       plim send <session> <from>          (the message on standard input)\n"
    "       plim hook-check                     ({\"session_id\":\"<id>\"} on standard input)\n"
    "       plim stop <session>\n"
    "       plim --help\n";

namespace {

class Args {
public:
    // Skips the program name, so argc must be at least 1.
    Args(int argc, char** argv) : args_(argv + 1, argv + argc) {}
    bool done() const { return next_ == args_.size(); }
    std::string_view peek() const { return args_[next_]; }
    std::string take(const char* what) {
        if (done()) throw UsageError(std::string("missing ") + what);
        return args_[next_++];
    }
    void expect_end(const std::string& call) const {
        if (done()) return;
        const std::string& extra = args_[next_];
        // A lone "-" counts as an argument: "-x" is reported as an unknown option, "-" as an
        // unexpected argument.
        if (extra.rfind("-", 0) == 0 && extra.size() > 1)
            throw UsageError("unknown option '" + extra + "' for " + call);
        throw UsageError("unexpected argument '" + extra + "' for " + call);
    }

private:
    std::vector<std::string> args_;
    std::size_t next_ = 0;
};

unsigned parse_seconds(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // strtoul would skip blanks and accept a sign, so the first character must be a digit. "10s"
    // fails because end stops at the "s", "0" and "86401" fail the range, and so does an
    // overflowing number, for which strtoul returns ULONG_MAX.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || value < 1 ||
        value > 86400)
        throw UsageError("--pulse-interval takes a whole number of seconds from 1 to 86400, not '" +
                         text + "'");
    return static_cast<unsigned>(value);
}

ListenCall parse_poll(Args& args) {
    ListenCall call;
    call.session = args.take("<session> for poll");
    const std::string mode = args.take("the mode 'listen' for poll");
    if (mode != "listen") throw UsageError("unknown poll mode '" + mode + "' (only 'listen')");
    // Options may come in any order and repeat; the last interval wins. The word after
    // --pulse-interval is taken as its value whatever it is, so "--pulse-interval --setup" fails
    // in parse_seconds.
    while (!args.done()) {
        const std::string option = args.take("an option");
        if (option == "--setup") {
            call.setup = true;
        } else if (option == "--pulse-interval") {
            call.pulse_interval = parse_seconds(args.take("the value of --pulse-interval"));
        } else if (option.rfind("-", 0) == 0 && option.size() > 1) {
            throw UsageError("unknown option '" + option + "' for poll");
        } else {
            throw UsageError("unexpected argument '" + option + "' for poll");
        }
    }
    return call;
}

}  // namespace

Call parse_command_line(int argc, char** argv) {
    Args args(argc, argv);
    const std::string command = args.take("a command");
    if (command == "--help" || command == "-h") {
        args.expect_end(command);
        return HelpCall{};
    }
    if (command == "poll") return parse_poll(args);
    if (command == "send") {
        SendCall call;
        call.session = args.take("<session> for send");
        call.sender = args.take("<from> for send");
        args.expect_end(command);
        return call;
    }
    if (command == "hook-check") {
        args.expect_end(command);
        return HookCheckCall{};
    }
    if (command == "stop") {
        StopCall call{args.take("<session> for stop")};
        args.expect_end(command);
        return call;
    }
    if (command.rfind("-", 0) == 0) throw UsageError("unknown option '" + command + "'");
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace torvik::refcli
