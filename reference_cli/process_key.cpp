/*
 * Builds process identities from /proc and compares them. read_stat supplies a pid's state and
 * start time, and the boot id, read once and cached, completes the key. is_running reads /proc
 * again and matches the result against the key, while started_before works from the recorded
 * numbers and does not compare boot ids.
 */
#include "process_key.hpp"

#include "errors.hpp"
#include "unique_fd.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace torvik::refcli {

namespace {

// The state letter and start time of /proc/<pid>/stat, if it can be read.
struct StatLine {
    char state = '?';
    unsigned long long start_ticks = 0;
};

std::optional<StatLine> read_stat(const std::string& pid) {
    const auto text = read_small_file(("/proc/" + pid + "/stat").c_str(), 4096);
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    StatLine line;
    std::string field;
    // The text after ')' begins with field 3, the state, so counting starts there; the start time
    // is field 22. A line that ends sooner yields nullopt.
    for (int index = 3; fields >> field; ++index) {
        if (index == 3) line.state = field.empty() ? '?' : field[0];
        if (index == 22) {
            line.start_ticks = std::strtoull(field.c_str(), nullptr, 10);
            return line;
        }
    }
    return std::nullopt;
}

// Read on the first call and kept for the life of the process. An unreadable file gives an empty
// id, which own_process_key and process_key_of refuse to put into a key.
const std::string& boot_id() {
    static const std::string id = [] {
        std::string text = read_small_file("/proc/sys/kernel/random/boot_id", 64).value_or("");
        std::string hex;
        for (const char c : text)
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex += c;
        return hex;
    }();
    return id;
}

long pid_max() {
    static const long value = [] {
        const auto text = read_small_file("/proc/sys/kernel/pid_max", 64);
        const long read = text ? std::strtol(text->c_str(), nullptr, 10) : 0;
        return read > 0 ? read : 4194304L;  // the kernel's upper bound
    }();
    return value;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    // The number must fill the whole text: for "42x" from_chars stops at 'x', short of the end,
    // and the parse fails.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string ProcessKey::text() const {
    return boot_id + "-" + std::to_string(start_ticks) + "-" + std::to_string(pid);
}

// Splits at the first two dashes, which works because boot_id() drops the dashes of the id:
// "ab12-500-42" gives boot id "ab12", start 500 and pid 42. An empty boot id or a pid of 0 or less
// is refused.
std::optional<ProcessKey> ProcessKey::parse(std::string_view text) {
    const auto first = text.find('-');
    const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
    if (second == std::string_view::npos || first == 0) return std::nullopt;
    ProcessKey key;
    key.boot_id = std::string(text.substr(0, first));
    if (!parse_number(text.substr(first + 1, second - first - 1), key.start_ticks) ||
        !parse_number(text.substr(second + 1), key.pid) || key.pid <= 0)
        return std::nullopt;
    return key;
}

ProcessKey own_process_key() {
    const auto line = read_stat("self");
    if (!line || boot_id().empty())
        throw CliError("cannot tell this process's start time or the boot id from /proc");
    return {boot_id(), line->start_ticks, static_cast<long>(::getpid())};
}

std::optional<ProcessKey> process_key_of(long pid) {
    if (pid <= 0 || boot_id().empty()) return std::nullopt;
    const auto line = read_stat(std::to_string(pid));
    if (!line) return std::nullopt;
    return ProcessKey{boot_id(), line->start_ticks, pid};
}

bool started_before(const ProcessKey& a, const ProcessKey& b) {
    if (a.start_ticks != b.start_ticks) return a.start_ticks < b.start_ticks;
    const long max = pid_max();
    // The extra `+ max` makes a negative remainder positive. With max 32768, a.pid 32760 and b.pid
    // 5, the distance is 13, under half a round, so `a` came first; swapped, it is 32755 and the
    // answer is false. Equal pids give 0, so a key is not before itself.
    const long ahead = ((b.pid - a.pid) % max + max) % max;  // how far b's pid came after a's
    return ahead != 0 && ahead < max / 2;
}

bool is_running(const ProcessKey& key) {
    if (key.pid <= 0 || key.boot_id != boot_id()) return false;
    const auto line = read_stat(std::to_string(key.pid));
    // A different start time means that the pid now belongs to another process.
    if (!line || line->start_ticks != key.start_ticks) return false;
    return line->state != 'Z' && line->state != 'X' && line->state != 'x';
}

}  // namespace torvik::refcli
