// The failures that harness_demo's cases raise. The tests raise the same ones to learn the
// message and the source position that a report must show. Any thread.
#pragma once

#include "harness/failure.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace torvik::demo {

// Controls, an escape sequence, ill-formed UTF-8, U+FFFE, XML's special characters and the
// white space that XML keeps only when escaped.
inline constexpr std::string_view junk_bytes =
    "ctl \x01\x02\x1b[31m bad \xff\xfe\xc3 nonchar \xef\xbf\xbe <&> ]]> \"q\" 'a'\t\r\nend";

[[noreturn]] inline void raise_spawn_failure() { fail_with("spawn failed", Error::os(ENOENT)); }

[[noreturn]] inline void raise_junk_failure() {
    throw Failure("junk: " + std::string(junk_bytes), Here::current());
}

}  // namespace torvik::demo
