// Every I/O call of a run failed in turn: the tool runs once with the fault
// shim logging its calls, then once for each call k of each kind with call k
// failed in each fitting way, and each time the user must get either exactly
// the undisturbed result or a clean failure that names its stage and leaves
// the output's directory exactly as it was. Each sweep runs on both ways of
// making the new file: anonymous (O_TMPFILE), and under a temporary name,
// with O_TMPFILE refused for the whole run.
#include "environment.hpp"
#include "oracle.hpp"
#include "shell.hpp"
#include "shim_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

using morvane_test::block_size;
using morvane_test::decrypt_chunk;
using morvane_test::encrypt_chunk;
using morvane_test::padded_records;
using morvane_test::pattern_bytes;
using morvane_test::read_file;
using morvane_test::shell_result;
using morvane_test::shim_call;
using morvane_test::write_file;

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// Many of the pipeline's batches, then a short final chunk.
constexpr std::size_t input_size = 3 * mebibyte + 777;
constexpr std::size_t key_bits = 128;
// Only a hang comes near it; the kill after it ends a tool that ignores TERM.
constexpr int run_timeout_seconds = 20;
constexpr int kill_after_seconds = 5;
constexpr int timeout_status = 124;
constexpr int killed_status = 128 + 9;
constexpr int signal_status_base = 128;
constexpr int terminated_status = signal_status_base + 15;
constexpr unsigned max_workers = 4;

const std::string old_bytes =
    "what the output file held before the run, which a refused run keeps\n";
// What a replaced output carries beside its bytes, which every run must
// leave on it: an ACL and a user attribute, as raw extended attributes.
const std::vector<std::string> kept_attributes = {"system.posix_acl_access", "user.comment"};

// The runs of a sweep that must make a call of a kind, as bits: a tool that
// moved to a call the shim does not wrap would otherwise pass untested.
constexpr unsigned in_encrypting = 1;
constexpr unsigned in_decrypting = 2;
constexpr unsigned in_replacing = 4;
constexpr unsigned in_creating = 8;
constexpr unsigned in_anonymous = 16;
constexpr unsigned in_named = 32;
constexpr unsigned any_direction = in_encrypting | in_decrypting;
constexpr unsigned any_scenario = in_replacing | in_creating;
constexpr unsigned any_way = in_anonymous | in_named;
constexpr unsigned in_every_run = any_direction | any_scenario | any_way;
// Made only where the sweep does not go (a file written in place, a pipe,
// another owner, a failure's clean-up), and swept wherever a run makes it.
constexpr unsigned in_other_runs = 0;

// The faults each call kind is given, for every k from 1 to the number of
// calls of that kind in the undisturbed run. SIGTERM comes just after a
// temporary name is made (with an open on the named way), or the new file
// given its final name.
struct fault_row {
    const char *kind;
    std::vector<std::string> faults;
    unsigned made_in;
};
const fault_row fault_table[] = {
    {"open", {"EIO", "EISDIR", "ENOENT", "SIGTERM"}, in_every_run},
    {"read", {"EIO", "EINTR", "short"}, in_every_run},
    // Encrypted records lie end to end and go out with write; decrypted
    // ones are shorter than their stride and are gathered with writev.
    {"write", {"EIO", "ENOSPC", "EPIPE", "EINTR", "short"}, in_encrypting | any_scenario | any_way},
    {"close", {"EIO"}, in_every_run},
    {"fstat", {"EIO"}, in_every_run},
    {"ftruncate", {"EIO"}, in_other_runs},
    {"poll", {"EIO", "EINTR"}, in_other_runs},
    {"fcntl", {"EIO"}, in_every_run},
    // Refused throughout on the named way, and so made there too.
    {"tmpfile", {"EIO", "EOPNOTSUPP", "SIGTERM"}, in_every_run},
    {"linkat", {"EIO", "ENOSPC", "SIGTERM"}, any_direction | any_scenario | in_anonymous},
    // A new output on the anonymous way is linked straight to its name.
    {"rename", {"EIO", "SIGTERM"}, any_direction | in_replacing | any_way},
    // The held directory and the old output asked what the end would refuse,
    // and the name looked up again just before the commit.
    {"statx", {"EIO"}, in_every_run},
    // The new file takes the old one's mode after its last write.
    {"fchmod", {"EIO"}, any_direction | in_replacing | any_way},
    {"fchown", {"EPERM"}, in_other_runs},
    {"unlink", {"EIO"}, in_other_runs},
    {"writev",
     {"EIO", "ENOSPC", "EPIPE", "EINTR", "short"},
     in_decrypting | any_scenario | any_way},
    // The replaced file's ACL is read, and given to the new file.
    {"xattr", {"EIO", "EOPNOTSUPP"}, any_direction | in_replacing | any_way},
};

