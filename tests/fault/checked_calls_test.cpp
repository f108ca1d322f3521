// The checked calls of a fortified build (__open_2, __read_chk, __poll_chk
// and the like) pass through the fault shim as the plain calls do: counted
// as the same kind, and failed when that kind is failed. Otherwise a sweep of
// a fortified tool would fail nothing and pass.
#include "shell.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{

using morvane_test::write_file;

struct shim_case {
    const char *fault; // MORVANE_FAULT, or empty for none
    const char *printed;
};

void PrintTo(const shim_case &c, std::ostream *os)
{
    *os << (*c.fault != 0 ? c.fault : "no fault");
}

// The probe opens "in" four ways, reads 8 of its 10
// bytes from the last descriptor and polls it. Errno numbers as Linux has
// them: 2 ENOENT, 4 EINTR, 5 EIO, 9 EBADF, 21 EISDIR. Poll ignores a
// descriptor of -1.
const std::string undisturbed = "__open_2 fd 0\n__open64_2 fd 0\n__openat_2 fd 0\n"
                                "__openat64_2 fd 0\n__read_chk 8 0\n__poll_chk 1 0\n";

const shim_case cases[] = {
    {"", undisturbed.c_str()},
    {"open:1:ENOENT", "__open_2 -1 2\n__open64_2 fd 0\n__openat_2 fd 0\n__openat64_2 fd 0\n"
                      "__read_chk 8 0\n__poll_chk 1 0\n"},
    {"open:2:EIO", "__open_2 fd 0\n__open64_2 -1 5\n__openat_2 fd 0\n__openat64_2 fd 0\n"
                   "__read_chk 8 0\n__poll_chk 1 0\n"},
    {"open:3:EISDIR", "__open_2 fd 0\n__open64_2 fd 0\n__openat_2 -1 21\n__openat64_2 fd 0\n"
                      "__read_chk 8 0\n__poll_chk 1 0\n"},
    {"open:4:EIO", "__open_2 fd 0\n__open64_2 fd 0\n__openat_2 fd 0\n__openat64_2 -1 5\n"
                   "__read_chk -1 9\n__poll_chk 0 0\n"},
    {"read:1:EIO", "__open_2 fd 0\n__open64_2 fd 0\n__openat_2 fd 0\n__openat64_2 fd 0\n"
                   "__read_chk -1 5\n__poll_chk 1 0\n"},
    {"read:1:short", "__open_2 fd 0\n__open64_2 fd 0\n__openat_2 fd 0\n__openat64_2 fd 0\n"
                     "__read_chk 7 0\n__poll_chk 1 0\n"},
    {"poll:1:EINTR", "__open_2 fd 0\n__open64_2 fd 0\n__openat_2 fd 0\n__openat64_2 fd 0\n"
                     "__read_chk 8 0\n__poll_chk -1 4\n"},
};

class CheckedCalls : public testing::TestWithParam<shim_case>, protected morvane_test::scratch_dir
{
};

TEST_P(CheckedCalls, CountAndFailAsThePlainCalls)
{
    const shim_case &c = GetParam();
    write_file(path("in"), "0123456789");
    const std::string fault = *c.fault != 0 ? std::string(" MORVANE_FAULT=") + c.fault : "";
    const auto r = sh("env LD_PRELOAD=\"$SHIM\" MORVANE_FAULT_LOG=log" + fault + " \"$PROBE\" in",
                      {}, {std::string("PROBE=") + PROBE_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
    // Four opens, one read and one poll, logged under the plain kinds.
    std::string kinds;
    std::istringstream log(morvane_test::read_file(path("log")));
    for (std::string line; std::getline(log, line);)
        kinds += line.substr(0, line.find(' ')) + " ";
    EXPECT_EQ(kinds, "open open open open read poll ");
}

INSTANTIATE_TEST_SUITE_P(Shim, CheckedCalls, testing::ValuesIn(cases));

} // namespace
