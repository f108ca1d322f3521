// Runs one shell command line the way a user would type it, and captures
// what the tool says on each stream.
#pragma once

#include <string>
#include <vector>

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

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

} // namespace morvane_test
