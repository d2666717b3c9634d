// row_name: the name of a table row's test, made from the row's description: letters and
// digits are kept, each run of other characters becomes one '_', so that CTest and
// --gtest_filter show Suite/Test/row_name. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace torvik::test_support {

inline std::string row_name(std::string_view description) {
    std::string name;
    for (const char c : description) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (kept)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "empty" : name;
}

}  // namespace torvik::test_support
