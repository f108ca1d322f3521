// AES-CBC records on Nettle. Each call is one record: encrypting pads the
// chunk with PKCS#7, decrypting checks and strips that padding. The chaining
// value travels in the caller's iv, so consecutive calls form one chain.
#include <quenrel.h>

#include <nettle/aes.h>
#include <nettle/cbc.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "registers.hpp"

namespace
{

constexpr int block_size = AES_BLOCK_SIZE;
// The padded length of an encrypted record must still fit the int result.
constexpr int max_record = INT_MAX - block_size;
// A record deciphered where it lies goes through a copy of its ciphertext
// this long at a time: Nettle's own in-place path would leave the deciphered
// blocks in a buffer on the stack, unwiped.
constexpr std::size_t in_place_piece = 512;
static_assert(in_place_piece % block_size == 0);

template <typename Ctx> struct schedules {
    Ctx enc;
    Ctx dec;
};

} // namespace

// Both directions' key schedules for one key length; Nettle keeps no other
// state, and nothing global.
struct aes_key {
    int bits;
    union {
        schedules<aes128_ctx> k128;
        schedules<aes192_ctx> k192;
        schedules<aes256_ctx> k256;
    };
};

namespace
{

// Nettle's block functions in the one type cbc_decrypt calls them by.
void decrypt128(const void *ctx, std::size_t n, std::uint8_t *dst, const std::uint8_t *src)
{
    aes128_decrypt(static_cast<const aes128_ctx *>(ctx), n, dst, src);
}
void decrypt192(const void *ctx, std::size_t n, std::uint8_t *dst, const std::uint8_t *src)
{
    aes192_decrypt(static_cast<const aes192_ctx *>(ctx), n, dst, src);
}
void decrypt256(const void *ctx, std::size_t n, std::uint8_t *dst, const std::uint8_t *src)
{
    aes256_decrypt(static_cast<const aes256_ctx *>(ctx), n, dst, src);
}

// Whole blocks, dst either src or apart from it.
void encrypt_blocks(const aes_key *k, unsigned char *iv, std::size_t n, unsigned char *dst,
                    const unsigned char *src)
{
    switch (k->bits) {
    case 128: cbc_aes128_encrypt(&k->k128.enc, iv, n, dst, src); break;
    case 192: cbc_aes192_encrypt(&k->k192.enc, iv, n, dst, src); break;
    default: cbc_aes256_encrypt(&k->k256.enc, iv, n, dst, src); break;
    }
}

// Whole blocks, dst apart from src.
void decrypt_blocks(const aes_key *k, unsigned char *iv, std::size_t n, unsigned char *dst,
                    const unsigned char *src)
{
    switch (k->bits) {
    case 128: cbc_decrypt(&k->k128.dec, decrypt128, block_size, iv, n, dst, src); break;
    case 192: cbc_decrypt(&k->k192.dec, decrypt192, block_size, iv, n, dst, src); break;
    default: cbc_decrypt(&k->k256.dec, decrypt256, block_size, iv, n, dst, src); break;
    }
}

int encrypt_record(const aes_key *k, unsigned char *iv, unsigned char *dst,
                   const unsigned char *src, int len)
{
    const int whole = len - len % block_size;
    const int rest = len - whole;
    const int total = whole + block_size;

    // In place, the padding goes after the record's bytes, which the room
    // of len + 16 allows, and the whole record is one library call.
    if (dst == src) {
        std::memset(dst + len, block_size - rest, static_cast<std::size_t>(block_size - rest));
        encrypt_blocks(k, iv, static_cast<std::size_t>(total), dst, dst);
        return total;
    }
    // Only the last, padded block is built apart; the whole blocks go
    // straight from the caller's buffer.
    if (whole > 0)
        encrypt_blocks(k, iv, static_cast<std::size_t>(whole), dst, src);
    std::array<unsigned char, block_size> last;
    if (rest > 0)
        std::memcpy(last.data(), src + whole, static_cast<std::size_t>(rest));
    std::memset(last.data() + rest, block_size - rest, static_cast<std::size_t>(block_size - rest));
    encrypt_blocks(k, iv, block_size, dst + whole, last.data());
    // A block of padding alone holds nothing of the plaintext.
    if (rest > 0)
        explicit_bzero(last.data(), last.size());
    return total;
}

int decrypt_record(const aes_key *k, unsigned char *iv, unsigned char *dst,
                   const unsigned char *src, int len)
{
    if (len <= 0 || len % block_size != 0)
        return -1;
    if (dst != src) {
        decrypt_blocks(k, iv, static_cast<std::size_t>(len), dst, src);
    } else {
        // Only ciphertext is copied, so the copy needs no wipe.
        std::array<unsigned char, in_place_piece> piece;
        for (std::size_t at = 0; at < static_cast<std::size_t>(len);) {
            const std::size_t n = std::min(piece.size(), static_cast<std::size_t>(len) - at);
            std::memcpy(piece.data(), src + at, n);
            decrypt_blocks(k, iv, n, dst + at, piece.data());
            at += n;
        }
    }

    // The padding is judged without branching on its bytes. Byte-wide
    // arithmetic lets the compiler judge the whole block in a few vector
    // instructions; a wrapped sum can only come from a pad already refused.
    const unsigned char *tail = dst + len - block_size;
    const unsigned char pad = tail[block_size - 1];
    std::array<unsigned char, block_size> diff;
    for (unsigned char i = 0; i < block_size; i++) {
        const auto covered = static_cast<unsigned char>(
            -static_cast<int>(static_cast<unsigned char>(i + pad) >= block_size));
        diff[i] = static_cast<unsigned char>(covered & (tail[i] ^ pad));
    }
    std::array<std::uint64_t, block_size / sizeof(std::uint64_t)> words;
    std::memcpy(words.data(), diff.data(), block_size);
    const unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > block_size) |
                         static_cast<unsigned>((words[0] | words[1]) != 0);
    if (bad)
        return -1;
    return len - static_cast<int>(pad);
}

