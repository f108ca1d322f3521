// The tool on streams as they come: sockets and pipes that trickle or
// stall, inputs past 4 GiB, output files written in fixed pieces, and the
// threads a run starts. Each is judged by the exact bytes, against the
// openssl command, and where it matters by the calls the fault shim logged.
#include "environment.hpp"
#include "oracle.hpp"
#include "shell.hpp"
#include "shim_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using morvane_test::block_size;
using morvane_test::chunks;
using morvane_test::decrypt_chunk;
using morvane_test::encrypt_chunk;
using morvane_test::key_buffer;
using morvane_test::key_size;
using morvane_test::openssl_ciphertext;
using morvane_test::pattern_bytes;
using morvane_test::running_tool;

constexpr std::size_t batch_records = 128;
constexpr std::size_t write_piece = 524288;

// A scratch directory of its own for each case, removed afterwards: sh runs
// a command line there with $MORVANE the tool under test, logged the same
// with the tool under the fault shim, and log reads back the calls it made.
using scratch = morvane_test::scratch_dir;

// A socket as standard input, as from a network service, that delivers two
// of the pipeline's batches of 128 records and then stalls with its end held
// open: the full output must end the run as it does with a pipe, although
// nothing more arrives to read. The bound only turns a hang into a failure.
TEST(Streams, StalledSocketIntoAFullOutputEndsTheRun)
{
    constexpr auto poll_interval = std::chrono::milliseconds(10);
    constexpr auto give_up_after = std::chrono::seconds(60);
    const scratch s;
    const std::string plain = pattern_bytes(2 * batch_records * encrypt_chunk);
    morvane_test::write_file(s.path("plain"), plain);
    ASSERT_EQ(s.sh("$MORVANE -p secret -o ct plain").status, 0);
    const std::string ct = morvane_test::read_file(s.path("ct"));
    ASSERT_EQ(ct.size(), 2 * batch_records * decrypt_chunk);

    for (const auto &[flag, input] : {std::pair{"", plain}, std::pair{"-d", ct}}) {
        SCOPED_TRACE(*flag != 0 ? "decrypting" : "encrypting");
        std::array<int, 2> sv;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()), 0);
        std::vector<std::string> args = {"-p", "secret", "-"};
        if (*flag != 0)
            args.insert(args.begin(), flag);
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0) << std::strerror(errno);
        running_tool tool;
        tool.start(args, {.fds = {sv[1], full, -1}, .err_file = s.path("err")});
        close(sv[1]);
        close(full);

        // The tool may fail before it has read everything; what it has not
        // read stays unsent.
        const auto deadline = std::chrono::steady_clock::now() + give_up_after;
        std::size_t sent = 0;
        int status = -1;
        while (status < 0) {
            ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
                << "the run went on after " << sent << " bytes of its input and a failed output";
            if (sent < input.size()) {
                const ssize_t w = send(sv[0], input.data() + sent, input.size() - sent,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0)
                    sent += static_cast<std::size_t>(w);
                else if (errno != EAGAIN && errno != EINTR)
                    sent = input.size();
            }
            pollfd p = {sv[0], static_cast<short>(sent < input.size() ? POLLOUT : 0), 0};
            poll(&p, 1, static_cast<int>(poll_interval.count()));
            int raw = 0;
            if (waitpid(tool.pid, &raw, WNOHANG) == tool.pid) {
                tool.pid = -1;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
        }
        close(sv[0]);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(morvane_test::read_file(s.path("err")), "morvane: write error -\n");
    }
}

// Encrypts the file plain and decrypts the result, each fed to standard
// input by the shell code feed, which reads the file $F: exactly the bytes
// and summaries of the whole stream, each way.
void encrypt_and_decrypt_fed(const scratch &s, const std::string &feed, const std::string &plain)
{
    const auto enc = s.sh("F=plain; " + feed + " | $MORVANE -p secret - >ct");
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err, std::to_string(chunks(plain.size(), encrypt_chunk)) + " blocks encrypted\n");
    const std::string ct = morvane_test::read_file(s.path("ct"));
    EXPECT_TRUE(ct == openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain))
        << "encrypted " << ct.size() << " bytes";

    const auto dec = s.sh("F=ct; " + feed + " | $MORVANE -d -p secret -");
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.err, std::to_string(chunks(ct.size(), decrypt_chunk)) + " blocks decrypted\n");
    EXPECT_TRUE(dec.out == plain) << "decrypted " << dec.out.size() << " of " << plain.size();
}

