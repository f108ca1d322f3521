// The tool's writable memory at the moment it exits, scanned by the fault
// shim's scan mode for the plaintext and for the key text, after each way a
// run can end: a full output, a full output behind an input that stalls, an
// output pipe that breaks behind a full ring, a damaged record, a failed
// read, a run refused before any data is read, and a run that completes.
// Every batch either side held, and the key buffer, must have been wiped by
// then.
//
// What the scan cannot see: the registers (the kernel drops them at exit),
// the kernel's own pipe and page-cache buffers, and pages swapped out. The
// cipher library allocates nothing but its key object, which it wipes.
#include "environment.hpp"
#include "hex.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

using morvane_test::hex;
using morvane_test::read_file;
using morvane_test::write_file;

// Empty, or the emulator of a cross build and a space: no binfmt handler
// runs the tool.
const std::string emulator = MORVANE_EMULATOR[0] != 0 ? MORVANE_EMULATOR " " : "";

const std::string plain_marker = "plain-marker:";
// 31 characters, the most a key text holds.
const std::string key_text = "key-marker-0123456789-abcdefghi";
constexpr std::size_t half = 16;
// More than both rings hold, so that a failed output stops the pass while
// it still has input to go.
constexpr std::size_t plain_size = 3000000;
constexpr std::size_t stalled_size = 200000;
constexpr std::size_t small_size = 100000;
// Less than PIPE_BUF and not whole chunks: cat's one write of it reaches a
// pipe at once, and the stall after it always comes inside a chunk.
constexpr std::size_t one_write_size = 3000;

// The marker on every line, so that any 2 lines of plaintext left anywhere
// hold a whole copy of it.
std::string marked_plaintext(std::size_t n)
{
    std::string s;
    for (int line = 0; s.size() < n; line++) {
        std::array<char, 32> text;
        std::snprintf(text.data(), text.size(), "%s%06d\n", plain_marker.c_str(), line);
        s += text.data();
    }
    s.resize(n);
    return s;
}

// The key buffer's two halves, each hashed alone for the IV, and the first
// the whole AES-128 key: a copy of the key text is as likely in halves as in
// one piece.
const std::string markers =
    hex(plain_marker) + "," + hex(key_text.substr(0, half)) + "," + hex(key_text.substr(half));

struct scan_case {
    const char *name;
    const char *line; // $SCANNED is the tool under the scan; $PW the key text
    int status;
    std::string err;
    // The scratch directory holds the device node `full`.
    bool devices = false;
};

void PrintTo(const scan_case &c, std::ostream *os)
{
    *os << c.name;
}

