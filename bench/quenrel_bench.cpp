// One quenrel call on the chunk the tool hands it, against the bare libcrypto
// call on the same bytes: what the record format and the chaining cost on top
// of the cipher itself.
#include <quenrel.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace
{

constexpr std::size_t block_size = 16;
constexpr std::size_t buffer_size = 1024;
constexpr int encrypt_chunk = static_cast<int>(buffer_size - block_size);
constexpr int decrypt_chunk = static_cast<int>(buffer_size);
constexpr int mode_encrypt = 1;
constexpr int mode_decrypt = 0;
constexpr int keylen_128 = 128;
constexpr int keylen_256 = 256;
constexpr std::size_t key_size = 32;

struct chunk {
    std::array<unsigned char, key_size> key;
    std::array<unsigned char, block_size> iv;
    std::array<unsigned char, buffer_size> in;
    std::array<unsigned char, buffer_size> out;
};

// Fixed pseudo-random bytes: the timing does not depend on them, but a
// plaintext of zeros would hide nothing either way.
void fill(chunk &c)
{
    unsigned x = 0x9e3779b9u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<unsigned char>(x);
    };
    for (auto &b : c.key)
        b = next();
    for (auto &b : c.iv)
        b = next();
    for (auto &b : c.in)
        b = next();
}

const EVP_CIPHER *cipher_for(int keylen)
{
    return keylen == keylen_256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
}

aes_key *make_key(benchmark::State &state, const chunk &c, int keylen)
{
    aes_key *k = aes_init_key(c.key.data(), keylen);
    if (k == nullptr)
        state.SkipWithError("aes_init_key failed");
    return k;
}

EVP_CIPHER_CTX *make_ctx(benchmark::State &state, const chunk &c, int keylen, int mode)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx, cipher_for(keylen), nullptr, c.key.data(), c.iv.data(), mode) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
        state.SkipWithError("EVP set-up failed");
    return ctx;
}

// The call the tool makes for every full 1008-byte chunk it encrypts.
void library_encrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    aes_key *k = make_key(state, c, keylen);
    for (auto _ : state) {
        const int r =
            aes_cbc_crypt(k, c.iv.data(), c.out.data(), c.in.data(), encrypt_chunk, mode_encrypt);
        if (r != decrypt_chunk) {
            state.SkipWithError("aes_cbc_crypt failed");
            break;
        }
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * encrypt_chunk);
    aes_delete_key(k);
}

void evp_encrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    EVP_CIPHER_CTX *ctx = make_ctx(state, c, keylen, mode_encrypt);
    for (auto _ : state) {
        int out = 0;
        if (EVP_EncryptUpdate(ctx, c.out.data(), &out, c.in.data(), encrypt_chunk) != 1) {
            state.SkipWithError("EVP_EncryptUpdate failed");
            break;
        }
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * encrypt_chunk);
    EVP_CIPHER_CTX_free(ctx);
}

// A 1024-byte record as the tool reads it when decrypting. Decrypting it
// again and again with the carried chaining value changes only its first
// block, so its padding stays valid and every call takes the success path.
void make_record(benchmark::State &state, chunk &c, int keylen)
{
    std::array<unsigned char, block_size> iv = c.iv;
    aes_key *k = make_key(state, c, keylen);
    const int r =
        aes_cbc_crypt(k, iv.data(), c.out.data(), c.in.data(), encrypt_chunk, mode_encrypt);
    aes_delete_key(k);
    if (r != decrypt_chunk)
        state.SkipWithError("making the record failed");
    c.in = c.out;
}

void library_decrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    make_record(state, c, keylen);
    aes_key *k = make_key(state, c, keylen);
    for (auto _ : state) {
        const int r =
            aes_cbc_crypt(k, c.iv.data(), c.out.data(), c.in.data(), decrypt_chunk, mode_decrypt);
        if (r != encrypt_chunk) {
            state.SkipWithError("aes_cbc_crypt failed");
            break;
        }
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * decrypt_chunk);
    aes_delete_key(k);
}

void evp_decrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    make_record(state, c, keylen);
    EVP_CIPHER_CTX *ctx = make_ctx(state, c, keylen, mode_decrypt);
    for (auto _ : state) {
        int out = 0;
        if (EVP_DecryptUpdate(ctx, c.out.data(), &out, c.in.data(), decrypt_chunk) != 1) {
            state.SkipWithError("EVP_DecryptUpdate failed");
            break;
        }
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * decrypt_chunk);
    EVP_CIPHER_CTX_free(ctx);
}

} // namespace

BENCHMARK(library_encrypt)->Arg(keylen_128)->Arg(keylen_256);
BENCHMARK(evp_encrypt)->Arg(keylen_128)->Arg(keylen_256);
BENCHMARK(library_decrypt)->Arg(keylen_128)->Arg(keylen_256);
BENCHMARK(evp_decrypt)->Arg(keylen_128)->Arg(keylen_256);

BENCHMARK_MAIN();
