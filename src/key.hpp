// The key buffer and what fills it: passwords, key files, and the IV the
// buffer gives. Nothing here writes a message: each call says what went
// wrong, and the program says it.
#pragma once

#include "format.hpp"

#include <array>
#include <cstddef>
#include <span>

#include <sys/stat.h>

// A key file read, as fstat saw it, with its path as given.
struct key_file {
    struct stat st;
    const char *path;
};

// Enough for any sensible command line; beyond it the output could not be
// checked against every key file, so the run is refused.
constexpr std::size_t max_key_files = 64;

// The key text and whatever earlier -p and -k options left behind it (all
// 32 bytes are key material), and the key files read into it.
struct key_buffer {
    std::array<unsigned char, key_size> bytes;
    std::array<key_file, max_key_files> files;
    std::size_t file_count;
};

enum class key_status {
    ok,
    open_error,
    read_error,
    // More key files than the output and the input can be checked against.
    too_many_files,
};

// -p: the argument becomes the key text, and is wiped where it stands.
void key_read_password(key_buffer &key, char *arg);

// -k: the file's first 32 bytes into the key buffer, the last byte read
// zeroed, and the file remembered for key_files(). The key buffer may hold
// part of the file after an error.
key_status key_read_file(key_buffer &key, const char *path);

// The key files read so far that the output or the input could be, in the
// order given: regular files, pipes, FIFOs and sockets. A device such as a
// terminal may well be the key and the input both.
std::span<const key_file> key_files(const key_buffer &key);

// Whether the key buffer holds nothing but zero bytes.
bool key_empty(const key_buffer &key);

// The IV is never stored in the output: both directions derive it again from
// the key buffer, half of it from each half of the buffer.
void iv_create(const key_buffer &key, std::span<unsigned char, block_size> iv);

// The key buffer wiped; any time, any number of times.
void key_wipe(key_buffer &key);
