// The calls the program makes into the cipher library, seen through a copy of
// the program linked against a stand-in that records each call and answers
// as the environment tells it to.
#include "oracle.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using morvane_test::decrypt_chunk;
using morvane_test::encrypt_chunk;
using morvane_test::hex;
using morvane_test::key_buffer;
using morvane_test::key_size;
using morvane_test::pattern_bytes;
// What the stand-in writes past the input when told to return more bytes.
constexpr char filler = static_cast<char>(0xEE);
constexpr int max_result = 1024;
std::vector<std::string> repeat(const std::string &line, int times)
{
    return std::vector<std::string>(static_cast<std::size_t>(times), line);
}

std::vector<std::string> join(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One logged call: the words without the key= or iv= field, and that field's hex.
struct logged_call {
    std::string words;
    std::string bytes;
};

std::vector<logged_call> read_log(const std::string &path)
{
    std::vector<logged_call> calls;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        logged_call c;
        std::string w;
        while (words >> w) {
            const auto eq = w.find('=');
            if (eq != std::string::npos) {
                c.bytes = w.substr(eq + 1);
                continue;
            }
            c.words += c.words.empty() ? w : " " + w;
        }
        calls.push_back(c);
    }
    return calls;
}

std::vector<std::string> words_of(const std::vector<logged_call> &calls)
{
    std::vector<std::string> w;
    for (const auto &c : calls)
        w.push_back(c.words);
    return w;
}

class CallPattern : public ::testing::Test, protected morvane_test::scratch_dir
{
  protected:
    std::string expected_iv(const std::string &buffer)
    {
        return morvane_test::sha1sum_iv_hex(dir, buffer);
    }

    morvane_test::shell_result run(const std::string &args, const std::string &input,
                                   const std::string &results = {},
                                   const std::vector<std::string> &more_env = {})
    {
        std::vector<std::string> env = {"QUENREL_LOG=" + log_path(), "QUENREL_RESULTS=" + results};
        env.insert(env.end(), more_env.begin(), more_env.end());
        return sh("'" MORVANE_RECORDED_PATH "' " + args, input, env);
    }

    std::string log_path() const
    {
        return path("calls.log");
    }
};

struct steer {
    int call; // transforming calls count from 1
    int result;
};

struct pattern_case {
    const char *name;
    std::size_t input_size;
    const char *options;
    std::vector<steer> results;
    std::vector<std::string> calls;
    const char *err;
    int status;
};

std::string results_env(const std::vector<steer> &results)
{
    std::string s;
    for (const auto &r : results) {
        if (!s.empty())
            s += ',';
        s += std::to_string(r.call);
        s += ':';
        s += std::to_string(r.result);
    }
    return s;
}

// What the program must write: each call's bytes in call order, as the
// stand-in produced them, up to the first call whose result it refuses.
std::string expected_output(const std::string &input, const std::vector<std::string> &calls,
                            const std::vector<steer> &results)
{
    std::string out;
    std::size_t pos = 0;
    int k = 0;
    for (const auto &line : calls) {
        std::istringstream words(line);
        std::string name;
        std::size_t len = 0;
        words >> name >> len;
        if (name != "crypt" && name != "finish")
            continue;
        k++;
        long r = static_cast<long>(len);
        for (const auto &s : results)
            if (s.call == k)
                r = s.result;
        if (r < 0 || r > max_result)
            break;
        const auto n = static_cast<std::size_t>(r);
        out += input.substr(pos, std::min(n, len));
        if (n > len)
            out += std::string(n - len, filler);
        pos += len;
    }
    return out;
}

const std::string E = " 1"; // the mode word of an encrypting call
const std::string D = " 0";

