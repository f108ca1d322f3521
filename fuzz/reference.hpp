// What the fuzz targets hold the library to: the tests' plain AES-CBC over
// whole blocks, so the chain is the format's and none of the library's
// record handling or context reuse takes part, with a broken promise made a
// crash.
#pragma once

#include "reference_cbc.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace morvane_fuzz
{

constexpr std::size_t block_size = 16;
constexpr std::size_t max_key_bytes = 32;

// A broken promise is a crash, so that libFuzzer keeps the input.
inline void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// Heap copies of exactly the promised size, so that the sanitizer reports
// any access past them; never null, not even for zero bytes.
inline std::unique_ptr<unsigned char[]> exact_copy(const unsigned char *src, std::size_t len)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[len]);
    for (std::size_t i = 0; i < len; i++)
        p[i] = src[i];
    return p;
}

using morvane_test::cbc_cipher;

// len must be a multiple of the block size.
inline std::vector<unsigned char> reference_cbc(const unsigned char *key, int keylen,
                                                const unsigned char *iv, const unsigned char *src,
                                                std::size_t len, int mode)
{
    auto out = morvane_test::reference_cbc(key, keylen, iv, src, len, mode);
    check(out.has_value(), "reference AES-CBC");
    return *out;
}

} // namespace morvane_fuzz
