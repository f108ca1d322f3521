// What a test can do on the machine it runs on, and what it does where it
// cannot: a row that needs root or a private mount namespace is skipped with
// the reason, except under CI (CI set in the environment), where that skip
// is a failure, so that CI always runs every row.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace morvane_test
{

bool under_ci();

// Empty where the tests run as root; else the reason a row needs it.
std::string needs_root();

// Nodes in dir for the devices a test writes to with -o: `null` (1,3) and
// `full` (1,7), so that no -o target lies outside the scratch directory,
// where a planted fault could rename a new file over the system's own.
// Empty when they were made, else why not.
std::string make_device_nodes(const std::string &dir);

} // namespace morvane_test

// Ends the calling test for a reason it cannot run here: a skip, or under CI
// a failure.
#define MORVANE_CANNOT_RUN(why)                                                                    \
    do {                                                                                           \
        if (morvane_test::under_ci())                                                              \
            FAIL() << (why) << " (CI is set, so every row must run)";                              \
        GTEST_SKIP() << (why);                                                                     \
    } while (0)
