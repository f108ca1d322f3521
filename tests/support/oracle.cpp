/*
 * Builds expected keys, IVs and ciphertext from plain string handling plus the sha1sum and openssl
 * commands. openssl_ciphertext ties the parts together: it pads the input, takes the key from the
 * head of the buffer and asks sha1sum for the IV. The commands exchange data through oracle.*
 * files in the caller's directory, which each call overwrites.
 */
#include "oracle.hpp"

#include "shell.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace morvane_test
{

namespace
{

constexpr std::size_t half_size = key_size / 2;
// 16 hex digits are 8 bytes, so the two parts joined make one 16-byte IV.
constexpr std::size_t iv_part_hex = 16;
constexpr std::size_t bits_per_byte = 8;

} // namespace

std::string key_buffer(const std::string &bytes)
{
    std::string b = bytes.substr(0, key_size);
    b.resize(key_size, '\0');
    return b;
}

// The cut to 32 bytes comes before the drop: "abc" and a line feed give "abc" and 29 zero bytes,
// while a 40-byte text gives its first 31 bytes and one zero.
std::string key_file_buffer(const std::string &text)
{
    std::string read = text.substr(0, key_size);
    if (!read.empty())
        read.pop_back();
    return key_buffer(read);
}

std::size_t chunks(std::size_t n, std::size_t chunk)
{
    // Rounds up: with chunk 1008, n of 1008 gives 1, 1009 gives 2 and 0 gives 0.
    return (n + chunk - 1) / chunk;
}

std::string pattern_bytes(std::size_t n)
{
    constexpr std::uint32_t multiplier = 1664525;
    constexpr std::uint32_t increment = 1013904223;
    constexpr unsigned byte_shift = 24;
    std::string s(n, '\0');
    std::uint32_t x = 1;
    for (auto &c : s) {
        x = x * multiplier + increment;
        // Takes the top byte of the state, because the low bits of a generator that wraps at 2^32
        // repeat after short periods.
        c = static_cast<char>(x >> byte_shift);
    }
    return s;
}

std::string padded_records(const std::string &plain)
{
    std::string padded;
    for (std::size_t at = 0; at < plain.size(); at += encrypt_chunk) {
        std::string record = plain.substr(at, encrypt_chunk);
        // Ranges from 1 to 16: a full 1008-byte record gets 16 bytes and becomes 1024, a 2-byte
        // tail gets 14. Empty input has no record and so no padding.
        const std::size_t pad = block_size - record.size() % block_size;
        record.append(pad, static_cast<char>(pad));
        padded += record;
    }
    return padded;
}

std::string sha1sum_iv_hex(const std::string &dir, const std::string &buffer)
{
    write_file(dir + "/oracle.half0", buffer.substr(0, half_size));
    write_file(dir + "/oracle.half1", buffer.substr(half_size, half_size));
    const shell_result r = run_shell("sha1sum oracle.half0 oracle.half1", dir);
    std::istringstream lines(r.out);
    std::string digest0, name0, digest1, name1;
    lines >> digest0 >> name0 >> digest1 >> name1;
    // The second name is checked too, so that a digest is used only when both output lines parsed
    // in place.
    if (r.status != 0 || name1 != "oracle.half1" || digest0.size() < iv_part_hex ||
        digest1.size() < iv_part_hex)
        throw std::runtime_error("sha1sum failed: " + r.out + r.err);
    return digest0.substr(0, iv_part_hex) + digest1.substr(0, iv_part_hex);
}

std::string openssl_ciphertext(const std::string &dir, const std::string &buffer, std::size_t bits,
                               const std::string &plain)
{
    const std::string key = buffer.substr(0, bits / bits_per_byte);
    write_file(dir + "/oracle.plain", padded_records(plain));
    // -nopad, because padded_records has already padded each record and openssl would otherwise
    // add a block of its own at the end.
    const shell_result r = run_shell(
        "openssl enc -aes-" + std::to_string(bits) + "-cbc -nopad -K " + hex(key) + " -iv " +
            sha1sum_iv_hex(dir, buffer) + " -in oracle.plain -out oracle.cipher",
        dir);
    if (r.status != 0)
        throw std::runtime_error("openssl failed: " + r.err);
    return read_file(dir + "/oracle.cipher");
}

} // namespace morvane_test
