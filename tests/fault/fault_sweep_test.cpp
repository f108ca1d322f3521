// Every I/O call of a run failed in turn: the tool runs once with the fault
// shim logging its calls, then once for each call k of each kind with call k
// failed in each fitting way, and each time the user must get either exactly
// the undisturbed result or a clean failure that names its stage and loses
// nothing that was already there.
#include "oracle.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using morvane_test::block_size;
using morvane_test::decrypt_chunk;
using morvane_test::encrypt_chunk;
using morvane_test::key_size;
using morvane_test::padded_records;
using morvane_test::pattern_bytes;
using morvane_test::read_file;
using morvane_test::shell_result;
using morvane_test::write_file;

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// Many of the pipeline's batches, then a short final chunk.
constexpr std::size_t input_size = 3 * mebibyte + 777;
constexpr std::size_t key_bits = 128;
constexpr std::size_t bits_per_byte = 8;
// Only a hang comes near it; the kill after it ends a tool that ignores TERM.
constexpr int run_timeout_seconds = 20;
constexpr int kill_after_seconds = 5;
constexpr int timeout_status = 124;
constexpr int killed_status = 128 + 9;
constexpr int signal_status_base = 128;
constexpr unsigned max_workers = 4;

const std::string old_bytes =
    "what the output file held before the run, which a refused run keeps\n";

// The faults each call kind is given, for every k from 1 to the number of
// calls of that kind in the undisturbed run.
struct fault_row {
    const char *kind;
    std::vector<std::string> faults;
};
const fault_row fault_table[] = {
    {"open", {"EIO", "EISDIR", "ENOENT"}},
    {"read", {"EIO", "EINTR", "short"}},
    {"write", {"EIO", "ENOSPC", "EPIPE", "EINTR", "short"}},
    {"close", {"EIO"}},
    {"fstat", {"EIO"}},
    {"ftruncate", {"EIO"}},
    {"poll", {"EIO", "EINTR"}},
    {"fcntl", {"EIO"}},
    {"writev", {"EIO", "ENOSPC", "EPIPE", "EINTR", "short"}},
};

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
};

void PrintTo(const direction &d, std::ostream *os)
{
    *os << d.name;
}

const direction directions[] = {
    {"encrypt", "", "fault sweep key\n", encrypt_chunk, decrypt_chunk},
    {"decrypt", "-d ", "a key file longer than the key buffer holds\n", decrypt_chunk,
     encrypt_chunk},
};

// The file a call works on, as the sweep judges it.
enum class role { key, input, output, other };

// One call of the undisturbed run.
struct call_info {
    role on = role::other;
    // Made before the output was emptied, when a failure must leave it whole.
    bool before_pass = false;
    // Bytes of the same role transferred by the calls of this kind before it.
    std::size_t bytes_before = 0;
};

struct baseline {
    std::map<std::string, std::vector<call_info>> calls; // by kind, call k at k - 1
    std::string output;
    std::string err;
};

struct logged {
    std::string kind;
    unsigned long seq = 0;
    unsigned long order = 0;
    long fd = 0;
    unsigned long asked = 0;
    long result = 0;
    int err = 0;
    std::string path;
};

role role_of_path(const std::string &path)
{
    if (path == "key")
        return role::key;
    if (path == "in")
        return role::input;
    if (path.starts_with("out"))
        return role::output;
    return role::other;
}

// Reads the shim's log of the undisturbed run. The calls before the pass are
// made by one thread, in the order the log gives them.
baseline parse_log(const std::string &text, std::string output, std::string err)
{
    std::vector<logged> lines;
    std::istringstream in(text);
    for (logged l;
         in >> l.kind >> l.seq >> l.order >> l.fd >> l.asked >> l.result >> l.err >> l.path;)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end(),
              [](const logged &a, const logged &b) { return a.order < b.order; });

    std::optional<unsigned long> pass_order;
    for (const auto &l : lines)
        if (l.kind == "ftruncate" && !pass_order)
            pass_order = l.order;
    if (!pass_order)
        throw std::runtime_error("the run never emptied its existing output file");

    baseline b{{}, std::move(output), std::move(err)};
    std::map<long, role> roles;
    std::map<std::string, std::map<unsigned long, std::pair<call_info, long>>> by_seq;
    for (const auto &l : lines) {
        call_info c;
        c.before_pass = l.order <= *pass_order;
        if (l.kind == "open") {
            c.on = role_of_path(l.path);
            if (l.result >= 0)
                roles[l.result] = c.on;
        } else if (const auto r = roles.find(l.fd); r != roles.end()) {
            c.on = r->second;
        }
        if (l.kind == "close")
            roles.erase(l.fd);
        by_seq[l.kind][l.seq] = {c, l.result};
    }
    // The bytes before each read or write, in the order of the calls: one
    // thread makes all the reads of a file, one all its writes and writevs.
    std::map<std::pair<std::string, role>, std::size_t> moved;
    for (const auto &l : lines) {
        auto &[c, result] = by_seq[l.kind][l.seq];
        auto &before = moved[{l.kind == "writev" ? "write" : l.kind, c.on}];
        c.bytes_before = before;
        if (result > 0)
            before += static_cast<std::size_t>(result);
    }
    for (const auto &[kind, calls] : by_seq) {
        for (const auto &[seq, call] : calls)
            b.calls[kind].push_back(call.first);
    }
    return b;
}