// Input that reaches the tool in small pieces with pauses between them: each
// short read is only part of a chunk, never the end of the input.
TEST(Streams, TricklingPipeGivesTheExactStream)
{
    const scratch s;
    // More than one batch either way, in pieces that are no whole chunk.
    constexpr int pieces = 48;
    constexpr std::size_t piece = 3333;
    const std::string plain = pattern_bytes(pieces * piece - 3);
    morvane_test::write_file(s.path("plain"), plain);
    const std::string trickle = "i=0; while [ $i -lt " + std::to_string(pieces + 2) +
                                " ]; do dd if=$F bs=" + std::to_string(piece) +
                                " skip=$i count=1 2>/dev/null; sleep 0.01; i=$((i+1)); done";

    encrypt_and_decrypt_fed(s, trickle, plain);
}

// An input that stalls after more than two batches and then goes on to its
// end: every side that waited on it is woken again, the pass by the reader
// and the writer by the pass, and nothing of the stream is lost or repeated.
TEST(Streams, StallThenResumeGivesTheExactStream)
{
    const scratch s;
    constexpr std::size_t before_stall = 300000;
    const std::string plain = pattern_bytes(2 * before_stall + 5);
    morvane_test::write_file(s.path("plain"), plain);
    const std::string stalling = "{ head -c " + std::to_string(before_stall) +
                                 " $F; sleep 0.3; tail -c +" + std::to_string(before_stall + 1) +
                                 " $F; }";

    encrypt_and_decrypt_fed(s, stalling, plain);
}

// A standard output handed down with O_NONBLOCK set (perl sets it, as some
// parents do, then becomes the tool), into a pipe whose reader waits before
// it reads anything: the full pipe refuses writes with EAGAIN, which must
// mean "wait for room", not a failed write and a stream cut at the pipe's
// size. Many batches with a writer thread either way, and a run below one
// batch that writes on the cipher thread but still overfills the pipe.
TEST(Streams, NonBlockingOutputPipeWithASlowReaderGetsTheWholeStream)
{
    const scratch s;
    const std::string plain = pattern_bytes(3 * 1024 * 1024 + 7);
    morvane_test::write_file(s.path("plain"), plain);
    const std::string ct = openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain);
    morvane_test::write_file(s.path("ct"), ct);
    const std::string small_plain = plain.substr(0, 100000);
    morvane_test::write_file(s.path("small"), small_plain);
    const std::string small_ct = openssl_ciphertext(s.dir, key_buffer("secret"), 128, small_plain);
    const std::string non_blocking =
        "perl -e 'use Fcntl; fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) "
        "or die; exec @ARGV or die' ";
    const struct {
        const char *args;
        const std::string &expected;
        std::string summary;
    } cases[] = {
        {"-p secret plain", ct,
         std::to_string(chunks(plain.size(), encrypt_chunk)) + " blocks encrypted\n"},
        {"-d -p secret ct", plain,
         std::to_string(chunks(ct.size(), decrypt_chunk)) + " blocks decrypted\n"},
        {"-p secret small", small_ct,
         std::to_string(chunks(small_plain.size(), encrypt_chunk)) + " blocks encrypted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = s.sh("{ " + non_blocking + "$MORVANE " + c.args +
                            " 2>err; echo $? >status; } | { sleep 0.5; cat >got; }");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(morvane_test::read_file(s.path("status")), "0\n")
            << morvane_test::read_file(s.path("err"));
        EXPECT_EQ(morvane_test::read_file(s.path("err")), c.summary);
        const std::string got = morvane_test::read_file(s.path("got"));
        EXPECT_TRUE(got == c.expected) << "got " << got.size() << " of " << c.expected.size();
    }
}