const scan_case scan_cases[] = {
    {"file_into_a_full_output", "$SCANNED -p \"$PW\" -o full plain", 1,
     "morvane: write error full\n", true},
    {"key_file_file_into_a_full_output", "$SCANNED -k key -o full plain", 1,
     "morvane: write error full\n", true},
    // More than a batch, then a stall. Where cat's writes leave the FIFO
    // dry inside the first batch, the pass, with no thread yet, writes what
    // came before into an output that fails; otherwise the threads start
    // first. MemoryScanOfAStalledPipe gives the first batch whole, so that
    // the threads always start.
    {"stalled_pipe_into_a_full_output",
     "{ cat part; exec sleep 60; } >fifo 2>/dev/null & "
     "$SCANNED -p \"$PW\" -o full fifo; s=$?; kill $!; exit $s",
     1, "morvane: write error full\n", true},
    {"stalled_ciphertext_into_a_full_output",
     "{ cat part.ct; exec sleep 60; } >fifo 2>/dev/null & "
     "$SCANNED -d -k key -o full fifo; s=$?; kill $!; exit $s",
     1, "morvane: write error full\n", true},
    // The pass stops while it fills an output batch it never published.
    {"flowing_ciphertext_into_a_full_output", "cat plain.ct | $SCANNED -d -p \"$PW\" - >/dev/full",
     1, "morvane: write error -\n"},
    {"damaged_record_decrypting", "$SCANNED -d -p \"$PW\" -o back damaged.ct", 1,
     "unrecoverable error 1024:-1\n"},
    // The third read of the input fails, after two whole batches.
    {"read_error_in_the_middle", "MORVANE_FAULT=read:3:EIO $SCANNED -p \"$PW\" -o ct2 plain", 1,
     "morvane: read error plain\n"},
    {"read_error_in_the_middle_decrypting",
     "MORVANE_FAULT=read:3:EIO $SCANNED -d -p \"$PW\" -o back plain.ct", 1,
     "morvane: read error plain.ct\n"},
    {"completed_run", "$SCANNED -p \"$PW\" -o ct2 plain", 0, "2977 blocks encrypted\n"},
    {"completed_run_decrypting", "$SCANNED -d -k key -o back plain.ct", 0,
     "2977 blocks decrypted\n"},
    {"completed_run_through_pipes", "cat plain | $SCANNED -p \"$PW\" - >ct2", 0,
     "2977 blocks encrypted\n"},
    {"reader_refused_stalled_pipe_into_a_full_output",
     "{ cat part; exec sleep 60; } >fifo 2>/dev/null & "
     "MORVANE_FAULT=thread:2:EAGAIN $SCANNED -p \"$PW\" -o full fifo; s=$?; kill $!; exit $s",
     1, "morvane: write error full\n", true},
    // The pass holds the chunk begun when the input stalled while its own
    // write fails: the move must leave no copy behind, in memory or in the
    // registers a variadic call saves.
    {"reader_refused_chunk_carried_into_a_full_output",
     "{ cat part.one-write; exec sleep 60; } >fifo 2>/dev/null & "
     "MORVANE_FAULT=thread:2:EAGAIN $SCANNED -p \"$PW\" -o full fifo; s=$?; kill $!; exit $s",
     1, "morvane: write error full\n", true},
    // Less than one batch: no thread at all, the plaintext decrypted in place.
    {"small_input_decrypting", "$SCANNED -d -p \"$PW\" -o back part.small.ct", 0,
     "100 blocks decrypted\n"},
    // Refused before the pass, with the key text already in the key buffer:
    // by the usage line, by a key file failing while the options are read,
    // and by a check made after them.
    {"usage_after_a_password", "$SCANNED -p \"$PW\" plain plain >/dev/null", 1, ""},
    {"key_file_read_error_after_a_password",
     "MORVANE_FAULT=read:1:EIO $SCANNED -p \"$PW\" -k key plain", 1,
     "morvane: key file read error key\n"},
    {"key_file_as_the_output", "$SCANNED -k key -o key plain", 1,
     "morvane: key file and output are the same file key\n"},
};

// The scratch directory with the inputs, and the tool under the scan.
class ScanFixture : public testing::Test, protected morvane_test::scratch_dir
{
  protected:
    void SetUp() override
    {
#ifdef MORVANE_SANITIZED
        // A sanitizer's shadow memory spans terabytes, and its quarantine and
        // stack copies keep memory a plain build reuses: the scan would judge
        // the sanitizer, not the tool.
        GTEST_SKIP() << "the memory scan runs only on a tool built without sanitizers";
#endif
        MORVANE_NEEDS_PROC("to read the maps of the scanned process");
        const std::string plain = marked_plaintext(plain_size);
        write_file(path("plain"), plain);
        write_file(path("part"), plain.substr(0, stalled_size));
        write_file(path("part.small"), plain.substr(0, small_size));
        write_file(path("part.one-write"), plain.substr(0, one_write_size));
        write_file(path("key"), key_text + "\n");
        ASSERT_EQ(sh("$MORVANE -p \"$PW\" -o plain.ct plain && $MORVANE -p \"$PW\" -o part.ct part "
                     "&& $MORVANE -p \"$PW\" -o part.small.ct part.small "
                     "&& mkfifo fifo")
                      .status,
                  0);
        // A bit flipped in the pad byte of the third batch's first record.
        std::string damaged = read_file(path("plain.ct"));
        constexpr std::size_t record = 1024;
        constexpr std::size_t damaged_record = 2 * 128;
        constexpr char flip = 0x20;
        damaged[damaged_record * record + record - half - 1] ^= flip;
        write_file(path("damaged.ct"), damaged);
    }