// Whether the row's calls must be made in a run of the given direction,
// scenario and way.
bool must_make(const fault_row &row, unsigned direction_bit, unsigned scenario_bit,
               unsigned way_bit)
{
    return (row.made_in & direction_bit) != 0 && (row.made_in & scenario_bit) != 0 &&
           (row.made_in & way_bit) != 0;
}

bool retried(const std::string &fault)
{
    return fault == "EINTR" || fault == "short";
}

// One direction of the tool, with its own key file: the short one is read to
// its end, the long one is cut at the key buffer's size.
struct direction {
    const char *name;
    const char *flag;
    std::string key_text;
    std::size_t chunk;     // input bytes per cipher call
    std::size_t chunk_out; // output bytes of a whole chunk
    unsigned bit;          // of a fault_row's made_in
};

void PrintTo(const direction &d, std::ostream *os)
{
    *os << d.name;
}

const direction directions[] = {
    {"encrypt", "", "fault sweep key\n", encrypt_chunk, decrypt_chunk, in_encrypting},
    {"decrypt", "-d ", "a key file longer than the key buffer holds\n", decrypt_chunk,
     encrypt_chunk, in_decrypting},
};

// The file a call works on, as the sweep judges it: temporary is the open
// that makes a new output under a temporary name, after which its
// descriptor is the output's.
enum class role { key, input, output, temporary, other };

// One call of the undisturbed run.
struct call_info {
    role on = role::other;
    bool on_old_output = false; // the output the run replaces, not the new file
    std::string attribute;      // an xattr call's attribute, "-" for the list
};

// The output's directory before each run: the output with its old bytes, or
// nothing at all.
struct scenario {
    const char *name;
    bool old_output;
    unsigned bit; // of a fault_row's made_in
};
const scenario scenarios[] = {{"replacing", true, in_replacing}, {"creating", false, in_creating}};

void PrintTo(const scenario &sc, std::ostream *os)
{
    *os << sc.name;
}

// How the new file beside the output is made: the shim setting that holds
// for the whole run, beside the call it fails.
struct way {
    const char *name;
    const char *setting;
    unsigned bit; // of a fault_row's made_in
};
const way ways[] = {{"anonymous", "", in_anonymous}, {"named", "tmpfile:1+:EOPNOTSUPP", in_named}};

void PrintTo(const way &w, std::ostream *os)
{
    *os << w.name;
}

struct baseline {
    std::map<std::string, std::vector<call_info>> calls; // by kind, call k at k - 1
    std::string output;
    std::string err;
};

role role_of_path(const std::string &path)
{
    if (path == "key")
        return role::key;
    if (path == "in")
        return role::input;
    // Opened relative to the held directory, or by the whole path.
    if (path == "out" || path.ends_with("/out"))
        return role::output;
    if (path.starts_with(".morvane-") || path.find("/.morvane-") != std::string::npos)
        return role::temporary;
    return role::other;
}

// Reads the shim's log of the undisturbed run: which file each call works
// on, followed through the copies of a descriptor.
baseline parse_log(const std::string &text, std::string output, std::string err)
{
    std::vector<shim_call> lines = morvane_test::parse_shim_log(text);
    std::sort(lines.begin(), lines.end(),
              [](const shim_call &a, const shim_call &b) { return a.order < b.order; });

    baseline b{{}, std::move(output), std::move(err)};
    std::map<long, role> roles;
    std::set<long> old_output_fds;
    std::map<std::string, std::map<unsigned long, call_info>> by_seq;
    for (const auto &l : lines) {
        call_info c;
        c.on_old_output = l.kind != "open" && old_output_fds.contains(l.fd);
        if (l.kind == "open" && role_of_path(l.path) == role::output && l.result >= 0)
            old_output_fds.insert(l.result);
        if (l.kind == "open") {
            c.on = role_of_path(l.path);
            if (l.result >= 0)
                roles[l.result] = c.on == role::temporary ? role::output : c.on;
        } else if (const auto r = roles.find(l.fd); r != roles.end()) {
            c.on = r->second;
        }
        // The new file made beside the output is the output.
        if ((l.kind == "tmpfile" || l.kind == "mkostemp") && l.result >= 0)
            roles[l.result] = c.on = role::output;
        // A lookup is judged by the name it looks up, not by its directory.
        if (l.kind == "statx")
            c.on = role_of_path(l.path);
        if (l.kind == "fcntl" && l.asked == F_DUPFD_CLOEXEC && l.result >= 0) {
            roles[l.result] = c.on;
            if (c.on_old_output)
                old_output_fds.insert(l.result);
        }
        if (l.kind == "close") {
            roles.erase(l.fd);
            old_output_fds.erase(l.fd);
        }
        if (l.kind == "xattr")
            c.attribute = l.path;
        by_seq[l.kind][l.seq] = c;
    }
    for (auto &[kind, calls] : by_seq)
        for (auto &[seq, c] : calls)
            b.calls[kind].push_back(c);
    return b;
}