// A record damaged deep inside a ciphertext of many batches: everything
// before it arrives decrypted, then the refusal, and nothing of it or after.
TEST(Streams, DamagedRecordDeepInsideStopsThere)
{
    const scratch s;
    constexpr std::size_t records = 3000;
    constexpr std::size_t damaged = 2500; // counting from 0
    const std::string plain = pattern_bytes(records * encrypt_chunk + 5);
    morvane_test::write_file(s.path("plain"), plain);
    ASSERT_EQ(s.sh("$MORVANE -p secret -o ct plain").status, 0);
    std::string ct = morvane_test::read_file(s.path("ct"));
    // Flipping a bit in the last byte of the next-to-last block flips the same
    // bit of the record's pad byte: 0x10 becomes 0x30, which no padding is.
    constexpr char flip = 0x20;
    ct[damaged * decrypt_chunk + decrypt_chunk - block_size - 1] ^= flip;
    morvane_test::write_file(s.path("ct"), ct);

    const auto dec = s.sh("$MORVANE -d -p secret ct");
    EXPECT_EQ(dec.status, 1);
    EXPECT_EQ(dec.err, "unrecoverable error 1024:-1\n");
    EXPECT_TRUE(dec.out == plain.substr(0, damaged * encrypt_chunk))
        << "decrypted " << dec.out.size() << " bytes";

    // Into an -o file the records before it are not kept: the file stays as
    // it was, and standard output is the way to salvage them.
    const std::string old = "yesterday's restore\n";
    morvane_test::write_file(s.path("restored"), old);
    const auto into_file = s.sh("$MORVANE -d -p secret -o restored ct");
    EXPECT_EQ(into_file.status, 1);
    EXPECT_EQ(into_file.err, "unrecoverable error 1024:-1\n");
    EXPECT_EQ(morvane_test::read_file(s.path("restored")), old);
}

// Past 4 GiB, through pipes only: no byte or chunk count wraps.
TEST(Streams, LongerThanFourGiBThroughPipes)
{
    const scratch s;
    constexpr std::uint64_t bytes = (std::uint64_t{1} << 32) + 5000000;
    const std::uint64_t records = (bytes + encrypt_chunk - 1) / encrypt_chunk;
    const auto r = s.sh("head -c " + std::to_string(bytes) +
                        " /dev/zero | $MORVANE -p secret - 2>enc.err | $MORVANE -d -p secret - "
                        "2>dec.err | wc -c; cat enc.err dec.err");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(bytes) + "\n" + std::to_string(records) +
                         " blocks encrypted\n" + std::to_string(records) + " blocks decrypted\n");
}

// Past 2 GiB and past 4 GiB from a named file, as on a 32-bit system where
// the file's size and the output's offset need their 64-bit forms: the
// ciphertext written through -o is the one the same bytes give through a
// pipe, and it decrypts, named too, back to the input. The input is sparse;
// the scratch directory goes with both files.
class NamedFilePast : public testing::TestWithParam<std::uint64_t>
{
};

TEST_P(NamedFilePast, GivesWhatAPipeGives)
{
    const scratch s;
    const std::uint64_t bytes = GetParam();
    const std::uint64_t records = (bytes + encrypt_chunk - 1) / encrypt_chunk;
    const auto r = s.sh("truncate -s " + std::to_string(bytes) +
                        " in && $MORVANE -p secret -o ct in 2>enc.err && "
                        "cat in | $MORVANE -p secret - 2>/dev/null | cmp - ct && "
                        "$MORVANE -d -p secret ct 2>dec.err | cmp - in && cat enc.err dec.err");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::to_string(records) + " blocks encrypted\n" + std::to_string(records) +
                         " blocks decrypted\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, NamedFilePast,
                         testing::Values((std::uint64_t{1} << 31) + 1009,
                                         (std::uint64_t{1} << 32) + 5000000),
                         [](const auto &info) {
                             return info.param >> 32 != 0 ? "FourGiB" : "TwoGiB";
                         });

// A direction of the tool, by its flag.
struct flow {
    const char *name;
    const char *flag;
};

void PrintTo(const flow &f, std::ostream *os)
{
    *os << f.name;
}

const flow flows[] = {{"encrypt", ""}, {"decrypt", "-d "}};

// The input of a run in the given direction and what it must write, for
// plaintext of the given length.
std::pair<std::string, std::string> input_and_output(const scratch &s, const flow &f,
                                                     std::size_t plain_len)
{
    const std::string plain = pattern_bytes(plain_len);
    const std::string cipher = openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain);
    return *f.flag == 0 ? std::pair{plain, cipher} : std::pair{cipher, plain};
}

