// The fixture of the reference plim's tests: a temporary home, the plim that runs in it, and
// the steps most tests share (a session set up by a listener that has been stopped again, a
// send, a hook check). Test thread only, but for Plim's calls, which any thread may make.
#pragma once

#include "plim_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace torvik::refcli_test {

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string hook_payload(const std::string& id) {
    return R"({"session_id":")" + id + R"("})";
}

class PlimFixture {
protected:
    // Sets the session up with a listener and stops it again; returns the session id.
    std::string make_session(const std::string& session) {
        auto listener = plim.listen(session);
        EXPECT_TRUE(listener->wait_until_ready()) << listener->err();
        EXPECT_EQ(plim.run({"stop", session}).exit_code, 0);
        EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
        return session_id(session);
    }

    std::string session_id(const std::string& session) {
        const auto info = nlohmann::json::parse(read_file(plim.session_dir(session) / "info.json"));
        return info.at("session_id").get<std::string>();
    }

    void send(const std::string& session, const std::string& message) {
        const RunResult sent = plim.run({"send", session, "tester"}, message);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }

    RunResult hook_check(const std::string& id, const Env& extra = {}) {
        RunResult checked = plim.run({"hook-check"}, hook_payload(id), extra);
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
        return checked;
    }

    test_support::TempDir home{"plim-test"};
    Plim plim{home.path()};
};

}  // namespace torvik::refcli_test
