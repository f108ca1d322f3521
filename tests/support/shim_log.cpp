/*
 * Turns the log's text into records and sums them up per kind.
 */
#include "shim_log.hpp"

#include <algorithm>
#include <sstream>

namespace morvane_test
{

std::vector<shim_call> parse_shim_log(const std::string &text)
{
    std::vector<shim_call> calls;
    std::istringstream in(text);
    // Fields are split at white space, and reading stops at the first entry that does not parse.
    for (shim_call c;
         in >> c.kind >> c.seq >> c.order >> c.fd >> c.asked >> c.result >> c.err >> c.path;)
        calls.push_back(c);
    return calls;
}

std::map<std::string, unsigned long> shim_call_counts(const std::vector<shim_call> &calls)
{
    std::map<std::string, unsigned long> counts;
    // Takes the highest seq, not the number of entries: 1, 2, 3 gives 3.
    for (const auto &c : calls)
        counts[c.kind] = std::max(counts[c.kind], c.seq);
    return counts;
}

} // namespace morvane_test
