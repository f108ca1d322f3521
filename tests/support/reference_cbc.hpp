// Plain AES-CBC over whole blocks, computed by libcrypto in one call on a
// fresh context: what the cipher library is held to by its tests and its
// fuzz targets, with none of the library's record handling, padding or
// context reuse taking part.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace morvane_test
{

// libcrypto's AES-CBC for a key of keylen bits, or null for any other length.
inline const EVP_CIPHER *cbc_cipher(int keylen)
{
    switch (keylen) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// len bytes of src through AES-CBC from iv, mode 1 encrypting and 0
// decrypting; no value when len is no whole number of blocks, keylen no AES
// key length, or libcrypto fails.
inline std::optional<std::vector<unsigned char>> reference_cbc(const unsigned char *key, int keylen,
                                                               const unsigned char *iv,
                                                               const unsigned char *src,
                                                               std::size_t len, int mode)
{
    constexpr std::size_t block_size = 16;
    const EVP_CIPHER *cipher = cbc_cipher(keylen);
    if (len % block_size != 0 || cipher == nullptr)
        return std::nullopt;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    std::vector<unsigned char> out(len + block_size);
    int n = 0;
    if (ctx == nullptr || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, mode) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, src, static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(n) != len)
        return std::nullopt;
    out.resize(len);
    return out;
}

} // namespace morvane_test
