// The fault shim's log, read back: one entry per call the tool made.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace morvane_test
{

// One line "KIND SEQ ORDER FD ASKED RESULT ERRNO PATH" of the log.
struct shim_call {
    std::string kind;
    unsigned long seq = 0;   // among the calls of its kind
    unsigned long order = 0; // among all calls
    long fd = 0;
    unsigned long asked = 0;
    long result = 0;
    int err = 0;
    std::string path;
};

// The calls in the order of the log's lines.
std::vector<shim_call> parse_shim_log(const std::string &text);

// How many calls of each kind the log holds.
std::map<std::string, unsigned long> shim_call_counts(const std::vector<shim_call> &calls);

} // namespace morvane_test