// killed: ended by the signal, the directory as it was.
enum class outcome { exact, failure, either, killed };

// Which way a run that finishes must have written an output that existed:
// into a new file that took its name (a new inode), or in place (the same
// inode); any, where either is right or there was no file before.
enum class writes { any, replaced, in_place };

struct expectation {
    outcome what;
    std::string message; // for a failure
    // The run was told the old output has no ACL or attributes, or is gone.
    bool attributes_may_go = false;
    writes written = writes::any;
};

struct sweep_paths {
    std::string key, in, out;
};

// What the user must get when the given call fails with the given fault.
expectation expected(const std::string &kind, const call_info &c, const std::string &fault,
                     const sweep_paths &p)
{
    if (retried(fault))
        return {outcome::exact, {}};
    // Held from just before the new file takes its name until the exit.
    if (fault == "SIGTERM")
        return {kind == "rename" || kind == "linkat" ? outcome::exact : outcome::killed, {}};
    // The old output's file system saying it keeps no ACL or attributes:
    // then it has none to carry over.
    if (kind == "xattr" && fault == "EOPNOTSUPP" && c.on_old_output)
        return {outcome::exact, {}, true};
    // No new file beside the output, or no way to set its owner, ACL or
    // attributes: the next way is taken, down to writing in place.
    if (kind == "tmpfile" || kind == "fchown" || kind == "xattr" ||
        (kind == "open" && c.on == role::temporary))
        return {outcome::exact, {}};
    if (kind == "open") {
        switch (c.on) {
        case role::key: return {outcome::failure, "morvane: key file open error " + p.key};
        case role::input: return {outcome::failure, "morvane: file open error " + p.in};
        // A missing output is made anew.
        case role::output:
            if (fault == "ENOENT")
                return {outcome::either, {}, true};
            return {outcome::failure, "morvane: file open error " + p.out};
        case role::temporary:
        case role::other: break;
        }
    }
    if (kind == "read" && c.on == role::key)
        return {outcome::failure, "morvane: key file read error " + p.key};
    if (kind == "read" && c.on == role::input)
        return {outcome::failure, "morvane: read error " + p.in};
    // Every byte written, the final close, and giving the new file its mode
    // and its name.
    if ((c.on == role::output &&
         (kind == "write" || kind == "writev" || kind == "close" || kind == "ftruncate")) ||
        kind == "fchmod" || kind == "linkat" || kind == "rename" ||
        (kind == "statx" && c.on == role::output))
        return {outcome::failure, "morvane: write error " + p.out};
    // Closing a file only read, and the calls that only look at a descriptor,
    // cannot cost data: the run may go on or stop cleanly.
    return {outcome::either, {}};
}

// Which way the old output must be written when the run finishes despite
// the fault. A file system that keeps no ACL or attributes (its answer to
// the first question about them) leaves nothing to carry over, so the file
// is replaced as on any other; a new file that cannot be made, or given
// the old one's owner, ACL and attributes, leaves it to be written in place.
writes way_written(const std::string &kind, const call_info &c, const std::string &fault)
{
    if (retried(fault) || fault == "SIGTERM" || kind == "tmpfile")
        return writes::replaced;
    if (kind == "xattr" && fault == "EOPNOTSUPP" && c.on_old_output)
        return c.attribute == "-" || c.attribute == "system.posix_acl_access" ? writes::replaced
                                                                              : writes::any;
    if (kind == "fchown" || kind == "xattr" || (kind == "open" && c.on == role::temporary))
        return writes::in_place;
    if (c.on == role::key || c.on == role::input)
        return writes::replaced;
    return writes::any;
}

