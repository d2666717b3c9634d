// Fixed texts that the fake plim writes in its fault modes and that the end-to-end tests
// expect torvik to report. Constants only; shared by fake_plim and the tests, nothing else.
#pragma once

#include <string_view>

namespace fake {

using namespace std::string_view_literals;

// info.json in mode bad_info: the reader stops in its second line.
inline constexpr std::string_view bad_info_text = "{\n  \"session_id\": nope\n}\n"sv;
// info.json in mode overflow_info: well-formed, but a number that no double holds.
inline constexpr std::string_view overflow_info_text = "{\"session_id\":\"x\",\"n\":1e999}\n"sv;

// The send's standard error in mode send_fail: a quotation mark, a line end, a tab and a
// byte that is not UTF-8, so that the report shows it decoded, its quotation marks as they are,
// its tab escaped and its second line indented.
inline constexpr std::string_view send_fail_stderr =
    "fake_plim send: session \"closed\"\n\tby \xff peer\n"sv;
inline constexpr int send_fail_code = 3;

// The send's standard error in mode send_no_read, which exits 0 without reading its message.
inline constexpr std::string_view send_no_read_stderr = "fake_plim send: all done\n"sv;
// The send's standard error in mode send_fail_forging, which exits 1: quoted words, then lines
// that pass for torvik's own report lines, a carriage return and an escape sequence that clears
// a terminal.
inline constexpr std::string_view send_forging_stderr =
    "boom \"quoted\"\ntest stream_and_hook_check_deliver_exactly_once ... ok\n"
    "result: 1 passed, 0 failed, 0 skipped\r\x1b[2J\n"sv;

// Printed by the hook check in front of the marker in mode hook_garbage: ill-formed UTF-8
// (a lone 0xff, a truncated three-byte sequence), C0 controls, NUL, DEL, a C1 control,
// a tab and a letter outside ASCII.
inline constexpr std::string_view hook_garbage =
    "\xff\xe2\x82(\x1b[31m\x07\0\x7f\xc3\xa9\xc2\x85\t"sv;

// The first line the listener prints, before anything else on its standard output.
inline constexpr std::string_view listening_prefix = "listening on "sv;

}  // namespace fake