// Into a regular file the tool writes pieces that end on fixed offsets of the
// file, counted from wherever the output starts: the bytes after what the
// file held must still be exactly the stream, in each direction.
struct placed_output {
    const char *name;
    const char *line;   // $FLAG is the direction's flag
    std::string before; // what the output holds ahead of the tool's bytes
};

const placed_output placed_outputs[] = {
    {"new_file_by_option", "$MORVANE $FLAG-p secret -o out in", ""},
    {"standard_output_into_a_new_file", "$MORVANE $FLAG-p secret in >out", ""},
    {"appended_to_1000_bytes", "head -c 1000 before >out && $MORVANE $FLAG-p secret in >>out",
     std::string(1000, '#')},
    {"after_a_byte_the_shell_wrote", "{ printf '#'; $MORVANE $FLAG-p secret in; } >out", "#"},
};

void PrintTo(const placed_output &p, std::ostream *os)
{
    *os << p.name;
}

class PlacedOutput : public testing::TestWithParam<std::tuple<flow, placed_output>>
{
};

TEST_P(PlacedOutput, HoldsExactlyTheStreamAfterWhatWasThere)
{
    const auto &[f, p] = GetParam();
    const scratch s;
    // Several batches and a last record that ends off every boundary.
    constexpr std::size_t plain_len = 2100 * encrypt_chunk + 333;
    const auto [in, want] = input_and_output(s, f, plain_len);
    morvane_test::write_file(s.path("in"), in);
    morvane_test::write_file(s.path("before"), std::string(1000, '#'));
    const auto r = s.logged(p.line, {std::string("FLAG=") + f.flag});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = morvane_test::read_file(s.path("out"));
    EXPECT_TRUE(out == p.before + want)
        << out.size() << " bytes, expected " << p.before.size() << " + " << want.size();

    // The bytes alone cannot tell where each write ended: every one but the
    // last must end on a piece boundary of the file.
    std::vector<std::size_t> ends;
    std::size_t at = p.before.size();
    for (const auto &c : s.log())
        if ((c.kind == "write" || c.kind == "writev") && c.fd != STDERR_FILENO && c.result > 0)
            ends.push_back(at += static_cast<std::size_t>(c.result));
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), out.size());
    for (std::size_t i = 0; i + 1 < ends.size(); i++)
        EXPECT_EQ(ends[i] % write_piece, 0U) << "write " << i << " ended at " << ends[i];
}

