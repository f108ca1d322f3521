// Starts the programs under test as children, the way a user's shell would,
// runs shell command lines in scratch directories, and captures what each
// says on its streams.
#pragma once

#include "shim_log.hpp"

#include <array>
#include <string>
#include <vector>

#include <sys/types.h>

namespace morvane_test
{

// The build's own programs.
extern const char *const tool_path;       // the morvane under test
extern const char *const fault_shim_path; // the preload library that logs or fails calls

struct shell_result {
    int status; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// The environment a child starts with: the tests' own without
// POSIXLY_CORRECT, so that only a case that sets it has it, and each
// NAME=VALUE of extra in place of any setting of that name before it.
std::vector<std::string> child_environment(const std::vector<std::string> &extra);

// A child to start: its program and arguments, its environment (added as
// child_environment adds it), where it starts, and its standard streams.
struct child_spec {
    std::vector<std::string> argv = {}; // argv[0] is the program's path
    std::vector<std::string> env = {};
    std::string dir = {}; // empty: where the test runs
    // Descriptors that become its standard input, output and error; -1
    // leaves the stream the test's own, or the file named below.
    std::array<int, 3> fds = {-1, -1, -1};
    // Files, made or emptied, for standard output and error.
    std::string out_file = {};
    std::string err_file = {};
};

// Starts a child with every signal at its default action and none blocked,
// whatever the test runner ignores or blocks. Throws when it cannot.
pid_t spawn(const child_spec &child);

// Runs `sh -c line` in dir, feeding input on standard input, with env added
// to the environment as child_environment adds it.
shell_result run_shell(const std::string &line, const std::string &dir,
                       const std::string &input = {}, const std::vector<std::string> &env = {});

// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir();

// A fresh scratch directory, removed with all it holds when the object
// goes, and the command lines a test runs in it: in each, $MORVANE names
// the tool under test and $SHIM the fault shim.
struct scratch_dir {
    std::string dir = make_temp_dir();

    scratch_dir() = default;
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    ~scratch_dir();

    std::string path(const std::string &name) const;

    // Runs a command line here, env added after $MORVANE and $SHIM (and so
    // able to set either otherwise).
    shell_result sh(const std::string &line, const std::string &input = {},
                    const std::vector<std::string> &env = {}) const;
    // The same in the directory sub here.
    shell_result sh_in(const std::string &sub, const std::string &line,
                       const std::vector<std::string> &env = {}) const;

    // The same with $MORVANE the tool under the fault shim, logging every
    // call it makes to the file log here.
    shell_result logged(const std::string &line, const std::vector<std::string> &env = {}) const;
    // That log, read back.
    std::vector<shim_call> log() const;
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

    // Starts the tool under test with args after its path (see spawn).
    void start(const std::vector<std::string> &args, child_spec io = {});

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