const pattern_case pattern_cases[] = {
    {"EmptyEncrypting", 0, "", {}, {"init 128", "delete"}, "0 blocks encrypted\n", 0},
    {"EmptyDecrypting", 0, "-d", {}, {"init 128", "delete"}, "0 blocks decrypted\n", 0},
    {"OneWholeEncryptingChunk",
     encrypt_chunk,
     "",
     {},
     {"init 128", "crypt 1008" + E, "delete"},
     "1 blocks encrypted\n",
     0},
    {"ShortEncryptingInputOnlyFinishes",
     encrypt_chunk - 1,
     "",
     {},
     {"init 128", "finish 1007" + E, "delete"},
     "1 blocks encrypted\n",
     0},
    {"OneByteOverAnEncryptingChunk",
     encrypt_chunk + 1,
     "",
     {},
     {"init 128", "crypt 1008" + E, "finish 1" + E, "delete"},
     "2 blocks encrypted\n",
     0},
    {"EncryptingChunkPlusLargestRemainder",
     encrypt_chunk + 992,
     "",
     {},
     {"init 128", "crypt 1008" + E, "finish 992" + E, "delete"},
     "2 blocks encrypted\n",
     0},
    {"EncryptingUsesTheSmallerChunk",
     decrypt_chunk,
     "",
     {},
     {"init 128", "crypt 1008" + E, "finish 16" + E, "delete"},
     "2 blocks encrypted\n",
     0},
    {"LongEncryptingInputThroughAPipe",
     64 * encrypt_chunk + 3,
     "",
     {},
     join({{"init 128"}, repeat("crypt 1008" + E, 64), {"finish 3" + E, "delete"}}),
     "65 blocks encrypted\n",
     0},
    {"TwoWholeDecryptingChunks",
     2 * decrypt_chunk,
     "-d",
     {},
     {"init 128", "crypt 1024" + D, "crypt 1024" + D, "delete"},
     "2 blocks decrypted\n",
     0},
    {"DecryptingChunkPlusOneBlock",
     decrypt_chunk + 16,
     "-d",
     {},
     {"init 128", "crypt 1024" + D, "finish 16" + D, "delete"},
     "2 blocks decrypted\n",
     0},
    {"DecryptingUsesTheLargerChunk",
     encrypt_chunk,
     "-d",
     {},
     {"init 128", "finish 1008" + D, "delete"},
     "1 blocks decrypted\n",
     0},
    {"FirstChunkFails",
     5 * encrypt_chunk + 3,
     "",
     {{1, -1}},
     {"init 128", "crypt 1008" + E, "delete"},
     "unrecoverable error 1008:-1\n",
     1},
    {"LaterChunkFailsAfterEarlierOutput",
     5 * encrypt_chunk,
     "",
     {{3, -1}},
     {"init 128", "crypt 1008" + E, "crypt 1008" + E, "crypt 1008" + E, "delete"},
     "unrecoverable error 1008:-1\n",
     1},
    {"RefusalDeepInALongStream",
     300 * encrypt_chunk + 7,
     "",
     {{290, -1}},
     join({{"init 128"}, repeat("crypt 1008" + E, 290), {"delete"}}),
     "unrecoverable error 1008:-1\n",
     1},
    {"DecryptingChunkFails",
     2 * decrypt_chunk + 16,
     "-d",
     {{2, -1}},
     {"init 128", "crypt 1024" + D, "crypt 1024" + D, "delete"},
     "unrecoverable error 1024:-1\n",
     1},
    {"FinishFailsOnFiveByteRemainder",
     encrypt_chunk + 5,
     "",
     {{2, -1}},
     {"init 128", "crypt 1008" + E, "finish 5" + E, "delete"},
     "unrecoverable error 5:-1\n",
     1},
    {"FinishReturningNothingStillCounts",
     encrypt_chunk + 5,
     "",
     {{2, 0}},
     {"init 128", "crypt 1008" + E, "finish 5" + E, "delete"},
     "2 blocks encrypted\n",
     0},
    {"ChunkReturningNothingDoesNotEndTheStream",
     3 * encrypt_chunk,
     "",
     {{2, 0}},
     {"init 128", "crypt 1008" + E, "crypt 1008" + E, "crypt 1008" + E, "delete"},
     "3 blocks encrypted\n",
     0},
    {"FullBufferIsWrittenWhole",
     2 * encrypt_chunk,
     "",
     {{1, 1024}, {2, 1024}},
     {"init 128", "crypt 1008" + E, "crypt 1008" + E, "delete"},
     "2 blocks encrypted\n",
     0},
    {"ShorterResultsAreWrittenAsReturned",
     decrypt_chunk + 16,
     "-d",
     {{1, 1008}, {2, 0}},
     {"init 128", "crypt 1024" + D, "finish 16" + D, "delete"},
     "2 blocks decrypted\n",
     0},
    {"ResultBeyondTheBufferFails",
     2 * encrypt_chunk,
     "",
     {{1, 1025}},
     {"init 128", "crypt 1008" + E, "delete"},
     "unrecoverable error 1008:1025\n",
     1},
    {"NegativeResultOtherThanMinusOneFails",
     encrypt_chunk + 5,
     "",
     {{2, -2}},
     {"init 128", "crypt 1008" + E, "finish 5" + E, "delete"},
     "unrecoverable error 5:-2\n",
     1},
};