INSTANTIATE_TEST_SUITE_P(Starts, PlacedOutput,
                         testing::Combine(testing::ValuesIn(flows),
                                          testing::ValuesIn(placed_outputs)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class StalledInput : public testing::TestWithParam<flow>
{
};

// What was ciphered before the input stalled reaches the output file while
// the input waits, though it ends off a boundary; the rest follows at the
// end. The output starts one byte in, so that no batch ends on a boundary.
TEST_P(StalledInput, WhatCameBeforeReachesTheFile)
{
    const flow &f = GetParam();
    const scratch s;
    // The tool takes its input 128 chunks at a time, waiting for a whole
    // batch: two of them, then a third that the input leaves unfinished.
    constexpr std::size_t records_before = 2 * batch_records;
    constexpr std::size_t plain_len = records_before * encrypt_chunk + 624;
    const auto [in, want] = input_and_output(s, f, plain_len);
    const std::size_t early = records_before * (*f.flag == 0 ? decrypt_chunk : encrypt_chunk);
    morvane_test::write_file(s.path("in"), in);
    // The bound on the wait only turns a hang into a failure.
    const auto r = s.sh("mkfifo fifo && : >out && "
                        "{ { cat in; exec sleep 120; } >fifo 2>/dev/null & } && feeder=$! && "
                        "{ { printf '#'; exec $MORVANE $FLAG-p secret fifo; } >out & } && "
                        "tool=$! && i=0 && while [ $(wc -c <out) -le $EARLY ] && [ $i -lt 600 ]; "
                        "do sleep 0.1; i=$((i+1)); done; cp out early; kill $feeder; wait $tool",
                        {}, {std::string("FLAG=") + f.flag, "EARLY=" + std::to_string(early)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got_early = morvane_test::read_file(s.path("early"));
    EXPECT_TRUE(got_early.starts_with('#') && got_early.substr(1) == want.substr(0, early))
        << got_early.size() << " bytes while the input waited, expected 1 + " << early;
    const std::string out = morvane_test::read_file(s.path("out"));
    EXPECT_TRUE(out.starts_with('#') && out.substr(1) == want);
}

int write_all(int fd, const std::string &bytes)
{
    for (std::size_t n = 0; n < bytes.size();) {
        const ssize_t w = write(fd, bytes.data() + n, bytes.size() - n);
        if (w < 0 && errno != EINTR)
            return -1;
        if (w > 0)
            n += static_cast<std::size_t>(w);
    }
    return 0;
}

// Starts the tool with -p secret, and flag unless it is empty, on standard
// input from a pipe, its output and standard error to the files out and err
// here, with env added to its environment: the pipe's write end, or -1.
int start_on_pipe(const scratch &s, running_tool &tool, const char *flag,
                  const std::vector<std::string> &env = {})
{
    std::array<int, 2> feed;
    if (pipe2(feed.data(), O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> args = {"-p", "secret", "-"};
    if (*flag != 0)
        args.insert(args.begin(), flag);
    try {
        tool.start(args, {.env = env,
                          .fds = {feed[0], -1, -1},
                          .out_file = s.path("out"),
                          .err_file = s.path("err")});
    } catch (const std::exception &) {
        close(feed[0]);
        close(feed[1]);
        return -1;
    }
    close(feed[0]);
    return feed[1];
}

// A stall right after exactly one whole chunk of the direction (1008 bytes
// of plaintext, or the 1024 of its record): that chunk's record goes out
// while the input waits, though it fills no batch and nothing ends the
// input. The FIFO stays open and the output is read from a pipe as it comes;
// the bound on the wait only turns a withheld record into a failure.
TEST_P(StalledInput, AWholeChunkGoesOutWhileTheInputWaits)
{
    constexpr auto give_up_after = std::chrono::seconds(60);
    const flow &f = GetParam();
    const bool decrypting = *f.flag != 0;
    const scratch s;
    constexpr std::size_t after_stall = 500;
    const auto [in, want] = input_and_output(s, f, encrypt_chunk + after_stall);
    const std::size_t before = decrypting ? decrypt_chunk : encrypt_chunk;
    const std::size_t early = decrypting ? encrypt_chunk : decrypt_chunk;
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::array<int, 2> out;
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0) << std::strerror(errno);
    std::vector<std::string> args = {"-p", "secret", fifo};
    if (decrypting)
        args.insert(args.begin(), "-d");
    running_tool tool;
    tool.start(args, {.fds = {-1, out[1], -1}, .err_file = s.path("err")});
    close(out[1]);
    std::string why;
    const int feed = tool.open_input_fifo(fifo, why);
    ASSERT_GE(feed, 0) << why;

    // Reads the output until it holds n bytes or ends: false when the bound
    // ran out first.
    std::string got;
    const auto read_until = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + give_up_after;
        std::array<char, 4096> buf;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0)
                return false;
            const ssize_t r = read(out[0], buf.data(), buf.size());
            if (r == 0 || (r < 0 && errno != EINTR))
                break;
            if (r > 0)
                got.append(buf.data(), static_cast<std::size_t>(r));
        }
        return true;
    };

    ASSERT_EQ(write_all(feed, in.substr(0, before)), 0);
    ASSERT_TRUE(read_until(early)) << got.size() << " bytes out while the input waited after "
                                   << before << ", expected " << early;
    EXPECT_TRUE(got == want.substr(0, early)) << got.size() << " bytes while the input waited";

    ASSERT_EQ(write_all(feed, in.substr(before)), 0);
    close(feed);
    EXPECT_TRUE(read_until(want.size() + 1));
    close(out[0]);
    EXPECT_EQ(tool.wait(), 0) << morvane_test::read_file(s.path("err"));
    EXPECT_EQ(morvane_test::read_file(s.path("err")),
              "2 blocks " + std::string(decrypting ? "decrypted" : "encrypted") + "\n");
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
}

INSTANTIATE_TEST_SUITE_P(Directions, StalledInput, testing::ValuesIn(flows),
                         [](const auto &info) { return std::string(info.param.name); });

// Chunks that reach the tool a few hundred bytes at a time: each is placed
// at its record piece by piece, across the record's boundary, and a chunk
// begun when the input stalls goes on at the head of the next batch.
TEST(Streams, ChunksSplitAcrossReadsGiveTheExactStream)
{
    const scratch s;
    constexpr std::size_t piece = 400;
    constexpr auto give_up_after = std::chrono::seconds(60);
    const std::string plain = pattern_bytes(5 * encrypt_chunk + 333);
    const std::string ct = openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain);
    for (const auto &[flag, in, want] : {std::tuple{"", plain, ct}, std::tuple{"-d", ct, plain}}) {
        SCOPED_TRACE(*flag != 0 ? "decrypting" : "encrypting");
        std::filesystem::remove(s.path("log"));
        running_tool tool;
        const int feed = start_on_pipe(s, tool, flag,
                                       {std::string("LD_PRELOAD=") + morvane_test::fault_shim_path,
                                        "MORVANE_FAULT_LOG=" + s.path("log")});
        ASSERT_GE(feed, 0) << std::strerror(errno);

        // Each piece is written once the pipe is empty again, that is once
        // the tool has read the one before: however loaded the machine, the
        // pieces come one read at a time. The bound only ends a stuck run.
        const std::size_t pieces = chunks(in.size(), piece);
        const auto deadline = std::chrono::steady_clock::now() + give_up_after;
        for (std::size_t at = 0; at < in.size(); at += piece) {
            ASSERT_EQ(write_all(feed, in.substr(at, piece)), 0);
            for (int unread = 1; unread > 0;) {
                ASSERT_EQ(ioctl(feed, FIONREAD, &unread), 0) << std::strerror(errno);
                ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
                    << "the tool stopped reading after " << at << " bytes";
                if (unread > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        close(feed);
        ASSERT_EQ(tool.wait(), 0) << morvane_test::read_file(s.path("err"));
        const std::string out = morvane_test::read_file(s.path("out"));
        EXPECT_TRUE(out == want) << out.size() << " bytes";
        // The premise: the input came in many reads, most of them no whole chunk.
        std::size_t reads = 0;
        for (const auto &c : s.log())
            if (c.kind == "read" && c.fd == STDIN_FILENO && c.result > 0)
                reads++;
        EXPECT_GE(reads, pieces / 2);
    }
}

// The sum of the voluntary context switches of every thread of pid.
unsigned long voluntary_switches(pid_t pid)
{
    unsigned long sum = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        const std::string field = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field))
                sum += std::stoul(line.substr(field.size()));
    }
    return sum;
}

// A run whose input stalls costs a few wake-ups, not a wait that keeps
// looking: counted over a 3 s stall, in both directions, with the stream
// exact afterwards. A wait that spins without sleeping makes no context
// switch to count: the whole run's CPU time, a few milliseconds of cipher
// work, must stay far below the stall's length. The sanitizers' own threads
// wake on their own.
TEST(Streams, AnIdleRunDoesNotSpin)
{
#ifdef MORVANE_SANITIZED
    GTEST_SKIP() << "counted only on a tool built without sanitizers";
#endif
    MORVANE_NEEDS_PROC("to count the context switches of the tool's threads");
    constexpr std::size_t before_stall = 300000;
    constexpr unsigned long most_switches = 100;
    constexpr auto stall = std::chrono::seconds(3);
    constexpr auto most_cpu = std::chrono::milliseconds(1000);
    const scratch s;
    const std::string plain = pattern_bytes(before_stall + 100000);
    const std::string ct = openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain);
    for (const auto &[flag, in, want] : {std::tuple{"", plain, ct}, std::tuple{"-d", ct, plain}}) {
        SCOPED_TRACE(*flag != 0 ? "decrypting" : "encrypting");
        running_tool tool;
        const int feed = start_on_pipe(s, tool, flag);
        ASSERT_GE(feed, 0) << std::strerror(errno);

        ASSERT_EQ(write_all(feed, in.substr(0, before_stall)), 0);
        // Long enough for every thread to have gone to sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const unsigned long at_start = voluntary_switches(tool.pid);
        std::this_thread::sleep_for(stall);
        const unsigned long at_end = voluntary_switches(tool.pid);
        ASSERT_EQ(write_all(feed, in.substr(before_stall)), 0);
        close(feed);
        int status = 0;
        rusage used{};
        while (wait4(tool.pid, &status, 0, &used) < 0 && errno == EINTR) {
        }
        tool.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << morvane_test::read_file(s.path("err"));
        EXPECT_LT(at_end - at_start, most_switches);
        const auto cpu = std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                         std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
        EXPECT_LT(cpu, most_cpu) << "CPU time over a stall of " << stall.count() << " s";
        EXPECT_TRUE(morvane_test::read_file(s.path("out")) == want);
    }
}