    // The key text is a variable of this shell alone, never exported, so
    // that only the tool's own copies of it can be found. Nettle leaves its
    // round keys and the last blocks it handled in vector registers, and
    // glibc's lazy binding saves every register on the stack when it
    // resolves a function at exit (libstdc++ binds lazily): the registers
    // are beyond what a memory scan judges, so every function is bound at
    // the start.
    std::string command(const std::string &line) const
    {
        const std::string scanned = std::string("env LD_PRELOAD=") + morvane_test::fault_shim_path +
                                    " LD_BIND_NOW=1 MORVANE_SCAN=" + markers +
                                    " MORVANE_SCAN_REPORT=report " +
                                    (emulator.empty() ? "" : "MORVANE_SCAN_WHOLE=1 " + emulator);
        return "PW='" + key_text + "'; SCANNED='" + scanned + morvane_test::tool_path +
               "'; PROBE='" + scanned + SCAN_PROBE_PATH + "'; " + line;
    }

    std::vector<std::string> environment() const
    {
        return {"MORVANE=" + emulator + morvane_test::tool_path};
    }

    morvane_test::shell_result sh(const std::string &line) const
    {
        return scratch_dir::sh(command(line), {}, environment());
    }

    // The report's lines of copies found, or a line saying the scan never ran
    // or read nothing: a scan that reads no page passes every row.
    std::vector<std::string> found() const
    {
        std::vector<std::string> lines;
        std::istringstream report(read_file(path("report")));
        unsigned long long bytes = 0;
        bool scanned = false;
        for (std::string line; std::getline(report, line);) {
            if (line.starts_with("found "))
                lines.push_back(line);
            if (line.starts_with("scanned ")) {
                scanned = true;
                bytes = std::stoull(line.substr(std::strlen("scanned ")));
            }
        }
        if (!scanned)
            lines.push_back("no scan reported");
        else if (bytes == 0)
            lines.push_back("scanned 0 bytes");
        return lines;
    }
};

class MemoryScan : public ScanFixture, public testing::WithParamInterface<scan_case>
{
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += "\n  " + l;
    return s;
}