// Every message with which a run may stop cleanly.
std::vector<std::string> stage_messages(const sweep_paths &p)
{
    return {"morvane: key file open error " + p.key, "morvane: key file read error " + p.key,
            "morvane: file open error " + p.in,      "morvane: file open error " + p.out,
            "morvane: read error " + p.in,           "morvane: write error " + p.out};
}

struct sweep_case {
    std::string kind;
    unsigned long k;
    std::string fault;
    call_info call;
};

std::string case_name(const sweep_case &c)
{
    return c.kind + ":" + std::to_string(c.k) + ":" + c.fault;
}

// What the output's directory holds after a run, as the sweep judges it.
struct left_behind {
    std::vector<std::string> names;
    std::optional<std::string> out;      // the output's bytes, if it exists
    std::vector<std::string> attributes; // its kept_attributes' values
    // Those the old output had, or none when there was none.
    std::vector<std::string> wanted_attributes;
    std::optional<ino_t> inode, old_inode; // of the output now, and before the run
};

std::optional<ino_t> inode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st.st_ino;
}

// The way the old output was written, told by its inode: a run that did not
// finish kept the old file itself, and one that did wrote it the expected way.
std::string way_problems(const expectation &e, const shell_result &r, const left_behind &left)
{
    if (!left.old_inode || !left.inode)
        return {};
    const bool replaced = *left.inode != *left.old_inode;
    const bool finished = e.what != outcome::killed && r.status == 0;
    if (!finished)
        return replaced ? "a run that did not finish replaced the output; " : "";
    if (e.written == writes::replaced && !replaced)
        return "the output was written in place, not replaced by a new file; ";
    if (e.written == writes::in_place && replaced)
        return "the output was replaced by a new file, not written in place; ";
    return {};
}