// An input of less than one batch runs with no thread at all; one batch or
// more gets its threads: the writer, and encrypting the reader too. A regular
// file is judged by its size at the start, any other input by what it gives,
// however a pipe splits it. Each row's bytes are the exact stream.
struct thread_case {
    const char *name;
    const char *flag;
    std::size_t plain_len; // decrypting, the ciphertext of this much
    const char *line;      // $FLAG the direction's flag
    unsigned long threads;
};

void PrintTo(const thread_case &c, std::ostream *os)
{
    *os << c.name;
}

const thread_case thread_cases[] = {
    {"empty_file", "", 0, "$MORVANE $FLAG-p secret -o out in", 0},
    {"one_byte_file", "", 1, "$MORVANE $FLAG-p secret -o out in", 0},
    {"a_byte_short_of_a_batch", "", batch_records *encrypt_chunk - 1,
     "$MORVANE $FLAG-p secret -o out in", 0},
    {"one_batch", "", batch_records *encrypt_chunk, "$MORVANE $FLAG-p secret -o out in", 2},
    {"small_through_a_pipe", "", 1000, "cat in | $MORVANE $FLAG-p secret - >out", 0},
    {"empty_from_dev_null", "", 0, "$MORVANE $FLAG-p secret -o out - </dev/null", 0},
    {"a_byte_short_of_a_batch_through_a_pipe", "", batch_records *encrypt_chunk - 1,
     "cat in | $MORVANE $FLAG-p secret - >out", 0},
    {"one_batch_through_a_pipe", "", batch_records *encrypt_chunk,
     "cat in | $MORVANE $FLAG-p secret - >out", 2},
    {"many_batches_through_a_pipe", "", 5 * batch_records *encrypt_chunk + 7,
     "cat in | $MORVANE $FLAG-p secret - >out", 2},
    {"decrypting_a_record_short_of_a_batch", "-d ", (batch_records - 1) * encrypt_chunk,
     "$MORVANE $FLAG-p secret -o out in", 0},
    {"decrypting_one_batch", "-d ", batch_records *encrypt_chunk,
     "$MORVANE $FLAG-p secret -o out in", 1},
    {"decrypting_small_through_a_pipe", "-d ", 1000, "cat in | $MORVANE $FLAG-p secret - >out", 0},
    {"decrypting_a_record_short_of_a_batch_through_a_pipe", "-d ",
     (batch_records - 1) * encrypt_chunk, "cat in | $MORVANE $FLAG-p secret - >out", 0},
    {"decrypting_one_batch_through_a_pipe", "-d ", batch_records *encrypt_chunk,
     "cat in | $MORVANE $FLAG-p secret - >out", 1},
};

