// What a test can do on the machine it runs on, and what it does where it
// cannot: a row that needs root, /proc or a private mount namespace is
// skipped with the reason, except under CI (CI set in the environment),
// where that skip is a failure, so that CI always runs every row. CI also
// runs the suite as an ordinary user on purpose (MORVANE_UNPRIVILEGED set
// beside CI): there a row that needs root skips, through MORVANE_NEEDS_ROOT
// alone, and CI checks that the rows skipped are exactly the ones it lists.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace morvane_test
{

bool under_ci();

// CI's run as an ordinary user.
bool unprivileged_run();

// Empty where the tests run as root; else the reason a row needs it.
std::string needs_root();

// Empty where /proc is a procfs; else the reason a row cannot read it, nor
// reach a descriptor through /dev/stdin or /dev/fd/N (links into it). A
// chroot or a rescue system may have none.
std::string needs_proc();

// Empty where a mount namespace whose mounts stay its own can be made
// (`unshare -m --propagation private`); else why not: no root, or / no mount
// point, as in a chroot into a plain directory, whose propagation cannot be
// changed.
std::string private_mounts();

// Nodes in dir for the devices a test writes to with -o: `null` (1,3) and
// `full` (1,7), so that no -o target lies outside the scratch directory,
// where a planted fault could rename a new file over the system's own.
// Needs root. Empty when they were made, else why not.
std::string make_device_nodes(const std::string &dir);

// Shell code for a line whose output may lead to /dev/null (the name itself,
// a link to it, or a descriptor's name while /dev/null stands in for it):
// as root, the line runs in a mount namespace whose /dev is a tmpfs of its
// own, holding only a null node and the standard links, so that no planted
// fault can rename a new file over the system's /dev/null. An ordinary user
// cannot write /dev, and the line runs as it is. As root it needs private
// mounts (MORVANE_NEEDS_PRIVATE_MOUNTS).
std::string with_own_dev(const std::string &line);

} // namespace morvane_test

// Ends the calling test for a reason it cannot run here: a skip, or under CI
// a failure.
#define MORVANE_CANNOT_RUN(why)                                                                    \
    do {                                                                                           \
        if (morvane_test::under_ci())                                                              \
            FAIL() << (why) << " (CI is set, so every row must run)";                              \
        GTEST_SKIP() << (why);                                                                     \
    } while (0)

// Ends the calling test where /proc is missing, saying what it needs it for:
// a skip, or under CI a failure.
#define MORVANE_NEEDS_PROC(what_for)                                                               \
    do {                                                                                           \
        if (const std::string why_ = morvane_test::needs_proc(); !why_.empty())                    \
            MORVANE_CANNOT_RUN(why_ + " " + (what_for));                                           \
    } while (0)

// Ends the calling test unless it runs as root, saying what it needs root
// for: a skip, or under CI a failure, but in CI's run as an ordinary user.
#define MORVANE_NEEDS_ROOT(what_for)                                                               \
    do {                                                                                           \
        if (const std::string why_ = morvane_test::needs_root(); !why_.empty()) {                  \
            if (morvane_test::under_ci() && !morvane_test::unprivileged_run())                     \
                FAIL() << why_ << " " << (what_for) << " (CI is set, so every row must run)";      \
            GTEST_SKIP() << why_ << " " << (what_for);                                             \
        }                                                                                          \
    } while (0)

// Ends the calling test unless it can make a private mount namespace: as
// MORVANE_NEEDS_ROOT without root, else a skip or under CI a failure.
#define MORVANE_NEEDS_PRIVATE_MOUNTS(what_for)                                                     \
    do {                                                                                           \
        MORVANE_NEEDS_ROOT(what_for);                                                              \
        if (const std::string why_ = morvane_test::private_mounts(); !why_.empty())                \
            MORVANE_CANNOT_RUN(why_ + " " + (what_for));                                           \
    } while (0)