// The values of the kept attributes of a file, an empty one for each that
// is missing.
std::vector<std::string> kept_attribute_values(const std::string &path)
{
    std::vector<std::string> values;
    for (const auto &name : kept_attributes) {
        std::array<char, 4096> value;
        const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        values.emplace_back(value.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return values;
}

// A failed run leaves the directory as it was: the old bytes under the
// output's name, or no output at all, and nothing else.
std::string left_as_it_was(const scenario &sc, const left_behind &left)
{
    std::ostringstream problems;
    if (sc.old_output) {
        if (left.out != old_bytes)
            problems << "the output file lost its old bytes ("
                     << (left.out ? std::to_string(left.out->size()) + " bytes now" : "gone")
                     << "); ";
    } else if (left.out) {
        problems << "a missing output now exists with " << left.out->size() << " bytes; ";
    }
    if (left.names.size() != (sc.old_output ? 1u : 0u))
        problems << "the output's directory holds " << left.names.size() << " names; ";
    return problems.str();
}

// What went wrong in one run, or nothing.
std::string judge(const expectation &e, const scenario &sc, const baseline &b, const sweep_paths &p,
                  const shell_result &r, const left_behind &left)
{
    std::ostringstream problems;
    if (r.status == timeout_status || r.status == killed_status)
        return "hung: killed after " + std::to_string(run_timeout_seconds) + " s";
    problems << way_problems(e, r, left);
    // Replaced or kept, the output carries what the old one did.
    if (left.out && left.attributes != left.wanted_attributes && !e.attributes_may_go)
        problems << "the output does not carry the old one's ACL and user attribute; ";
    const bool killing = e.what == outcome::killed;
    if (killing) {
        if (r.status != terminated_status)
            problems << "status " << r.status << ", expected the SIGTERM raised; ";
        // The shell's own word for the signal is all there may be.
        if (!r.err.empty() && r.err != "Terminated\n")
            problems << "stderr \"" << r.err << "\"; ";
    } else if (r.status > signal_status_base) {
        return "killed by signal " + std::to_string(r.status - signal_status_base) +
               "; stderr: " + r.err;
    }
    if (!r.out.empty())
        problems << "wrote " << r.out.size() << " bytes to standard output; ";
    const bool succeeded = r.status == 0;
    if (succeeded && !killing) {
        if (e.what == outcome::failure)
            problems << "exit 0, expected \"" << e.message << "\"; ";
        if (r.err != b.err)
            problems << "stderr \"" << r.err << "\", expected \"" << b.err << "\"; ";
        if (left.out != b.output)
            problems << "exit 0 with " << (left.out ? left.out->size() : 0)
                     << " output bytes differing from the " << b.output.size()
                     << " of the undisturbed run; ";
        if (left.names != std::vector<std::string>{"out"})
            problems << "exit 0 with " << left.names.size() << " names beside it; ";
        return problems.str();
    }
    if (killing)
        return problems.str() + left_as_it_was(sc, left);
    if (r.status != 1)
        problems << "exit " << r.status << "; ";
    if (e.what == outcome::exact)
        problems << "failed where the call is retried; ";
    const auto messages = stage_messages(p);
    const bool named = e.what == outcome::failure
                           ? r.err == e.message + "\n"
                           : std::any_of(messages.begin(), messages.end(),
                                         [&](const std::string &m) { return r.err == m + "\n"; });
    if (!named)
        problems << "stderr \"" << r.err << "\", expected "
                 << (e.what == outcome::failure ? "\"" + e.message + "\"" : "one stage message")
                 << "; ";
    return problems.str() + left_as_it_was(sc, left);
}

// One run of the pipe scenario, judged by its own log: which descriptor the
// failed call had, and how many input bytes came before it.
std::string judge_pipe_run(const direction &d, const sweep_case &c, const shell_result &r,
                           const std::string &log_text, const std::string &out,
                           const std::string &undisturbed_err, const std::string &wanted)
{
    if (r.status == timeout_status || r.status == killed_status)
        return "hung: killed after " + std::to_string(run_timeout_seconds) + " s";
    std::optional<shim_call> failed_call;
    long key_fd = -1;
    std::size_t input_before = 0;
    for (const shim_call &l : morvane_test::parse_shim_log(log_text)) {
        if (l.kind == "open" && l.path == "key")
            key_fd = l.result;
        if (l.kind == c.kind && l.seq == c.k)
            failed_call = l;
        if (l.kind == "read" && l.fd == STDIN_FILENO && l.seq < c.k && l.result > 0)
            input_before += static_cast<std::size_t>(l.result);
    }

    std::string expected_err = undisturbed_err;
    std::string expected_out = wanted;
    int expected_status = 0;
    if (failed_call && c.kind == "read" && !retried(c.fault)) {
        expected_status = 1;
        if (failed_call->fd == key_fd) {
            expected_err = "morvane: key file read error key\n";
            expected_out.clear();
        } else if (failed_call->fd == STDIN_FILENO) {
            expected_err = "morvane: read error -\n";
            expected_out = wanted.substr(0, input_before / d.chunk * d.chunk_out);
        } else {
            return "a read of descriptor " + std::to_string(failed_call->fd) +
                   ", neither the key file nor the input";
        }
    }
    std::ostringstream problems;
    if (r.status != expected_status)
        problems << "exit " << r.status << ", expected " << expected_status << "; ";
    if (r.err != expected_err)
        problems << "stderr \"" << r.err << "\", expected \"" << expected_err << "\"; ";
    if (out != expected_out)
        problems << "output of " << out.size() << " bytes, expected " << expected_out.size()
                 << (expected_out.size() < wanted.size() ? " bytes of the undisturbed output; "
                                                         : " bytes; ");
    return problems.str();
}

// Runs job(worker, i) for every case i, on a few workers at once that each
// have files of their own: the problem found in each case, or nothing.
template <typename Job> std::vector<std::string> run_cases(std::size_t n, Job job)
{
    std::vector<std::string> problems(n);
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, max_workers);
    {
        std::vector<std::jthread> pool;
        for (unsigned w = 0; w < workers; w++)
            pool.emplace_back([&, w] {
                for (std::size_t i = next++; i < n; i = next++)
                    problems[i] = job(w, i);
            });
    }
    return problems;
}

// One test failure for each case with a problem; the number of them.
std::size_t report(const std::vector<sweep_case> &cases, const std::vector<std::string> &problems,
                   const std::string &prefix)
{
    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases.size(); i++) {
        if (problems[i].empty())
            continue;
        failures++;
        ADD_FAILURE() << prefix << case_name(cases[i]) << ": " << problems[i];
    }
    return failures;
}

