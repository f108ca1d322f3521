// The key buffer in process: what passwords and key files leave in its 32
// bytes, in the order the options come, the bound on key files, and the IV
// it gives, against libcrypto's SHA-1 as the other way.
#include "hex.hpp"
#include "key.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using morvane_test::hex;

// The 32 bytes a row expects, the rest of the buffer zero.
std::string bytes_of(const std::string &text)
{
    std::string b = text;
    b.resize(key_size, '\0');
    return b;
}

std::string buffer_bytes(const key_buffer &key)
{
    return {reinterpret_cast<const char *>(key.bytes.data()), key.bytes.size()};
}

// One option as the command line gives it: -p with its text, or -k with a
// file holding these bytes.
struct option {
    bool password;
    std::string text;
};

struct fill_case {
    const char *name;
    std::vector<option> options;
    std::string expected;
};

void PrintTo(const fill_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string a31(31, 'A');
const std::string b32(32, 'B');
// 31 bytes, then the 32nd, which is zeroed, then bytes never read.
const std::string c33 = std::string(31, 'C') + "DE";
const std::string c40 = std::string(31, 'C').append("D").append(8, 'F');

const fill_case fill_cases[] = {
    // An empty key file zeroes nothing: the buffer keeps what it held.
    {"empty_file", {{false, ""}}, bytes_of("")},
    {"empty_file_after_a_password", {{true, "secret"}, {false, ""}}, bytes_of("secret")},
    {"one_byte_file", {{false, "x"}}, bytes_of("")},
    {"file_of_31_bytes", {{false, a31}}, bytes_of(std::string(30, 'A'))},
    {"file_of_32_bytes", {{false, b32}}, bytes_of(std::string(31, 'B'))},
    {"file_of_33_bytes", {{false, c33}}, bytes_of(std::string(31, 'C'))},
    {"file_of_40_bytes", {{false, c40}}, bytes_of(std::string(31, 'C'))},
    {"one_line_with_its_line_feed", {{false, "abc\n"}}, bytes_of("abc")},
    {"cr_lf_keeps_the_cr", {{false, "abc\r\n"}}, bytes_of("abc\r")},
    // A shorter key file after a password: its last byte read is zeroed,
    // and the password's tail stays key material.
    {"password_then_a_shorter_file",
     {{true, "0123456789abcdefghij"}, {false, "xy\n"}},
     std::string("xy") + '\0' + bytes_of("3456789abcdefghij").substr(0, key_size - 3)},
    // A password fills all 32 bytes, zeros after its text.
    {"file_then_a_password", {{false, b32}, {true, "ab"}}, bytes_of("ab")},
    {"password_of_40_characters",
     {{true, "abcdefghijklmnopqrstuvwxyz0123456789ABCD"}},
     bytes_of("abcdefghijklmnopqrstuvwxyz01234")},
};

class KeyFill : public testing::TestWithParam<fill_case>
{
};

TEST_P(KeyFill, LeavesTheBufferAsTheRuleSays)
{
    const morvane_test::scratch_dir scratch;
    key_buffer key{};
    int files = 0;
    for (const option &o : GetParam().options) {
        if (o.password) {
            std::string arg = o.text;
            key_read_password(key, arg.data());
        } else {
            std::string name = "key";
            name += std::to_string(files++);
            const std::string path = scratch.path(name);
            morvane_test::write_file(path, o.text);
            ASSERT_EQ(key_read_file(key, path.c_str()), key_status::ok);
        }
    }
    EXPECT_EQ(hex(buffer_bytes(key)), hex(GetParam().expected));
    EXPECT_EQ(key_empty(key), GetParam().expected == bytes_of(""));
    EXPECT_EQ(key_files(key).size(), static_cast<std::size_t>(files));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyFill, testing::ValuesIn(fill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Other users read the argument vector through ps and /proc: every byte of
// the text goes where it stands, the terminator stays.
TEST(KeyPassword, ArgumentWipedInPlace)
{
    key_buffer key{};
    char arg[] = "correct horse battery staple, and more than 31";
    const std::size_t len = std::strlen(arg);
    key_read_password(key, arg);
    EXPECT_EQ(std::string(arg, len + 1), std::string(len + 1, '\0'));
    EXPECT_EQ(buffer_bytes(key), bytes_of("correct horse battery staple, a"));
}

// Each key file is remembered for the same-file checks; beyond the bound
// the run is refused. A device is not remembered, and so not counted.
TEST(KeyFiles, SixtyFourFineTheSixtyFifthRefused)
{
    const morvane_test::scratch_dir scratch;
    const std::string path = scratch.path("key");
    morvane_test::write_file(path, "k\n");
    key_buffer key{};
    for (std::size_t i = 0; i < max_key_files; i++)
        ASSERT_EQ(key_read_file(key, path.c_str()), key_status::ok) << "file " << i + 1;
    EXPECT_EQ(key_files(key).size(), max_key_files);
    EXPECT_EQ(key_read_file(key, "/dev/null"), key_status::ok);
    EXPECT_EQ(key_read_file(key, path.c_str()), key_status::too_many_files);
    EXPECT_EQ(key_files(key).size(), max_key_files);
}

TEST(KeyFiles, MissingFileIsAnOpenError)
{
    const morvane_test::scratch_dir scratch;
    key_buffer key{};
    EXPECT_EQ(key_read_file(key, scratch.path("none").c_str()), key_status::open_error);
    EXPECT_TRUE(key_files(key).empty());
}

// The first 8 bytes of SHA-1 over each 16-byte half of the buffer, computed
// by libcrypto.
std::string expected_iv(const key_buffer &key)
{
    std::string iv;
    for (std::size_t half = 0; half < 2; half++) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md;
        unsigned int md_len = 0;
        if (EVP_Digest(key.bytes.data() + half * 16, 16, md.data(), &md_len, EVP_sha1(), nullptr) !=
            1)
            ADD_FAILURE() << "EVP_Digest";
        iv += hex(std::span<const unsigned char>(md.data(), 8));
    }
    return iv;
}

TEST(KeyIv, AgainstLibcryptoSha1)
{
    std::vector<key_buffer> keys(4, key_buffer{});
    std::string arg = "secret";
    key_read_password(keys[1], arg.data());
    keys[2].bytes.fill(0xff);
    std::mt19937 gen(20270104);
    for (unsigned char &b : keys[3].bytes)
        b = static_cast<unsigned char>(gen());
    for (const key_buffer &key : keys) {
        std::array<unsigned char, block_size> iv{};
        iv_create(key, iv);
        EXPECT_EQ(hex(iv), expected_iv(key)) << "key " << hex(key.bytes);
    }
}

// The same bytes by sha1sum, as a user checks them: the first 16 digits of
//   (printf secret; head -c 10 /dev/zero) | sha1sum
//   head -c 16 /dev/zero | sha1sum
TEST(KeyIv, PasswordSecretAsSha1sumGivesIt)
{
    key_buffer key{};
    std::string arg = "secret";
    key_read_password(key, arg.data());
    std::array<unsigned char, block_size> iv{};
    iv_create(key, iv);
    EXPECT_EQ(hex(iv), "8fbe34f04ef5e6e2"
                       "e129f27c5103bc5c");
}

TEST(KeyWipe, LeavesNothing)
{
    key_buffer key{};
    key.bytes.fill(0x5a);
    key_wipe(key);
    EXPECT_TRUE(key_empty(key));
}

} // namespace
