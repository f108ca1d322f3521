// One quenrel call on the chunk the tool hands it, against Nettle's bare CBC
// call on the 1024 bytes that call ciphers: what the record format costs on
// top of the cipher itself. The bare calls, on one buffer in cache, are also
// the limit the tool's throughput is set against (AES alone).
#include <quenrel.h>

#include <benchmark/benchmark.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

constexpr std::size_t block_size = 16;
constexpr std::size_t buffer_size = 1024;
constexpr int encrypt_chunk = static_cast<int>(buffer_size - block_size);
constexpr int decrypt_chunk = static_cast<int>(buffer_size);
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

aes_key *make_key(benchmark::State &state, const chunk &c, int keylen)
{
    aes_key *k = aes_init_key(c.key.data(), keylen);
    if (k == nullptr)
        state.SkipWithError("aes_init_key failed");
    return k;
}

// Nettle's schedules for one key, both directions, as the library keeps them.
struct nettle_keys {
    aes128_ctx enc128, dec128;
    aes256_ctx enc256, dec256;
};

nettle_keys make_nettle_keys(const chunk &c)
{
    nettle_keys k;
    aes128_set_encrypt_key(&k.enc128, c.key.data());
    aes128_invert_key(&k.dec128, &k.enc128);
    aes256_set_encrypt_key(&k.enc256, c.key.data());
    aes256_invert_key(&k.dec256, &k.enc256);
    return k;
}

void decrypt128(const void *ctx, std::size_t n, std::uint8_t *dst, const std::uint8_t *src)
{
    aes128_decrypt(static_cast<const aes128_ctx *>(ctx), n, dst, src);
}
void decrypt256(const void *ctx, std::size_t n, std::uint8_t *dst, const std::uint8_t *src)
{
    aes256_decrypt(static_cast<const aes256_ctx *>(ctx), n, dst, src);
}

// The call the tool makes for every full 1008-byte chunk it encrypts: in
// place, the record's room holding the padding after the chunk. Each call
// enciphers the last one's output again, which takes the same time.
void library_encrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    c.out = c.in;
    aes_key *k = make_key(state, c, keylen);
    for (auto _ : state) {
        const int r = aes_cbc_crypt(k, c.iv.data(), c.out.data(), c.out.data(), encrypt_chunk,
                                    QUENREL_ENCRYPT);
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

// The 1024 bytes a full encrypting record is, through Nettle alone.
void nettle_encrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    const nettle_keys k = make_nettle_keys(c);
    for (auto _ : state) {
        if (keylen == keylen_256)
            cbc_aes256_encrypt(&k.enc256, c.iv.data(), buffer_size, c.out.data(), c.in.data());
        else
            cbc_aes128_encrypt(&k.enc128, c.iv.data(), buffer_size, c.out.data(), c.in.data());
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * decrypt_chunk);
}

// A 1024-byte record as the tool reads it when decrypting. Decrypting it
// again and again with the carried chaining value changes only its first
// block, so its padding stays valid and every call takes the success path.
void make_record(benchmark::State &state, chunk &c, int keylen)
{
    std::array<unsigned char, block_size> iv = c.iv;
    aes_key *k = make_key(state, c, keylen);
    const int r =
        aes_cbc_crypt(k, iv.data(), c.out.data(), c.in.data(), encrypt_chunk, QUENREL_ENCRYPT);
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
        const int r = aes_cbc_crypt(k, c.iv.data(), c.out.data(), c.in.data(), decrypt_chunk,
                                    QUENREL_DECRYPT);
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

void nettle_decrypt(benchmark::State &state)
{
    const int keylen = static_cast<int>(state.range(0));
    chunk c;
    fill(c);
    const nettle_keys k = make_nettle_keys(c);
    for (auto _ : state) {
        if (keylen == keylen_256)
            cbc_decrypt(&k.dec256, decrypt256, block_size, c.iv.data(), buffer_size, c.out.data(),
                        c.in.data());
        else
            cbc_decrypt(&k.dec128, decrypt128, block_size, c.iv.data(), buffer_size, c.out.data(),
                        c.in.data());
        benchmark::DoNotOptimize(c.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * decrypt_chunk);
}

} // namespace

BENCHMARK(library_encrypt)->Arg(keylen_128)->Arg(keylen_256);
BENCHMARK(nettle_encrypt)->Arg(keylen_128)->Arg(keylen_256);
BENCHMARK(library_decrypt)->Arg(keylen_128)->Arg(keylen_256);
BENCHMARK(nettle_decrypt)->Arg(keylen_128)->Arg(keylen_256);

BENCHMARK_MAIN();