// A sweep's scratch directory, with its shell ($SHIM the fault shim) and
// its oracle.
struct sweep_dir : morvane_test::scratch_dir {
    // The ciphertext the direction's key file must give, computed by openssl
    // and sha1sum.
    std::string oracle_ciphertext(const direction &d, const std::string &plain) const
    {
        return morvane_test::openssl_ciphertext(dir, morvane_test::key_file_buffer(d.key_text),
                                                key_bits, plain);
    }
};

class FaultSweep : public testing::TestWithParam<std::tuple<direction, scenario, way>>,
                   protected sweep_dir
{
  protected:
    // The tool under the shim, on the sweep's way, with the given call
    // failed (none: logged instead), writing to out.
    shell_result run_tool(const std::string &fault, const std::string &out) const
    {
        const std::string way_setting = std::get<2>(GetParam()).setting;
        std::string setting = fault;
        if (!way_setting.empty())
            setting += (setting.empty() ? "" : ",") + way_setting;
        const std::string shim_env = (fault.empty() ? "MORVANE_FAULT_LOG=log " : "") +
                                     std::string("MORVANE_FAULT=") + setting;
        return sh("timeout -k " + std::to_string(kill_after_seconds) + " " +
                  std::to_string(run_timeout_seconds) + " env LD_PRELOAD=\"$SHIM\" " + shim_env +
                  " \"$MORVANE\" " + std::get<0>(GetParam()).flag + "-k key -o " + out + " in");
    }
};

// The pipe scenario writes to standard output, so it has no -o scenarios.
class PipeSweep : public testing::TestWithParam<direction>, protected sweep_dir
{
};

TEST_P(FaultSweep, EveryIoCallFailedInTurn)
{
    // Named references, not a structured binding: the lambdas below use
    // them, and clang before 16 cannot capture a binding.
    const direction &d = std::get<0>(GetParam());
    const scenario &sc = std::get<1>(GetParam());
    const way &w = std::get<2>(GetParam());
    const bool named = *w.setting != 0;
    if (!named)
        MORVANE_NEEDS_PROC("to name an anonymous file");
    const std::string plain = pattern_bytes(input_size);
    write_file(path("key"), d.key_text);
    const std::string cipher = oracle_ciphertext(d, plain);
    write_file(path("in"), d.chunk == encrypt_chunk ? plain : cipher);

    // The old output's ACL and user attribute, set once by the tools that
    // set them and then copied raw onto each run's old output; none on a
    // file system that takes neither.
    const auto attributes_set = sh(": >attributes && setfacl -m u:1234:r attributes && "
                                   "setfattr -n user.comment -v 'kept by every run' attributes");
    if (attributes_set.status != 0)
        std::cout << "the file system of " << dir
                  << " takes no ACL or user attribute: the sweep's files carry none\n";
    const std::vector<std::string> none(kept_attributes.size());
    const std::vector<std::string> old_attributes =
        attributes_set.status == 0 ? kept_attribute_values(path("attributes")) : none;
    ASSERT_TRUE(attributes_set.status != 0 ||
                std::none_of(old_attributes.begin(), old_attributes.end(),
                             [](const std::string &v) { return v.empty(); }));
    const std::vector<std::string> wanted_attributes = sc.old_output ? old_attributes : none;

    // Each run's output has a directory of its own, judged as a whole.
    const auto prepare = [&](const std::string &out_dir) {
        std::filesystem::remove_all(path(out_dir));
        std::filesystem::create_directory(path(out_dir));
        if (!sc.old_output)
            return;
        const std::string out = path(out_dir + "/out");
        write_file(out, old_bytes);
        for (std::size_t i = 0; i < kept_attributes.size(); i++)
            if (!old_attributes[i].empty() &&
                lsetxattr(out.c_str(), kept_attributes[i].c_str(), old_attributes[i].data(),
                          old_attributes[i].size(), 0) != 0)
                throw std::runtime_error("cannot set " + kept_attributes[i] + " on " + out);
    };
    const auto left = [&](const std::string &out_dir) {
        const std::string out = path(out_dir + "/out");
        left_behind l{morvane_test::list_dir(path(out_dir)), {}, {}, wanted_attributes, {}, {}};
        if (std::filesystem::exists(out)) {
            l.out = read_file(out);
            l.attributes = kept_attribute_values(out);
            l.inode = inode_of(out);
        }
        return l;
    };

    // The undisturbed run, logged, checked against the independent result.
    prepare("first");
    const auto first = run_tool("", "first/out");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(morvane_test::list_dir(path("first")), std::vector<std::string>{"out"});
    const std::string first_out = read_file(path("first/out"));
    ASSERT_TRUE(first_out == (d.chunk == encrypt_chunk ? cipher : plain))
        << "the undisturbed run wrote " << first_out.size() << " bytes";
    const baseline b = parse_log(read_file(path("log")), first_out, first.err);

    // A tool that moved to calls the shim does not wrap would pass untested,
    // and so would a sweep that never reached the way it is meant to sweep.
    for (const auto &row : fault_table)
        if (must_make(row, d.bit, sc.bit, w.bit)) {
            EXPECT_TRUE(b.calls.contains(row.kind))
                << "the shim saw no " << row.kind << " call, which this run must make";
        }
    ASSERT_FALSE(HasFailure());
    const auto &opens = b.calls.at("open");
    ASSERT_FALSE(named ? b.calls.contains("linkat")
                       : std::any_of(opens.begin(), opens.end(),
                                     [](const call_info &c) { return c.on == role::temporary; }))
        << "not only the " << w.name << " way was taken";

    std::vector<sweep_case> cases;
    std::ostringstream figure;
    for (const auto &row : fault_table) {
        // Refused throughout already.
        if (named && std::string(row.kind) == "tmpfile")
            continue;
        const auto calls = b.calls.find(row.kind);
        const std::size_t n = calls == b.calls.end() ? 0 : calls->second.size();
        figure << " " << row.kind << " " << n << "x" << row.faults.size();
        for (const auto &fault : row.faults)
            for (std::size_t k = 1; k <= n; k++)
                cases.push_back({row.kind, k, fault, calls->second[k - 1]});
    }

    // Each worker writes to an output file of its own.
    const auto problems = run_cases(cases.size(), [&](unsigned w, std::size_t i) {
        const std::string out_dir = "w" + std::to_string(w);
        const sweep_paths p{"key", "in", out_dir + "/out"};
        const sweep_case &c = cases[i];
        prepare(out_dir);
        const auto old_inode = inode_of(path(p.out));
        const auto r = run_tool(case_name(c), p.out);
        expectation e = expected(c.kind, c.call, c.fault, p);
        e.written = way_written(c.kind, c.call, c.fault);
        left_behind l = left(out_dir);
        l.old_inode = old_inode;
        return judge(e, sc, b, p, r, l);
    });
    const std::size_t failures =
        report(cases, problems, std::string(d.name) + " " + sc.name + " " + w.name + " ");
    std::cout << "fault sweep, " << d.name << ", " << sc.name << ", " << w.name
              << ": calls x faults" << figure.str() << "; " << cases.size() << " runs, " << failures
              << " failures\n";
    RecordProperty("runs", static_cast<int>(cases.size()));
    RecordProperty("failures", static_cast<int>(failures));
}

