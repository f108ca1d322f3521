// AES-CBC records on libcrypto. Each call is one record: encrypting pads the
// chunk with PKCS#7, decrypting checks and strips that padding. The chaining
// value travels in the caller's iv, so consecutive calls form one chain.
#include <quenrel.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "registers.hpp"

namespace
{

constexpr int block_size = 16;
constexpr int mode_decrypt = 0;
constexpr int mode_encrypt = 1;
constexpr int modes = 2;
// The padded length of an encrypted record must still fit the int result.
constexpr int max_record = INT_MAX - block_size;

} // namespace

// One cipher context per direction, each keyed once. chain is the chaining
// value the context itself holds; while the caller's iv still equals it the
// context carries on without being reset, which keeps the per-call cost to
// the AES work alone.
struct aes_key {
    std::array<EVP_CIPHER_CTX *, modes> ctx;
    std::array<std::array<unsigned char, block_size>, modes> chain;
    std::array<int, modes> chain_valid;
};

aes_key *aes_init_key(const unsigned char *key, int keylen)
{
    // Before any other libcrypto call: OpenSSL's configuration file (or
    // OPENSSL_CONF) is not the tool's, and one that activates other providers
    // would change or break every run. libcrypto does the work on the first
    // call only.
    // Nor does it need the tables of every cipher's and digest's name, nor
    // a cleanup at exit: the key object is wiped and freed by aes_delete_key.
    constexpr std::uint64_t init_options = OPENSSL_INIT_NO_LOAD_CONFIG |
                                           OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                           OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT;
    if (OPENSSL_init_crypto(init_options, nullptr) != 1)
        return nullptr;
    const EVP_CIPHER *cipher = nullptr;
    switch (keylen) {
    case 128: cipher = EVP_aes_128_cbc(); break;
    case 192: cipher = EVP_aes_192_cbc(); break;
    case 256: cipher = EVP_aes_256_cbc(); break;
    default: return nullptr;
    }
    if (key == nullptr)
        return nullptr;

    auto *k = static_cast<aes_key *>(OPENSSL_zalloc(sizeof(aes_key)));
    if (k == nullptr)
        return nullptr;
    for (int mode = 0; mode < modes; mode++) {
        k->ctx[mode] = EVP_CIPHER_CTX_new();
        if (k->ctx[mode] == nullptr ||
            EVP_CipherInit_ex(k->ctx[mode], cipher, nullptr, key, nullptr, mode) != 1 ||
            EVP_CIPHER_CTX_set_padding(k->ctx[mode], 0) != 1) {
            aes_delete_key(k);
            return nullptr;
        }
    }
    // The key schedule's expansion leaves round keys in the registers too.
    clear_vector_registers();
    return k;
}

static int sync_chain(aes_key *k, const unsigned char *iv, int mode)
{
    if (k->chain_valid[mode] && std::memcmp(iv, k->chain[mode].data(), block_size) == 0)
        return 1;
    k->chain_valid[mode] = 0;
    return EVP_CipherInit_ex(k->ctx[mode], nullptr, nullptr, nullptr, iv, mode);
}

static void keep_chain(aes_key *k, unsigned char *iv, const unsigned char *last, int mode)
{
    std::memcpy(k->chain[mode].data(), last, block_size);
    std::memcpy(iv, last, block_size);
    k->chain_valid[mode] = 1;
}

static int encrypt_record(aes_key *k, unsigned char *iv, unsigned char *dst,
                          const unsigned char *src, int len)
{
    EVP_CIPHER_CTX *ctx = k->ctx[mode_encrypt];
    const int whole = len - len % block_size;
    const int rest = len - whole;
    int out = 0;

    // In place, the padding goes after the record's bytes, which the room
    // of len + 16 allows, and the whole record is one library call.
    if (dst == src) {
        std::memset(dst + len, block_size - rest, static_cast<size_t>(block_size - rest));
        const int total = whole + block_size;
        if (EVP_EncryptUpdate(ctx, dst, &out, dst, total) != 1 || out != total)
            return -1;
        keep_chain(k, iv, dst + total - block_size, mode_encrypt);
        return total;
    }
    // Only the last, padded block is built apart; the whole blocks go
    // straight from the caller's buffer.
    if (whole > 0 && (EVP_EncryptUpdate(ctx, dst, &out, src, whole) != 1 || out != whole))
        return -1;
    std::array<unsigned char, block_size> last;
    if (rest > 0)
        std::memcpy(last.data(), src + whole, static_cast<size_t>(rest));
    std::memset(last.data() + rest, block_size - rest, static_cast<size_t>(block_size - rest));
    const int ok = EVP_EncryptUpdate(ctx, dst + whole, &out, last.data(), block_size);
    // A block of padding alone holds nothing of the plaintext.
    if (rest > 0)
        OPENSSL_cleanse(last.data(), last.size());
    if (ok != 1 || out != block_size)
        return -1;

    const int total = whole + block_size;
    keep_chain(k, iv, dst + total - block_size, mode_encrypt);
    return total;
}

static int decrypt_record(aes_key *k, unsigned char *iv, unsigned char *dst,
                          const unsigned char *src, int len)
{
    if (len <= 0 || len % block_size != 0)
        return -1;
    EVP_CIPHER_CTX *ctx = k->ctx[mode_decrypt];
    // Saved first: dst may be src.
    std::array<unsigned char, block_size> next;
    std::memcpy(next.data(), src + len - block_size, block_size);
    int out = 0;
    if (EVP_DecryptUpdate(ctx, dst, &out, src, len) != 1 || out != len)
        return -1;
    keep_chain(k, iv, next.data(), mode_decrypt);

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

static int crypt_record(aes_key *k, unsigned char *iv, unsigned char *dst, const unsigned char *src,
                        int len, int mode)
{
    if (k == nullptr || iv == nullptr || dst == nullptr || (src == nullptr && len > 0) || len < 0 ||
        len > max_record || (mode != mode_encrypt && mode != mode_decrypt))
        return -1;
    if (sync_chain(k, iv, mode) != 1)
        return -1;
    // Until the record completes, the context's chain is unknown.
    k->chain_valid[mode] = 0;
    const int r = mode == mode_encrypt ? encrypt_record(k, iv, dst, src, len)
                                       : decrypt_record(k, iv, dst, src, len);
    clear_vector_registers();
    return r;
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
    for (EVP_CIPHER_CTX *ctx : key->ctx)
        EVP_CIPHER_CTX_free(ctx);
    OPENSSL_clear_free(key, sizeof(*key));
}
