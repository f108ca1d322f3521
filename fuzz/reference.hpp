// What the fuzz targets hold the library to: plain AES-CBC over whole
// blocks in one call on a fresh context, so the chain is the format's and
// none of the library's record handling or context reuse takes part.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace morvane_fuzz
{

constexpr std::size_t block_size = 16;
constexpr std::size_t max_key_bytes = 32;
constexpr int mode_decrypt = 0;
constexpr int mode_encrypt = 1;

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

inline const EVP_CIPHER *cbc_cipher(int keylen)
{
    switch (keylen) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// len must be a multiple of the block size.
inline std::vector<unsigned char> reference_cbc(const unsigned char *key, int keylen,
                                                const unsigned char *iv, const unsigned char *src,
                                                std::size_t len, int mode)
{
    std::vector<unsigned char> out(len + block_size);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    check(ctx != nullptr &&
              EVP_CipherInit_ex(ctx, cbc_cipher(keylen), nullptr, key, iv, mode) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, src, static_cast<int>(len)) == 1 &&
              static_cast<std::size_t>(n) == len,
          "reference AES-CBC");
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len);
    return out;
}

} // namespace morvane_fuzz