enum class outcome { exact, failure, either };

struct expectation {
    outcome what;
    std::string message;                   // for a failure
    std::optional<std::size_t> output_len; // when the output's length is known
};

struct sweep_paths {
    std::string key, in, out;
};

// What the user must get when the given call fails with the given fault.
expectation expected(const direction &d, const baseline &b, const std::string &kind,
                     const call_info &c, const std::string &fault, const sweep_paths &p)
{
    if (retried(fault))
        return {outcome::exact, {}, {}};
    if (kind == "open") {
        switch (c.on) {
        case role::key: return {outcome::failure, "morvane: key file open error " + p.key, {}};
        case role::input: return {outcome::failure, "morvane: file open error " + p.in, {}};
        case role::output: return {outcome::failure, "morvane: file open error " + p.out, {}};
        case role::other: break;
        }
    }
    if (kind == "read" && c.on == role::key)
        return {outcome::failure, "morvane: key file read error " + p.key, {}};
    // The whole chunks read before the failure are ciphered and written.
    if (kind == "read" && c.on == role::input)
        return {outcome::failure, "morvane: read error " + p.in,
                std::min(c.bytes_before / d.chunk * d.chunk_out, b.output.size())};
    if (c.on == role::output && kind != "fstat" && kind != "fcntl") {
        const std::string message = "morvane: write error " + p.out;
        if (kind == "write" || kind == "writev")
            return {outcome::failure, message, c.bytes_before};
        // The final close fails after every byte was written.
        if (kind == "close")
            return {outcome::failure, message, b.output.size()};
        return {outcome::failure, message, {}};
    }
    // Closing a file only read, and the calls that only look at a descriptor
    // (an output's flags only place its writes), cannot cost data: the run
    // may go on or stop cleanly.
    return {outcome::either, {}, {}};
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

// What went wrong in one run, or nothing.
std::string judge(const expectation &e, const call_info &c, const baseline &b, const sweep_paths &p,
                  const shell_result &r, const std::string &out)
{
    std::ostringstream problems;
    if (r.status == timeout_status || r.status == killed_status)
        return "hung: killed after " + std::to_string(run_timeout_seconds) + " s";
    if (r.status > signal_status_base)
        return "killed by signal " + std::to_string(r.status - signal_status_base) +
               "; stderr: " + r.err;
    if (!r.out.empty())
        problems << "wrote " << r.out.size() << " bytes to standard output; ";
    const bool succeeded = r.status == 0;
    if (succeeded) {
        if (e.what == outcome::failure)
            problems << "exit 0, expected \"" << e.message << "\"; ";
        if (r.err != b.err)
            problems << "stderr \"" << r.err << "\", expected \"" << b.err << "\"; ";
        if (out != b.output)
            problems << "exit 0 with " << out.size() << " output bytes differing from the "
                     << b.output.size() << " of the undisturbed run; ";
        return problems.str();
    }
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
    if (c.before_pass) {
        if (out != old_bytes)
            problems << "the output file lost its old bytes (" << out.size() << " bytes now); ";
    } else if (e.output_len) {
        if (out != b.output.substr(0, *e.output_len))
            problems << "output of " << out.size() << " bytes, expected the first " << *e.output_len
                     << " bytes of the undisturbed output; ";
    } else if (!b.output.starts_with(out)) {
        problems << "output of " << out.size()
                 << " bytes is not a prefix of the undisturbed output; ";
    }
    return problems.str();
}

class FaultSweep : public testing::TestWithParam<direction>
{
  protected:
    std::string dir = morvane_test::make_temp_dir();

    ~FaultSweep() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }

    shell_result sh(const std::string &line) const
    {
        return morvane_test::run_shell(
            line, dir, {},
            {std::string("MORVANE=") + MORVANE_PATH, std::string("FAULT_SHIM=") + FAULT_SHIM_PATH});
    }

    // The tool under the shim, with the given shim settings, writing to out.
    shell_result run_tool(const std::string &shim_env, const std::string &out) const
    {
        return sh("timeout -k " + std::to_string(kill_after_seconds) + " " +
                  std::to_string(run_timeout_seconds) + " env LD_PRELOAD=\"$FAULT_SHIM\" " +
                  shim_env + " \"$MORVANE\" " + GetParam().flag + "-k key -o " + out + " in");
    }

    // The ciphertext the key file must give, computed by openssl and sha1sum.
    std::string oracle_ciphertext(const std::string &plain) const
    {
        std::string buffer = GetParam().key_text.substr(0, key_size);
        buffer.back() = 0;
        buffer.resize(key_size, '\0');
        const std::string key = buffer.substr(0, key_bits / bits_per_byte);
        write_file(path("oracle.plain"), padded_records(plain));
        const auto r =
            sh("openssl enc -aes-128-cbc -nopad -K " + morvane_test::hex(key) + " -iv " +
               morvane_test::sha1sum_iv_hex(dir, buffer) + " -in oracle.plain -out oracle.cipher");
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(path("oracle.cipher"));
    }
};

