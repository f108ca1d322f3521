// The key buffer and what fills it: passwords, key files, and the IV the
// buffer gives. Nothing here writes a message: each call says what went
// wrong, and the program says it.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include <sys/stat.h>

constexpr std::size_t key_size = 32;
// One cipher block.
constexpr std::size_t iv_size = 16;

// The key text and whatever earlier -p and -k options left behind it: all
// 32 bytes are key material.
extern std::array<unsigned char, key_size> pass;

constexpr int key_ok = 0;
constexpr int key_open_error = 1;
constexpr int key_read_error = 2;
// More key files than the output and the input can be checked against.
constexpr int key_too_many_files = 3;

// -p: the argument becomes the key text, and is wiped where it stands.
void key_read_password(char *arg);

// -k: the file's first 32 bytes into the key buffer, the last byte read
// zeroed, and the file remembered for key_files(). key_ok or one of the
// errors above; the key buffer may hold part of the file after an error.
int key_read_file(const char *path);

// A key file read, as fstat saw it, with its path as given.
struct key_file {
    struct stat st;
    const char *path;
};

// The key files read so far that the output or the input could be, in the
// order given: regular files, pipes, FIFOs and sockets. A device such as a
// terminal may well be the key and the input both.
std::span<const key_file> key_files();

// Whether the key buffer holds nothing but zero bytes.
int key_empty();

// The IV is never stored in the output: both directions derive it again from
// the key buffer, half of it from each half of the buffer.
void iv_create(std::span<const unsigned char, key_size> key, std::span<unsigned char, iv_size> out);

// The key buffer wiped; any time, any number of times.
void key_wipe();