// The system refusing new threads, as at a pid limit. Refused from the
// writer on, the run is refused with the output file as it was, or still
// missing; refused from the encrypting reader on, the pass reads for itself
// with the same result.
// A sanitizer's runtime may start a thread of its own first, so the tool's
// threads are the last ones an undisturbed run asks for: the writer, then
// the reader when encrypting.
TEST_P(FaultSweep, ThreadsRefused)
{
    const auto &[d, sc, w] = GetParam();
    const bool encrypting = d.chunk == encrypt_chunk;
    const std::string plain = pattern_bytes(input_size);
    write_file(path("key"), d.key_text);
    const std::string cipher = oracle_ciphertext(d, plain);
    const std::string &input = encrypting ? plain : cipher;
    const std::string &result = encrypting ? cipher : plain;
    write_file(path("in"), input);
    const std::string summary = std::to_string((input.size() + d.chunk - 1) / d.chunk) +
                                (encrypting ? " blocks encrypted\n" : " blocks decrypted\n");

    ASSERT_EQ(run_tool("", "out").status, 0);
    const std::size_t threads = morvane_test::shim_call_counts(
        morvane_test::parse_shim_log(read_file(path("log"))))["thread"];
    const std::size_t own = encrypting ? 2 : 1;
    ASSERT_GE(threads, own) << "the tool started fewer threads than it has";

    struct row {
        std::size_t from; // the first refused call
        bool writer_refused;
    };
    const row rows[] = {{threads - own + 1, true}, {threads - own + 2, false}};
    for (const auto &[from, writer_refused] : rows) {
        const std::string fault = "thread:" + std::to_string(from) + "+:EAGAIN";
        SCOPED_TRACE(fault);
        std::filesystem::remove(path("out"));
        if (sc.old_output)
            write_file(path("out"), old_bytes);
        auto before = morvane_test::list_dir(dir);
        const auto r = run_tool(fault, "out");
        EXPECT_EQ(r.out, "");
        if (!writer_refused && !sc.old_output) {
            before.push_back("out");
            std::sort(before.begin(), before.end());
        }
        EXPECT_EQ(morvane_test::list_dir(dir), before);
        if (writer_refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "morvane: cannot start a thread\n");
            if (sc.old_output) {
                EXPECT_EQ(read_file(path("out")), old_bytes);
            }
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, summary);
            EXPECT_TRUE(read_file(path("out")) == result) << "not the undisturbed output";
        }
    }
}

