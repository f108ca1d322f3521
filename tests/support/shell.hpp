// Runs one shell command line the way a user would type it, and captures
// what the tool says on each stream.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace morvane_test
{

struct shell_result {
    int status; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs `sh -c line` in dir, feeding input on standard input. env holds
// NAME=VALUE settings added to the environment; POSIXLY_CORRECT is removed
// from the inherited environment so that only a case that sets it has it.
shell_result run_shell(const std::string &line, const std::string &dir,
                       const std::string &input = {}, const std::vector<std::string> &env = {});

// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir();

// A fresh scratch directory, removed with all it holds when the object goes.
struct scratch_dir {
    std::string dir = make_temp_dir();

    scratch_dir() = default;
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    ~scratch_dir();

    std::string path(const std::string &name) const;
};

// The names in a directory, sorted.
std::vector<std::string> list_dir(const std::string &dir);

// A tool started by a test and left running; killed and reaped if the test
// ends early, so that nothing outlives it.
struct running_tool {
    pid_t pid = -1;

    running_tool() = default;
    running_tool(const running_tool &) = delete;
    running_tool &operator=(const running_tool &) = delete;
    ~running_tool();

    // The status waitpid gives.
    int wait_status();
    // The exit status, or -1 when a signal ended it.
    int wait();

    // Opens the FIFO the tool reads, for writing, once the tool has opened
    // it: a blocking descriptor, or -1 with the reason in why when the tool
    // ended first or never opened it (a bound that only keeps a broken tool
    // from hanging the suite).
    int open_input_fifo(const std::string &fifo, std::string &why);
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

} // namespace morvane_test