void PrintTo(const pattern_case &c, std::ostream *os)
{
    *os << c.name;
}

class CallPatternTable : public CallPattern, public ::testing::WithParamInterface<pattern_case>
{
};

TEST_P(CallPatternTable, CallsOutputAndSummary)
{
    const auto &c = GetParam();
    const std::string input = pattern_bytes(c.input_size);
    const auto r = run(std::string(c.options) + " -p secret -", input, results_env(c.results));

    const auto calls = read_log(log_path());
    // Any broken promise about the key handle or the chaining value shows as
    // an extra "violation" line here.
    EXPECT_EQ(words_of(calls), c.calls);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out == expected_output(input, c.calls, c.results))
        << "output of " << r.out.size() << " bytes differs from what the library returned";

    // The chain starts from the IV derived from the key buffer.
    if (calls.size() > 1 && calls[1].words != "delete") {
        EXPECT_EQ(calls[1].bytes, expected_iv(key_buffer("secret")));
    }
}

INSTANTIATE_TEST_SUITE_P(, CallPatternTable, ::testing::ValuesIn(pattern_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run that fails in its reading or writing still releases the key object
// before it exits.
struct io_failure_case {
    const char *name;
    const char *line; // after the tool's path
    const char *err;
};

const io_failure_case io_failure_cases[] = {
    {"WriteFails", "-p secret big >/dev/full", "morvane: write error -\n"},
    {"DecryptingWriteFails", "-d -p secret big >/dev/full", "morvane: write error -\n"},
    {"ReadFails", "-p secret dir", "morvane: read error dir\n"},
    {"DecryptingReadFails", "-d -p secret dir", "morvane: read error dir\n"},
};

class IoFailure : public CallPattern, public ::testing::WithParamInterface<io_failure_case>
{
};

TEST_P(IoFailure, KeyReleasedBeforeTheExit)
{
    const auto &c = GetParam();
    morvane_test::write_file(dir + "/big", pattern_bytes(200 * encrypt_chunk + 400));
    std::filesystem::create_directory(dir + "/dir");
    const auto r = run(c.line, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    const auto calls = words_of(read_log(log_path()));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "init 128");
    EXPECT_EQ(calls.back(), "delete");
    // Writing fails on a helper thread while the calls go on, so how many of
    // them are made before the failure is seen is not fixed; the stand-in
    // reports any call on a released key as a violation.
    for (const auto &call : calls)
        EXPECT_EQ(call.find("violation"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(, IoFailure, ::testing::ValuesIn(io_failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A key object the library could not set up ends the run before any output,
// empty input included, where no cipher call would have shown the failure:
// an -o file keeps its bytes and no other file appears.
struct init_failure_case {
    const char *name;
    std::size_t input_size;
    const char *options;
};

const init_failure_case init_failure_cases[] = {
    {"EmptyEncrypting", 0, ""},
    {"EmptyDecrypting", 0, "-d"},
    {"EncryptingSeveralChunks", 3 * encrypt_chunk + 5, ""},
    {"DecryptingIntoAFile", 2 * decrypt_chunk, "-d -o out"},
    {"EmptyIntoAFile", 0, "-o out"},
};

void PrintTo(const init_failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class InitFailure : public CallPattern, public ::testing::WithParamInterface<init_failure_case>
{
};

TEST_P(InitFailure, RunEndsBeforeAnyOutput)
{
    const auto &c = GetParam();
    const std::string old = "bytes the file had\n";
    morvane_test::write_file(dir + "/out", old);
    const auto r = run(std::string(c.options) + " -p secret -", pattern_bytes(c.input_size), {},
                       {"QUENREL_INIT_FAILS=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unrecoverable error 0:-1\n");
    EXPECT_EQ(r.out, "");
    // No call on the null handle, and none to release it.
    EXPECT_EQ(words_of(read_log(log_path())), std::vector<std::string>{"init 128"});
    EXPECT_EQ(morvane_test::read_file(dir + "/out"), old);
    EXPECT_EQ(morvane_test::list_dir(dir), (std::vector<std::string>{"calls.log", "out"}));
}

INSTANTIATE_TEST_SUITE_P(, InitFailure, ::testing::ValuesIn(init_failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct key_case {
    const char *name;
    std::string args;
    std::string key_file; // written as "kf" in the run's directory when not empty
    std::string buffer;   // the 32 bytes init must receive
    int keylen;
    const char *mode;
};

const std::string long_password = "Correct-Horse-Battery-Staple-0123456789"; // 39 characters

const key_case key_cases[] = {
    {"ShortPassword", "-p secret", "", key_buffer("secret"), 128, "1"},
    {"PasswordCrossingIntoTheSecondHalf", "-l 192 -p abcdefghijklmnopq", "",
     key_buffer("abcdefghijklmnopq"), 192, "1"},
    {"LongPasswordKeepsThirtyOneCharacters", "-l 256 -p " + long_password, "",
     key_buffer(long_password.substr(0, key_size - 1)), 256, "1"},
    {"ShorterKeyFileLeavesThePasswordTail", "-d -p ABCDEFGHIJKLMNOPQRSTUVWX -k kf", "xyz\n",
     key_buffer(std::string("xyz") + '\0' + "EFGHIJKLMNOPQRSTUVWX"), 128, "0"},
    {"BinaryKeyFileOfThirtyTwoBytes", "-l 256 -k kf", std::string(key_size, '\xff'),
     key_buffer(std::string(key_size - 1, '\xff')), 256, "1"},
};

void PrintTo(const key_case &c, std::ostream *os)
{
    *os << c.name;
}

class KeyBufferTable : public CallPattern, public ::testing::WithParamInterface<key_case>
{
};

// The library is keyed with the whole 32-byte buffer and the chosen length,
// and the chaining value it first sees is the IV of that same buffer.
TEST_P(KeyBufferTable, InitGetsTheBufferAndTheChainStartsFromItsIv)
{
    const auto &c = GetParam();
    ASSERT_EQ(c.buffer.size(), key_size);
    if (!c.key_file.empty())
        morvane_test::write_file(dir + "/kf", c.key_file);
    const std::string input = pattern_bytes(20);
    const auto r = run(c.args + " -", input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, input);

    const auto calls = read_log(log_path());
    ASSERT_EQ(words_of(calls),
              (std::vector<std::string>{"init " + std::to_string(c.keylen),
                                        std::string("finish 20 ") + c.mode, "delete"}));
    EXPECT_EQ(calls[0].bytes, hex(c.buffer));
    EXPECT_EQ(calls[1].bytes, expected_iv(c.buffer));
}

INSTANTIATE_TEST_SUITE_P(, KeyBufferTable, ::testing::ValuesIn(key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
