/*
 * Checks which entries are picked, their order and the quoting of their values, and that an
 * environment without a match and a null one both give an empty text.
 */
#include "scenario/inherited_environment.hpp"

#include <gtest/gtest.h>

namespace torvik {
namespace {

TEST(BehaviourVariables, NamesThoseSetInTheirOrderAndQuotesTheValues) {
    // PYTHONPATH, LCX and MY_LC_ALL are near misses; LANG is set to nothing and must still be
    // listed.
    const char* const environment[] = {
        "PATH=/usr/bin",  "LC_ALL=de_DE.UTF-8",  "PYTHONUNBUFFERED=1", "PYTHONPATH=/x",
        "LANG=",          "TMPDIR=/tmp/a b\x1b", "LCX=not the locale", "MY_LC_ALL=no",
        "LANGUAGE=de:en", "HOME=/home/u",        "no equals sign",     nullptr};
    EXPECT_EQ(behaviour_variables(environment),
              "LC_ALL=\"de_DE.UTF-8\", PYTHONUNBUFFERED=\"1\", LANG=\"\", "
              "TMPDIR=\"/tmp/a b\\u{1b}\", LANGUAGE=\"de:en\"");
    const char* const none[] = {"PATH=/usr/bin", nullptr};
    EXPECT_EQ(behaviour_variables(none), "");
    EXPECT_EQ(behaviour_variables(nullptr), "");
}

}  // namespace
}  // namespace torvik