class ThreadsOfARun : public testing::TestWithParam<thread_case>
{
};

TEST_P(ThreadsOfARun, OnlyForABatchOrMore)
{
    const thread_case &c = GetParam();
    const scratch s;
    const std::string plain = pattern_bytes(c.plain_len);
    const std::string ct = openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain);
    const bool decrypting = *c.flag != 0;
    morvane_test::write_file(s.path("in"), decrypting ? ct : plain);
    const auto r = s.logged(c.line, {std::string("FLAG=") + c.flag});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(morvane_test::read_file(s.path("out")) == (decrypting ? plain : ct));
    const unsigned long threads = morvane_test::shim_call_counts(s.log())["thread"];
#ifdef MORVANE_SANITIZED
    // ThreadSanitizer starts a thread of its own with the tool's first.
    if (c.threads > 0 && threads == c.threads + 1)
        return;
#endif
    EXPECT_EQ(threads, c.threads);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ThreadsOfARun, testing::ValuesIn(thread_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The eventfd that stops whoever waits on an input that can block: without
// it a reader waiting on a stalled input could never be stopped, so a run
// that cannot make one ends before any output, as a refused thread does.
// The input is a pipe that ends, so that the run ends either way.
TEST(ThreadsOfARunWithoutEventfd, EndBeforeAnyOutput)
{
    const scratch s;
    const std::string plain = pattern_bytes(3 * batch_records * encrypt_chunk);
    morvane_test::write_file(s.path("plain"), plain);
    morvane_test::write_file(s.path("ct"),
                             openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain));
    for (const char *flag : {"", "-d "})
        for (const char *out : {"-o old -", "- >out"}) {
            SCOPED_TRACE(std::string(flag) + out);
            std::filesystem::remove(s.path("log"));
            morvane_test::write_file(s.path("old"), "keep");
            morvane_test::write_file(s.path("out"), "");
            auto files = morvane_test::list_dir(s.dir);
            files.push_back("log");
            std::sort(files.begin(), files.end());
            const auto r = s.logged(std::string("cat ") + (*flag != 0 ? "ct" : "plain") +
                                        " | $MORVANE " + flag + "-p secret " + out,
                                    {"MORVANE_FAULT=eventfd:1:EMFILE"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "morvane: cannot start a thread\n");
            EXPECT_TRUE(morvane_test::read_file(s.path("old")) == "keep");
            EXPECT_EQ(morvane_test::read_file(s.path("out")).size(), 0U);
            EXPECT_EQ(morvane_test::shim_call_counts(s.log())["eventfd"], 1U);
            EXPECT_EQ(morvane_test::list_dir(s.dir), files);
        }
}

// From a pipe the threads start only after the first batch, when some of the
// output may be out already: a thread refused then leaves its work to the
// cipher thread, and the run gives the exact stream. The tool's threads are
// the last ones an undisturbed run asks for (a sanitizer's runtime may ask
// first): refused from the writer on, the run has none; from the encrypting
// reader on, only the writer.
TEST(ThreadsOfARunFromAPipe, RefusedLeaveTheirWorkToTheCipherThread)
{
    const scratch s;
    const std::string plain = pattern_bytes(3 * batch_records * encrypt_chunk + 333);
    const std::string ct = openssl_ciphertext(s.dir, key_buffer("secret"), 128, plain);
    morvane_test::write_file(s.path("plain"), plain);
    morvane_test::write_file(s.path("ct"), ct);
    for (const char *flag : {"", "-d "}) {
        const bool decrypting = *flag != 0;
        SCOPED_TRACE(decrypting ? "decrypting" : "encrypting");
        const std::string line = std::string("cat ") + (decrypting ? "ct" : "plain") +
                                 " | $MORVANE " + flag + "-p secret - >out";
        const std::string done = std::to_string(chunks(plain.size(), encrypt_chunk)) +
                                 (decrypting ? " blocks decrypted\n" : " blocks encrypted\n");
        std::filesystem::remove(s.path("log"));
        ASSERT_EQ(s.logged(line).status, 0);
        const unsigned long threads = morvane_test::shim_call_counts(s.log())["thread"];
        const unsigned long own = decrypting ? 1 : 2;
        ASSERT_GE(threads, own) << "the tool started fewer threads than it has";
        for (unsigned long from = threads - own + 1; from <= threads; from++) {
            SCOPED_TRACE("MORVANE_FAULT=thread:" + std::to_string(from) + "+:EAGAIN");
            std::filesystem::remove(s.path("log"));
            const auto r =
                s.logged(line, {"MORVANE_FAULT=thread:" + std::to_string(from) + "+:EAGAIN"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, done);
            EXPECT_TRUE(morvane_test::read_file(s.path("out")) == (decrypting ? plain : ct));
            EXPECT_EQ(morvane_test::shim_call_counts(s.log())["thread"], from);
        }
    }
}

// A file of 4 GiB and one byte is no small input, though the low 32 bits of
// its size say 1: its run starts the reader and the writer. The output's
// reader goes after its first bytes, which ends the run early.
TEST(ThreadsOfARunPastFourGiB, AreStarted)
{
    const scratch s;
    const auto r = s.logged("truncate -s " + std::to_string((std::uint64_t{1} << 32) + 1) +
                            " in && $MORVANE -p secret in | head -c 1024 | wc -c");
    EXPECT_EQ(r.out, "1024\n");
    const unsigned long threads = morvane_test::shim_call_counts(s.log())["thread"];
#ifdef MORVANE_SANITIZED
    if (threads == 3)
        return;
#endif
    EXPECT_EQ(threads, 2U) << r.err;
}

} // namespace
