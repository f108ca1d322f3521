// The sizes the stream's format and the cipher library fix (doc/format.md),
// one name each.
#pragma once

#include <cstddef>

// One AES block: the IV's length, and the most padding a record gains.
constexpr std::size_t block_size = 16;

// The key buffer, whatever the key length: key text, or a key file's first
// bytes, half of it hashed for each half of the IV.
constexpr std::size_t key_size = 32;

// One record: the most bytes handed to the library in one call, and the
// room each has before and after ciphering.
constexpr std::size_t record_size = 1024;

// An encrypting record grows by up to one block of padding, so its chunk
// leaves that block free in the record. A decrypting one only shrinks.
constexpr std::size_t encrypt_chunk = record_size - block_size;
constexpr std::size_t decrypt_chunk = record_size;