int crypt_record(aes_key *k, unsigned char *iv, unsigned char *dst, const unsigned char *src,
                 int len, int mode)
{
    if (k == nullptr || iv == nullptr || dst == nullptr || (src == nullptr && len > 0) || len < 0 ||
        len > max_record || (mode != QUENREL_ENCRYPT && mode != QUENREL_DECRYPT))
        return -1;
    const int r = mode == QUENREL_ENCRYPT ? encrypt_record(k, iv, dst, src, len)
                                          : decrypt_record(k, iv, dst, src, len);
    clear_vector_registers();
    return r;
}

} // namespace

aes_key *aes_init_key(const unsigned char *key, int keylen)
{
    if ((keylen != 128 && keylen != 192 && keylen != 256) || key == nullptr)
        return nullptr;
    // calloc, not new: the library needs no C++ runtime.
    auto *k = static_cast<aes_key *>(std::calloc(1, sizeof(aes_key)));
    if (k == nullptr)
        return nullptr;
    k->bits = keylen;
    switch (keylen) {
    case 128:
        aes128_set_encrypt_key(&k->k128.enc, key);
        aes128_invert_key(&k->k128.dec, &k->k128.enc);
        break;
    case 192:
        aes192_set_encrypt_key(&k->k192.enc, key);
        aes192_invert_key(&k->k192.dec, &k->k192.enc);
        break;
    default:
        aes256_set_encrypt_key(&k->k256.enc, key);
        aes256_invert_key(&k->k256.dec, &k->k256.enc);
        break;
    }
    // The key schedule's expansion leaves round keys in the registers too.
    clear_vector_registers();
    return k;
}

int aes_cbc_crypt(aes_key *key, unsigned char *iv, unsigned char *dst, const unsigned char *src,
                  int len, int mode)
{
    return crypt_record(key, iv, dst, src, len, mode);
}

int aes_cbc_crypt_finish(aes_key *key, unsigned char *iv, unsigned char *dst,
                         const unsigned char *src, int len, int mode)
{
    return crypt_record(key, iv, dst, src, len, mode);
}

void aes_delete_key(aes_key *key)
{
    if (key == nullptr)
        return;
    explicit_bzero(key, sizeof(*key));
    std::free(key);
}