TEST_P(MemoryScan, NothingLeftAtExit)
{
    const scan_case &c = GetParam();
    if (c.devices) {
        MORVANE_NEEDS_ROOT("to make device nodes");
        if (const std::string why = morvane_test::make_device_nodes(dir); !why.empty())
            MORVANE_CANNOT_RUN(why);
    }
    const auto r = sh(c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const auto copies = found();
    EXPECT_TRUE(copies.empty()) << "(marker 0 is the plaintext's, 1 and 2 the key text's)"
                                << joined(copies);
}

INSTANTIATE_TEST_SUITE_P(Runs, MemoryScan, testing::ValuesIn(scan_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A pipe whose first batch of input is there at once, so that the threads
// start, then a stall after a few more bytes: the output, a pipe nobody reads,
// fails only once the tool has read all it was given, and whoever reads is
// then waiting for input inside a batch it never handed on. That batch holds
// the bytes read after the stall, and, where the stall came inside a chunk,
// that chunk moved to its head. With the reader refused, the pass reads for
// itself and is the one that stops: the move must leave no copy behind, in
// memory or in the registers a variadic call saves. A row with more input
// after the first stall gives it once the tool has read the rest, still inside
// the chunk begun: by then the chunk has moved, whatever the schedule.
struct stalled_pipe_case {
    const char *name;
    const char *flag;   // "-d " decrypting
    const char *fault;  // MORVANE_FAULT, or empty
    std::size_t before; // the input after the first batch, before the stall
    std::size_t then;   // more input once that has been read
};

void PrintTo(const stalled_pipe_case &c, std::ostream *os)
{
    *os << c.name;
}

constexpr std::size_t encrypt_chunk = 1008;
constexpr std::size_t decrypt_chunk = 1024;
constexpr std::size_t batch_records = 128;

const stalled_pipe_case stalled_pipe_cases[] = {
    {"reader_waiting_inside_a_batch", "", "", 70000, 0},
    {"reader_refused_pass_waiting_inside_a_batch", "", "thread:2:EAGAIN", 70000, 0},
    {"reader_refused_chunk_carried", "", "thread:2:EAGAIN", 3000, 10},
    {"decrypting_in_the_input_slot", "-d ", "", 70000, 0},
    {"decrypting_chunk_carried", "-d ", "", 3000, 10},
};

class MemoryScanOfAStalledPipe : public ScanFixture,
                                 public testing::WithParamInterface<stalled_pipe_case>
{
};

TEST_P(MemoryScanOfAStalledPipe, NothingLeftAtExit)
{
    const stalled_pipe_case &c = GetParam();
    constexpr auto poll_interval = std::chrono::milliseconds(1);
    constexpr auto give_up_after = std::chrono::seconds(60);
    const bool decrypting = *c.flag != 0;
    const std::string all = read_file(path(decrypting ? "plain.ct" : "plain"));
    const std::size_t first =
        batch_records * (decrypting ? decrypt_chunk : encrypt_chunk) + c.before;
    ASSERT_LE(first + c.then, all.size());
    const auto unread = [](int fd) {
        int n = -1;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };

    std::array<int, 2> in;
    ASSERT_EQ(pipe2(in.data(), O_CLOEXEC), 0) << std::strerror(errno);
    const int room = fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(first + c.then));
    ASSERT_GE(room, static_cast<int>(first + c.then)) << std::strerror(errno);
    // All of it there before the tool starts: its first read takes a whole
    // batch.
    ASSERT_EQ(write(in[1], all.data(), first), static_cast<ssize_t>(first));
    std::array<int, 2> out;
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0) << std::strerror(errno);
    const int page = fcntl(out[0], F_SETPIPE_SZ, 1);
    ASSERT_GT(page, 0) << std::strerror(errno);
    std::vector<std::string> env = environment();
    if (*c.fault != 0)
        env.push_back(std::string("MORVANE_FAULT=") + c.fault);
    morvane_test::running_tool tool;
    // Ignored, SIGPIPE would end the tool before its own exit path.
    tool.pid = morvane_test::spawn(
        {.argv = {"/bin/sh", "-c",
                  command(std::string("trap '' PIPE; exec $SCANNED ") + c.flag + "-p \"$PW\" -")},
         .env = env,
         .dir = dir,
         .fds = {in[0], out[1], -1},
         .err_file = path("err")});
    close(in[0]);
    close(out[1]);

    // Waits until the tool has read all it was given; the bound only ends a
    // stuck run.
    const auto deadline = std::chrono::steady_clock::now() + give_up_after;
    const auto drained = [&] {
        while (unread(in[1]) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(poll_interval);
        }
        return true;
    };
    EXPECT_TRUE(drained()) << "the tool stopped reading";
    if (c.then > 0) {
        EXPECT_EQ(write(in[1], all.data() + first, c.then), static_cast<ssize_t>(c.then));
        EXPECT_TRUE(drained()) << "the tool stopped reading after the stall";
    }
    close(out[0]);
    EXPECT_EQ(tool.wait(), 1);
    close(in[1]);
    EXPECT_EQ(read_file(path("err")), "morvane: write error -\n");
    const auto copies = found();
    EXPECT_TRUE(copies.empty()) << "(marker 0 is the plaintext's, 1 and 2 the key text's)"
                                << joined(copies);
}

INSTANTIATE_TEST_SUITE_P(Runs, MemoryScanOfAStalledPipe, testing::ValuesIn(stalled_pipe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The ring full, and the reader waiting for room with a chunk begun when the
// input stalled: the output, a pipe nobody reads, fails only then, and the
// carried chunk must be wiped though no batch ever took it. The input goes
// into the FIFO a piece at a time, each once the tool has drained the one
// before, and each 64 chunks and 500 bytes, so that a stall after it falls
// inside a chunk. The first piece comes behind one whole batch, in one write
// that the FIFO is widened to hold: the tool's first read takes that batch
// and the threads start, with the piece there already. A batch ends where the
// FIFO ran dry or where it is full, so the 15 pieces take at most the ring's
// other 15 batches and the FIFO always drains. The output pipe holds one page, which the first
// batch's ciphertext overfills: the writer holds that batch to the end. The
// ring is full only when the reader polled after each piece before the next
// came, which the schedule decides: the run is repeated.
class MemoryScanOfAFullRing : public MemoryScan
{
};

TEST_F(MemoryScanOfAFullRing, ChunkCarriedWhileTheReaderWaitsForRoom)
{
    constexpr int runs = 5;
    constexpr std::size_t ring_depth = 16;
    constexpr std::size_t chunk = 1008;
    constexpr std::size_t record = 1024;
    constexpr std::size_t piece_chunks = 64;
    constexpr std::size_t piece = piece_chunks * chunk + 500;
    constexpr std::size_t first = batch_records * chunk;
    constexpr int least_batch_out = piece_chunks * record;
    constexpr auto poll_interval = std::chrono::milliseconds(1);
    constexpr auto give_up_after = std::chrono::seconds(60);
    const std::string plain = marked_plaintext(first + (ring_depth - 1) * piece);
    const auto unread = [](int fd) {
        int n = -1;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    for (int run = 1; run <= runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(runs));
        std::filesystem::remove(path("report"));
        std::array<int, 2> out;
        ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0) << std::strerror(errno);
        const int page = fcntl(out[0], F_SETPIPE_SZ, 1);
        ASSERT_GT(page, 0) << std::strerror(errno);
        ASSERT_LT(page, least_batch_out) << "the first batch would fit the output pipe";
        morvane_test::running_tool tool;
        // Ignored, SIGPIPE would end the tool before its own exit path.
        tool.pid = morvane_test::spawn(
            {.argv = {"/bin/sh", "-c", command("trap '' PIPE; exec $SCANNED -p \"$PW\" fifo")},
             .env = environment(),
             .dir = dir,
             .fds = {-1, out[1], -1},
             .err_file = path("err")});
        close(out[1]);
        std::string why;
        const int feed = tool.open_input_fifo(path("fifo"), why);
        ASSERT_GE(feed, 0) << why;

        // Waits for a count of unread bytes; the bound only ends a stuck run.
        const auto deadline = std::chrono::steady_clock::now() + give_up_after;
        const auto wait_for = [&](int fd, int bytes) {
            while (unread(fd) != bytes) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(poll_interval);
            }
            return true;
        };
        const int room = fcntl(feed, F_SETPIPE_SZ, static_cast<int>(first + piece));
        ASSERT_GE(room, static_cast<int>(first + piece)) << std::strerror(errno);
        ASSERT_EQ(write(feed, plain.data(), first + piece), static_cast<ssize_t>(first + piece));
        ASSERT_TRUE(wait_for(feed, 0)) << "the tool stopped reading its first batch";
        for (std::size_t at = first + piece; at < plain.size(); at += piece) {
            ASSERT_EQ(write(feed, plain.data() + at, piece), static_cast<ssize_t>(piece));
            ASSERT_TRUE(wait_for(feed, 0)) << "the tool stopped reading after " << at << " bytes";
        }
        ASSERT_TRUE(wait_for(out[0], page)) << "the output pipe never filled";
        close(out[0]);
        EXPECT_EQ(tool.wait(), 1);
        close(feed);
        EXPECT_EQ(read_file(path("err")), "morvane: write error -\n");
        const auto copies = found();
        ASSERT_TRUE(copies.empty())
            << "(marker 0 is the plaintext's, 1 and 2 the key text's)" << joined(copies);
    }
}

// The control: a program that wipes nothing, with the plaintext in static
// storage, on the heap and on the stack, and the key text among its
// arguments. Each must be found, or the scan proves nothing.
class MemoryScanControl : public MemoryScan
{
};

TEST_F(MemoryScanControl, FindsWhatIsLeft)
{
    const auto r = sh("$PROBE \"$PW\" <plain >/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    // Each copy is judged by the address the probe gave for it, not by the
    // mapping's label, which an emulator may not give.
    std::map<std::string, std::pair<std::uintptr_t, std::size_t>> places;
    std::istringstream said(r.err);
    for (std::string where, address; said >> where >> address;)
        said >> places[where].second, places[where].first = std::stoull(address, nullptr, 0);
    for (const char *where : {"static", "heap", "stack", "argument"})
        ASSERT_TRUE(places.contains(where)) << "the probe said nothing of " << where << ":\n"
                                            << r.err;
    const auto copies = found();
    const auto has = [&](const std::string &marker, const std::string &where) {
        const auto [begin, size] = places.at(where);
        for (const auto &line : copies) {
            std::istringstream in(line);
            std::string word, m, address;
            in >> word >> m >> address;
            if (word != "found" || m != marker)
                continue;
            const std::uintptr_t at = std::stoull(address, nullptr, 0);
            if (at >= begin && at < begin + size)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has("0", "heap")) << joined(copies);
    EXPECT_TRUE(has("0", "stack")) << joined(copies);
    EXPECT_TRUE(has("0", "static")) << joined(copies);
    EXPECT_TRUE(has("1", "argument")) << joined(copies);
    EXPECT_TRUE(has("2", "argument")) << joined(copies);
}

} // namespace