TEST_P(FaultSweep, EveryIoCallFailedInTurn)
{
    const direction &d = GetParam();
    const std::string plain = pattern_bytes(input_size);
    write_file(path("key"), d.key_text);
    const std::string cipher = oracle_ciphertext(plain);
    write_file(path("in"), d.chunk == encrypt_chunk ? plain : cipher);

    // The undisturbed run, logged, checked against the independent result.
    write_file(path("out"), old_bytes);
    const auto first = run_tool("MORVANE_FAULT_LOG=log", "out");
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string first_out = read_file(path("out"));
    ASSERT_TRUE(first_out == (d.chunk == encrypt_chunk ? cipher : plain))
        << "the undisturbed run wrote " << first_out.size() << " bytes";
    const baseline b = parse_log(read_file(path("log")), first_out, first.err);

    // A tool that moved to calls the shim does not wrap would pass untested.
    for (const char *kind : {"open", "read", "write", "close", "ftruncate"})
        ASSERT_TRUE(b.calls.contains(kind)) << "the shim saw no " << kind << " call";
    // Decrypted batches are never a whole piece of the file: the writes that
    // realign them span two.
    if (d.chunk == decrypt_chunk) {
        ASSERT_TRUE(b.calls.contains("writev")) << "the shim saw no writev call";
    }

    std::vector<sweep_case> cases;
    std::ostringstream figure;
    for (const auto &row : fault_table) {
        const auto calls = b.calls.find(row.kind);
        const std::size_t n = calls == b.calls.end() ? 0 : calls->second.size();
        figure << " " << row.kind << " " << n << "x" << row.faults.size();
        for (const auto &fault : row.faults)
            for (std::size_t k = 1; k <= n; k++)
                cases.push_back({row.kind, k, fault, calls->second[k - 1]});
    }

    // Each worker writes to an output file of its own.
    std::vector<std::string> problems(cases.size());
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, max_workers);
    {
        std::vector<std::jthread> pool;
        for (unsigned w = 0; w < workers; w++)
            pool.emplace_back([&, w] {
                const sweep_paths p{"key", "in", "out" + std::to_string(w)};
                for (std::size_t i = next++; i < cases.size(); i = next++) {
                    const sweep_case &c = cases[i];
                    write_file(path(p.out), old_bytes);
                    const auto r = run_tool("MORVANE_FAULT=" + case_name(c), p.out);
                    problems[i] = judge(expected(d, b, c.kind, c.call, c.fault, p), c.call, b, p, r,
                                        read_file(path(p.out)));
                }
            });
    }

    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases.size(); i++) {
        if (problems[i].empty())
            continue;
        failures++;
        ADD_FAILURE() << d.name << " " << case_name(cases[i]) << ": " << problems[i];
    }
    std::cout << "fault sweep, " << d.name << ": calls x faults" << figure.str() << "; "
              << cases.size() << " runs, " << failures << " failures\n";
    RecordProperty("runs", static_cast<int>(cases.size()));
    RecordProperty("failures", static_cast<int>(failures));
}

INSTANTIATE_TEST_SUITE_P(Run, FaultSweep, testing::ValuesIn(directions),
                         [](const testing::TestParamInfo<direction> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
