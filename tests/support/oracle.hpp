// What the tool must produce, computed apart from its code: by the system's
// own sha1sum, never by the program's IV derivation.
#pragma once

#include "hex.hpp"

#include <cstddef>
#include <string>

namespace morvane_test
{

// The sizes of the output format, as a user decrypting it sees them.
constexpr std::size_t key_size = 32;
constexpr std::size_t block_size = 16;
constexpr std::size_t encrypt_chunk = 1008;
constexpr std::size_t decrypt_chunk = 1024;

// The key buffer after the key options: the given bytes, then zero bytes.
std::string key_buffer(const std::string &bytes);

// The key buffer after -k of a file holding text: what the file's first 32
// bytes give, its last byte read dropped (a line feed, most often).
std::string key_file_buffer(const std::string &text);

// The chunks the tool counts for n bytes read chunk bytes at a time.
std::size_t chunks(std::size_t n, std::size_t chunk);

// Input bytes that take every value and never repeat within a record.
std::string pattern_bytes(std::size_t n);

// The input as the cipher sees it: 1008-byte records, each padded with
// PKCS#7 to the next multiple of 16 (a whole block when already a multiple).
std::string padded_records(const std::string &plain);

// The IV for a 32-byte key buffer: the first 8 bytes of the SHA-1 of each
// 16-byte half, in hexadecimal, computed by sha1sum in dir. Throws when
// sha1sum does not answer as expected, which fails the calling test.
std::string sha1sum_iv_hex(const std::string &dir, const std::string &buffer);

// What encrypting plain with a 32-byte key buffer and a key of the given bits
// must give: one AES-CBC chain over the padded records, computed by the
// openssl command in dir, keyed with the head of the buffer, with the IV from
// sha1sum. Throws when openssl fails.
std::string openssl_ciphertext(const std::string &dir, const std::string &buffer, std::size_t bits,
                               const std::string &plain);

} // namespace morvane_test