// The input through a pipe that stalls once, with each poll and read call
// failed in turn: a failed poll only means the read after it may wait, an
// interrupted or short read is read again, and a failed read of the input
// stops the run after the whole chunks before it. How the pipe splits the
// input differs from run to run, so each run is judged by its own log of
// calls, and by its output and exit status, never by the undisturbed run's
// counts. The output is standard output, which the tool writes in place.
TEST_P(PipeSweep, PollAndReadFailedInTurn)
{
    const direction &d = GetParam();
    constexpr std::size_t pipe_input_size = 600000;
    constexpr std::size_t before_stall = 200000;
    const std::string plain = pattern_bytes(pipe_input_size);
    write_file(path("key"), d.key_text);
    const std::string cipher = oracle_ciphertext(d, plain);
    const std::string input = d.chunk == encrypt_chunk ? plain : cipher;
    const std::string wanted = d.chunk == encrypt_chunk ? cipher : plain;
    write_file(path("in"), input);
    const std::string feed = "{ head -c " + std::to_string(before_stall) +
                             " in; sleep 0.1; tail -c +" + std::to_string(before_stall + 1) +
                             " in; } 2>/dev/null | ";
    const auto run = [&](const std::string &shim_env, const std::string &out) {
        return sh(feed + "timeout -k " + std::to_string(kill_after_seconds) + " " +
                  std::to_string(run_timeout_seconds) + " env LD_PRELOAD=\"$SHIM\" " + shim_env +
                  " \"$MORVANE\" " + d.flag + "-k key - >" + out);
    };

    const auto first = run("MORVANE_FAULT_LOG=log", "out");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(read_file(path("out")) == wanted) << "the undisturbed run differs";
    auto calls =
        morvane_test::shim_call_counts(morvane_test::parse_shim_log(read_file(path("log"))));
    ASSERT_GT(calls["poll"], 0u) << "the shim saw no poll call: the tool never waited on its pipe";
    ASSERT_GT(calls["read"], 0u) << "the shim saw no read call";

    std::vector<sweep_case> cases;
    for (const auto &row : fault_table) {
        if (std::string(row.kind) != "poll" && std::string(row.kind) != "read")
            continue;
        for (const auto &fault : row.faults)
            for (unsigned long k = 1; k <= calls[row.kind]; k++)
                cases.push_back({row.kind, k, fault, {}});
    }

    const auto problems = run_cases(cases.size(), [&](unsigned w, std::size_t i) {
        const std::string out = "pipe-out" + std::to_string(w);
        const std::string log = "pipe-log" + std::to_string(w);
        const sweep_case &c = cases[i];
        write_file(path(log), "");
        const auto r = run("MORVANE_FAULT_LOG=" + log + " MORVANE_FAULT=" + case_name(c), out);
        return judge_pipe_run(d, c, r, read_file(path(log)), read_file(path(out)), first.err,
                              wanted);
    });
    const std::size_t failures = report(cases, problems, std::string(d.name) + " pipe ");
    std::cout << "fault sweep, " << d.name << " from a pipe: poll " << calls["poll"] << ", read "
              << calls["read"] << "; " << cases.size() << " runs, " << failures << " failures\n";
}

INSTANTIATE_TEST_SUITE_P(Run, FaultSweep,
                         testing::Combine(testing::ValuesIn(directions),
                                          testing::ValuesIn(scenarios), testing::ValuesIn(ways)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    std::get<2>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Run, PipeSweep, testing::ValuesIn(directions),
                         [](const testing::TestParamInfo<direction> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
