// Entry of the process tests: the test process ignores SIGPIPE, as torvik's own does, so that
// a write to a child that has gone is an EPIPE error; and descriptors 0, 1 and 2 are open, so
// that no pipe lands on a standard descriptor.
#include "base/fd.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!torvik::ensure_standard_descriptors().ok()) {
        std::perror("cannot open /dev/null onto a standard descriptor");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
