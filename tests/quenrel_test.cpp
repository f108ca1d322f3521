// The cipher library against NIST's CBC known-answer vectors and against
// plain libcrypto AES-CBC without padding, which computes every record
// another way: a fresh context per record over bytes padded here.
#include "hex.hpp"
#include "reference_cbc.hpp"

#include <quenrel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;
using morvane_test::hex;

constexpr int block_size = 16;
constexpr int bits_per_byte = 8;
constexpr int encrypt_chunk = 1008;
constexpr int decrypt_chunk = 1024;
constexpr size_t key_buffer_size = 32;
constexpr int key_lengths[] = {128, 192, 256};

using block = std::array<unsigned char, block_size>;
using key_buffer = std::array<unsigned char, key_buffer_size>;
using crypt_fn = int (*)(aes_key *, unsigned char *, unsigned char *, const unsigned char *, int,
                         int);

struct call_kind {
    const char *name;
    crypt_fn fn;
};

// Readable names for the cases in test output and in CTest.
void PrintTo(const call_kind &c, std::ostream *os)
{
    *os << c.name;
}

// The finishing call promises the same transform, so every record case runs
// through both entry points.
constexpr call_kind call_kinds[] = {{"crypt", aes_cbc_crypt}, {"finish", aes_cbc_crypt_finish}};

bytes from_hex(std::string_view digits)
{
    bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    return out;
}

// Deterministic bytes without short-period structure, so that no test
// depends on luck and no two fixtures share blocks by accident.
bytes pattern(size_t n, uint32_t seed)
{
    bytes out(n);
    uint32_t state = seed * 2654435761u + 1u;
    for (auto &b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return out;
}

template <size_t N> std::array<unsigned char, N> pattern_array(uint32_t seed)
{
    std::array<unsigned char, N> out;
    const bytes b = pattern(N, seed);
    std::memcpy(out.data(), b.data(), N);
    return out;
}

bytes pkcs7(const bytes &data)
{
    bytes out = data;
    const size_t pad = block_size - data.size() % block_size;
    out.insert(out.end(), pad, static_cast<unsigned char>(pad));
    return out;
}

block last_block(const bytes &b)
{
    block out{};
    if (b.size() >= block_size)
        std::memcpy(out.data(), b.data() + b.size() - block_size, block_size);
    return out;
}

bytes concat(const bytes &a, const bytes &b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Plain CBC over whole blocks, no padding, in one fresh context.
bytes raw_cbc(const unsigned char *key, int keylen, const unsigned char *iv, const bytes &in,
              int mode)
{
    const auto out = morvane_test::reference_cbc(key, keylen, iv, in.data(), in.size(), mode);
    EXPECT_TRUE(out.has_value()) << "reference AES-CBC failed";
    return out.value_or(bytes{});
}

struct key_deleter {
    void operator()(aes_key *k) const
    {
        aes_delete_key(k);
    }
};
using key_ptr = std::unique_ptr<aes_key, key_deleter>;

struct record {
    int result;
    bytes out; // the bytes the call reports as written
};

// One library call with dst as large as the header demands (len + 16) and a
// guard band behind it that must stay untouched; in place, src is copied to
// the head of dst and ciphered there, as the program encrypts.
record call(crypt_fn fn, aes_key *key, unsigned char *iv, const bytes &src, int mode,
            bool in_place = false)
{
    constexpr size_t guard = 64;
    constexpr unsigned char guard_byte = 0xa5;
    const size_t room = src.size() + block_size;
    bytes dst(room + guard, guard_byte);
    std::copy(src.begin(), src.end(), dst.begin());
    // The program always hands over its buffer, never a null pointer.
    const unsigned char none = 0;
    const unsigned char *from = in_place ? dst.data() : src.empty() ? &none : src.data();
    const int r = fn(key, iv, dst.data(), from, static_cast<int>(src.size()), mode);
    for (size_t i = room; i < dst.size(); i++) {
        if (dst[i] != guard_byte) {
            ADD_FAILURE() << "wrote past len + 16, at offset " << i;
            break;
        }
    }
    dst.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return {r, dst};
}

// ---------------------------------------------------------------------------
// NIST SP 800-38A, F.2.1 to F.2.6: one plaintext and IV, a ciphertext per key.

constexpr std::string_view nist_iv = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view nist_plaintext = "6bc1bee22e409f96e93d7e117393172a"
                                            "ae2d8a571e03ac9c9eb76fac45af8e51"
                                            "30c81c46a35ce411e5fbc1191a0a52ef"
                                            "f69f2445df4f9b17ad2b417be66c3710";

struct nist_case {
    const char *name;
    int keylen;
    std::string_view key;
    std::string_view ciphertext;
};

void PrintTo(const nist_case &c, std::ostream *os)
{
    *os << c.name;
}

const nist_case nist_cases[] = {
    {"aes128", 128, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d"
     "5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516"
     "3ff1caa1681fac09120eca307586e1a7"},
    {"aes192", 192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8"
     "b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0"
     "08b0e27988598881d920a9e64f5615cd"},
    {"aes256", 256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
     "9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461"
     "b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

class KnownAnswer : public testing::TestWithParam<nist_case>
{
  protected:
    void SetUp() override
    {
        key = from_hex(GetParam().key);
        iv0 = from_hex(nist_iv);
        plaintext = from_hex(nist_plaintext);
        ciphertext = from_hex(GetParam().ciphertext);
        handle.reset(aes_init_key(key.data(), GetParam().keylen));
        ASSERT_NE(handle, nullptr);
        // The record's padding block, chained on from the published last
        // ciphertext block.
        const bytes full_pad(block_size, static_cast<unsigned char>(block_size));
        pad_block = raw_cbc(key.data(), GetParam().keylen, last_block(ciphertext).data(), full_pad,
                            QUENREL_ENCRYPT);
    }

    bytes key, iv0, plaintext, ciphertext, pad_block;
    key_ptr handle;
};

TEST_P(KnownAnswer, EncryptsToPublishedCiphertext)
{
    block iv;
    std::memcpy(iv.data(), iv0.data(), block_size);
    const record r = call(aes_cbc_crypt, handle.get(), iv.data(), plaintext, QUENREL_ENCRYPT);
    ASSERT_EQ(r.result, static_cast<int>(plaintext.size()) + block_size);
    EXPECT_EQ(hex(bytes(r.out.begin(), r.out.begin() + block_size * 4)), hex(ciphertext));
    EXPECT_EQ(hex(bytes(r.out.end() - block_size, r.out.end())), hex(pad_block));
    EXPECT_EQ(hex(iv), hex(pad_block));
}

TEST_P(KnownAnswer, DecryptsPublishedCiphertext)
{
    block iv;
    std::memcpy(iv.data(), iv0.data(), block_size);
    const record r = call(aes_cbc_crypt, handle.get(), iv.data(), concat(ciphertext, pad_block),
                          QUENREL_DECRYPT);
    ASSERT_EQ(r.result, static_cast<int>(plaintext.size()));
    EXPECT_EQ(hex(r.out), hex(plaintext));
    EXPECT_EQ(hex(iv), hex(pad_block));
}

INSTANTIATE_TEST_SUITE_P(Sp800_38a, KnownAnswer, testing::ValuesIn(nist_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Single records around the block and chunk boundaries, both directions.

constexpr int record_lengths[] = {0,
                                  1,
                                  15,
                                  16,
                                  17,
                                  31,
                                  32,
                                  encrypt_chunk - 1,
                                  encrypt_chunk,
                                  encrypt_chunk + 1,
                                  decrypt_chunk - 1};

class Record : public testing::TestWithParam<std::tuple<int, int, call_kind>>
{
};

TEST_P(Record, MatchesPaddedPlainCbcBothWays)
{
    const auto [keylen, length, kind] = GetParam();
    const key_buffer key = pattern_array<key_buffer_size>(1);
    const block iv0 = pattern_array<block_size>(2);
    const bytes data = pattern(static_cast<size_t>(length), 3);
    const bytes expected = raw_cbc(key.data(), keylen, iv0.data(), pkcs7(data), QUENREL_ENCRYPT);
    const int padded = (length / block_size + 1) * block_size;
    ASSERT_EQ(static_cast<int>(expected.size()), padded);

    key_ptr handle(aes_init_key(key.data(), keylen));
    ASSERT_NE(handle, nullptr);

    block iv = iv0;
    const record enc = call(kind.fn, handle.get(), iv.data(), data, QUENREL_ENCRYPT);
    EXPECT_EQ(enc.result, padded);
    EXPECT_EQ(hex(enc.out), hex(expected));
    EXPECT_EQ(hex(iv), hex(last_block(expected)));

    // A key object of its own for decryption, so that nothing the
    // encrypting call left behind can help.
    key_ptr other(aes_init_key(key.data(), keylen));
    ASSERT_NE(other, nullptr);
    iv = iv0;
    const record dec = call(kind.fn, other.get(), iv.data(), expected, QUENREL_DECRYPT);
    EXPECT_EQ(dec.result, length);
    EXPECT_EQ(hex(dec.out), hex(data));
    EXPECT_EQ(hex(iv), hex(last_block(expected)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Record,
                         testing::Combine(testing::ValuesIn(key_lengths),
                                          testing::ValuesIn(record_lengths),
                                          testing::ValuesIn(call_kinds)),
                         [](const auto &info) {
                             return "aes" + std::to_string(std::get<0>(info.param)) + "_len" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    std::get<2>(info.param).name;
                         });

// The pad length depends on the remainder alone: every remainder, over a few
// block counts, apart and in place (where the padding is written after the
// record's own bytes). Longer records too, which a library may cipher in
// place through a smaller buffer of its own: each part must come from its own
// place in the record.
TEST(RecordRemainders, EveryPadLengthBothWays)
{
    constexpr int keylen = 128;
    constexpr int longest = block_size * 3;
    std::vector<int> lengths;
    for (int length = 0; length <= longest; length++)
        lengths.push_back(length);
    for (const int length : {511, 512, 513, 1007, 1008, 1009, 4095, 4096, 4111})
        lengths.push_back(length);
    const key_buffer key = pattern_array<key_buffer_size>(4);
    const block iv0 = pattern_array<block_size>(5);
    key_ptr handle(aes_init_key(key.data(), keylen));
    ASSERT_NE(handle, nullptr);
    for (const bool in_place : {false, true})
        for (const int length : lengths) {
            SCOPED_TRACE("length " + std::to_string(length) + (in_place ? " in place" : ""));
            const bytes data = pattern(static_cast<size_t>(length), 6);
            const bytes expected =
                raw_cbc(key.data(), keylen, iv0.data(), pkcs7(data), QUENREL_ENCRYPT);
            block iv = iv0;
            const record enc = call(aes_cbc_crypt_finish, handle.get(), iv.data(), data,
                                    QUENREL_ENCRYPT, in_place);
            EXPECT_EQ(enc.result, static_cast<int>(expected.size()));
            EXPECT_EQ(hex(enc.out), hex(expected));
            iv = iv0;
            const record dec = call(aes_cbc_crypt_finish, handle.get(), iv.data(), expected,
                                    QUENREL_DECRYPT, in_place);
            EXPECT_EQ(dec.result, length);
            EXPECT_EQ(hex(dec.out), hex(data));
        }
}

// ---------------------------------------------------------------------------
// Refusals.

class Refusal : public testing::Test
{
  protected:
    void SetUp() override
    {
        handle.reset(aes_init_key(key.data(), keylen));
        ASSERT_NE(handle, nullptr);
    }

    static constexpr int keylen = 128;
    const key_buffer key = pattern_array<key_buffer_size>(10);
    const block iv0 = pattern_array<block_size>(11);
    key_ptr handle;
};

// A refused call's dst, with a block of valid padding (sixteen 0x10) right
// before it. A call that took the block before dst for a record's last one
// would strip it and return -16, where the heap byte there is mostly 0 and
// such a pad refused; an unmapped page there would end the whole test run.
struct dst_after_padding {
    explicit dst_after_padding(size_t room) : buffer(block_size + room)
    {
        std::fill_n(buffer.begin(), block_size, static_cast<unsigned char>(block_size));
    }
    unsigned char *data()
    {
        return buffer.data() + block_size;
    }
    bool before_untouched() const
    {
        return std::all_of(buffer.begin(), buffer.begin() + block_size,
                           [](unsigned char b) { return b == block_size; });
    }
    bytes buffer;
};

TEST_F(Refusal, DecryptLengthNotAPositiveMultipleOfTheBlock)
{
    const int lengths[] = {0, 1, 15, 17, 31, decrypt_chunk - 1, decrypt_chunk + 1, -1, -16};
    constexpr size_t room = decrypt_chunk * 2;
    const bytes src = pattern(room, 12);
    for (const call_kind &kind : call_kinds) {
        for (const bool in_place : {false, true}) {
            for (int len : lengths) {
                dst_after_padding dst(room + block_size);
                std::copy(src.begin(), src.end(), dst.data());
                block iv = iv0;
                EXPECT_EQ(kind.fn(handle.get(), iv.data(), dst.data(),
                                  in_place ? dst.data() : src.data(), len, QUENREL_DECRYPT),
                          -1)
                    << kind.name << " length " << len << (in_place ? " in place" : "");
                EXPECT_TRUE(dst.before_untouched()) << kind.name << " length " << len;
            }
        }
    }
}

// Negative lengths, and lengths whose padded record would not fit the int
// result; both are refused before a byte of src is read.
TEST_F(Refusal, EncryptLengthOutsideTheResultRange)
{
    const bytes src = pattern(block_size, 13);
    dst_after_padding dst(block_size * 2);
    for (const call_kind &kind : call_kinds) {
        for (int len : {-1, -16, INT_MIN, INT_MAX - block_size + 1, INT_MAX}) {
            block iv = iv0;
            EXPECT_EQ(
                kind.fn(handle.get(), iv.data(), dst.data(), src.data(), len, QUENREL_ENCRYPT), -1)
                << kind.name << " length " << len;
        }
    }
    EXPECT_TRUE(dst.before_untouched());
}

TEST_F(Refusal, NullPointers)
{
    struct null_case {
        const char *name;
        bool key, iv, dst, src;
    };
    const null_case cases[] = {
        {"key", true, false, false, false},
        {"iv", false, true, false, false},
        {"dst", false, false, true, false},
        {"src", false, false, false, true},
    };
    // A valid record in both directions, so only the null pointer is wrong.
    const bytes src =
        raw_cbc(key.data(), keylen, iv0.data(), pkcs7(pattern(20, 14)), QUENREL_ENCRYPT);
    dst_after_padding dst(src.size() + block_size);
    for (const call_kind &kind : call_kinds) {
        for (const null_case &c : cases) {
            for (int mode : {QUENREL_DECRYPT, QUENREL_ENCRYPT}) {
                block iv = iv0;
                EXPECT_EQ(kind.fn(c.key ? nullptr : handle.get(), c.iv ? nullptr : iv.data(),
                                  c.dst ? nullptr : dst.data(), c.src ? nullptr : src.data(),
                                  static_cast<int>(src.size()), mode),
                          -1)
                    << kind.name << " null " << c.name << " mode " << mode;
            }
        }
    }
    EXPECT_TRUE(dst.before_untouched());
}

TEST_F(Refusal, ModeOtherThanEncryptOrDecrypt)
{
    const bytes src = pattern(block_size * 2, 15);
    dst_after_padding dst(src.size() + block_size);
    for (const call_kind &kind : call_kinds) {
        for (int mode : {2, -1, 255, 256, INT_MAX, INT_MIN}) {
            block iv = iv0;
            EXPECT_EQ(kind.fn(handle.get(), iv.data(), dst.data(), src.data(),
                              static_cast<int>(src.size()), mode),
                      -1)
                << kind.name << " mode " << mode;
        }
    }
    EXPECT_TRUE(dst.before_untouched());
}

TEST(KeySetUp, RefusesOtherKeyLengths)
{
    const std::array<unsigned char, 128> key{};
    for (int keylen : {0, 1, 8, 64, 127, 129, 160, 255, 257, 384, 512, 1024, -128, INT_MIN})
        EXPECT_EQ(aes_init_key(key.data(), keylen), nullptr) << keylen;
}

TEST(KeySetUp, RefusesNullKeyAndDeletesNull)
{
    for (int keylen : key_lengths)
        EXPECT_EQ(aes_init_key(nullptr, keylen), nullptr) << keylen;
    aes_delete_key(nullptr);
}

// The vector registers as a call of the library left them, stored by the
// first instructions after it returns. The AES code leaves round keys and
// blocks there, which a later variadic call (on arm64) or a signal's frame
// would put on the stack: the library must leave every register a call may
// change at zero. On arm64 the low halves of v8-v15 are the caller's.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr int vector_registers = 32;
alignas(16) std::array<unsigned char, vector_registers * block_size> left_in_registers;

[[gnu::noinline]] void store_registers()
{
#if defined(__x86_64__)
    asm volatile(
        "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\t"
        "movdqu %%xmm3, 48(%0)\n\tmovdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\t"
        "movdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)\n\tmovdqu %%xmm8, 128(%0)\n\t"
        "movdqu %%xmm9, 144(%0)\n\tmovdqu %%xmm10, 160(%0)\n\tmovdqu %%xmm11, 176(%0)\n\t"
        "movdqu %%xmm12, 192(%0)\n\tmovdqu %%xmm13, 208(%0)\n\t"
        "movdqu %%xmm14, 224(%0)\n\tmovdqu %%xmm15, 240(%0)" ::"r"(left_in_registers.data())
        : "memory");
#else
    unsigned char *at = left_in_registers.data();
    asm volatile("st1 {v0.16b-v3.16b}, [%0], #64\n\tst1 {v4.16b-v7.16b}, [%0], #64\n\t"
                 "st1 {v8.16b-v11.16b}, [%0], #64\n\tst1 {v12.16b-v15.16b}, [%0], #64\n\t"
                 "st1 {v16.16b-v19.16b}, [%0], #64\n\tst1 {v20.16b-v23.16b}, [%0], #64\n\t"
                 "st1 {v24.16b-v27.16b}, [%0], #64\n\tst1 {v28.16b-v31.16b}, [%0], #64"
                 : "+r"(at)
                 :
                 : "memory");
#endif
}

// The registers left with anything but zeros, by name.
std::string registers_not_cleared()
{
    std::string names;
    for (int r = 0; r < vector_registers; r++) {
        const unsigned char *v = left_in_registers.data() + r * block_size;
#if defined(__x86_64__)
        const int from = r < 16 ? 0 : block_size; // xmm16-31 are AVX-512's
        const char *name = "xmm";
#else
        const int from = r >= 8 && r < 16 ? block_size / 2 : 0;
        const char *name = "v";
#endif
        for (int i = from; i < block_size; i++)
            if (v[i] != 0) {
                names += std::string(" ") + name + std::to_string(r);
                break;
            }
    }
    return names;
}

TEST(VectorRegisters, ZeroAfterEveryCall)
{
#if defined(__SANITIZE_THREAD__)
    constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
    constexpr bool thread_sanitizer = __has_feature(thread_sanitizer);
#else
    constexpr bool thread_sanitizer = false;
#endif
    // Its hooks run between the library's return and the look at the registers.
    if (thread_sanitizer)
        GTEST_SKIP() << "the registers are judged without ThreadSanitizer";
    key_buffer key;
    for (size_t i = 0; i < key.size(); i++)
        key[i] = static_cast<unsigned char>(0xa5 ^ i);
    const bytes plain = pattern(encrypt_chunk, 3);
    for (int keylen : key_lengths) {
        aes_key *k = aes_init_key(key.data(), keylen);
        store_registers();
        EXPECT_EQ(registers_not_cleared(), "") << "after aes_init_key, " << keylen << " bits";
        ASSERT_NE(k, nullptr);
        for (const call_kind &kind : call_kinds) {
            block iv{};
            bytes ct(decrypt_chunk);
            const int n =
                kind.fn(k, iv.data(), ct.data(), plain.data(), encrypt_chunk, QUENREL_ENCRYPT);
            store_registers();
            EXPECT_EQ(registers_not_cleared(), "") << kind.name << " encrypting, " << keylen;
            ASSERT_EQ(n, decrypt_chunk);
            iv = block{};
            bytes back(decrypt_chunk);
            const int m =
                kind.fn(k, iv.data(), back.data(), ct.data(), decrypt_chunk, QUENREL_DECRYPT);
            store_registers();
            EXPECT_EQ(registers_not_cleared(), "") << kind.name << " decrypting, " << keylen;
            ASSERT_EQ(m, encrypt_chunk);
        }
        aes_delete_key(k);
    }
}
#endif

// ---------------------------------------------------------------------------
// The stack a call leaves below its caller. The library wipes the padded
// last block it builds there, and deciphers in place through a copy of the
// ciphertext: Nettle's own in-place path would leave deciphered blocks in a
// buffer on its stack, unwiped. Until the caller's next calls write over that
// area, a core dump or a swapped-out page holds whatever it was left with.

constexpr size_t dead_stack_span = 16 * 1024; // far deeper than any call of the library goes
constexpr unsigned char stack_paint = 0x5c;
constexpr size_t needle_size = 8;

// Not on the stack, so that copying the area there disturbs nothing in it.
std::array<unsigned char, dead_stack_span> dead_stack;

struct stack_call {
    crypt_fn fn;
    aes_key *key;
    unsigned char *iv;
    unsigned char *dst;
    const unsigned char *src;
    int len;
    int mode;
};

// Writes over the area below the caller's frame, so that nothing an earlier
// step (libcrypto's reference) left there can pass for the library's.
[[gnu::noinline]] void paint_stack()
{
    // Beyond the span: the area copied begins at a local of the caller,
    // above this function's frame.
    volatile unsigned char area[dead_stack_span + 1024];
    for (auto &b : area)
        b = stack_paint;
}

[[gnu::noinline]] int call_library(const stack_call &c)
{
    return c.fn(c.key, c.iv, c.dst, c.src, c.len, c.mode);
}

// The control: a function that leaves its record on its stack, as the
// library must not. If the copy below misses this, it looks in the wrong place.
[[gnu::noinline]] int leave_record_on_stack(const stack_call &c)
{
    volatile unsigned char copy[decrypt_chunk];
    const int n = std::min(c.len, decrypt_chunk);
    for (int i = 0; i < n; i++)
        copy[i] = c.src[i];
    return n > 0 && copy[n - 1] == c.src[n - 1] ? n : -1;
}

// Runs one call from a frame whose area below is painted first, then copies
// that area, where the call's own frames were, into dead_stack. Nothing runs
// between the call's return and the copy: a loop of volatile reads, which
// the compiler cannot make into a call of memcpy, and that ThreadSanitizer
// leaves without its hooks, which would run on the area as it is copied.
// Every supported target's stack grows down, so the area lies below a local
// of this frame.
[[gnu::noinline]] __attribute__((no_sanitize("thread"))) int
call_and_keep_dead_stack(int (*run)(const stack_call &), const stack_call &c)
{
    volatile unsigned char here = 0;
    paint_stack();
    const int r = run(c);
    const auto *below = reinterpret_cast<const volatile unsigned char *>(
        reinterpret_cast<std::uintptr_t>(&here) - dead_stack_span);
    for (size_t i = 0; i < dead_stack_span; i++)
        dead_stack[i] = below[i];
    return r;
}

// The record's secret bytes, 8 at a time: each aligned half block of the
// plaintext that holds no padding and, decrypting, each half of a block's
// raw cipher output (the plaintext before the chaining xor).
struct needle {
    std::string what;
    std::array<unsigned char, needle_size> bytes;
};

std::vector<needle> secret_halves(const bytes &plain, const bytes &ciphertext, const block &iv0,
                                  bool decrypting)
{
    std::vector<needle> out;
    const bytes padded = pkcs7(plain);
    for (size_t at = 0; at + needle_size <= plain.size(); at += needle_size) {
        needle n{"plaintext block " + std::to_string(at / block_size) + " byte " +
                     std::to_string(at % block_size),
                 {}};
        std::memcpy(n.bytes.data(), plain.data() + at, needle_size);
        out.push_back(n);
    }
    if (decrypting)
        for (size_t at = 0; at < padded.size(); at += needle_size) {
            const size_t in_block = at % block_size;
            const unsigned char *before =
                at < block_size ? iv0.data() + in_block : ciphertext.data() + at - block_size;
            needle n{"raw cipher output of block " + std::to_string(at / block_size) + " byte " +
                         std::to_string(in_block),
                     {}};
            for (size_t i = 0; i < needle_size; i++)
                n.bytes[i] = static_cast<unsigned char>(padded[at + i] ^ before[i]);
            out.push_back(n);
        }
    return out;
}

// The needles found in dead_stack, the first few with their depth below
// the calling frame.
std::string found_in_dead_stack(const std::vector<needle> &needles)
{
    constexpr int shown = 3;
    std::string found;
    int count = 0;
    for (const needle &n : needles)
        for (size_t at = 0; at + needle_size <= dead_stack.size(); at++)
            if (std::memcmp(dead_stack.data() + at, n.bytes.data(), needle_size) == 0 &&
                count++ < shown)
                found += n.what + ", " + std::to_string(dead_stack.size() - at) +
                         " bytes below the caller; ";
    return count > shown ? found + std::to_string(count) + " copies in all" : found;
}

struct dead_stack_case {
    const char *name;
    int mode;
    bool in_place;
};

void PrintTo(const dead_stack_case &c, std::ostream *os)
{
    *os << c.name;
}

const dead_stack_case dead_stack_cases[] = {
    {"encrypt_apart", QUENREL_ENCRYPT, false},
    {"encrypt_in_place", QUENREL_ENCRYPT, true},
    {"decrypt_apart", QUENREL_DECRYPT, false},
    {"decrypt_in_place", QUENREL_DECRYPT, true},
};

class DeadStack : public testing::TestWithParam<std::tuple<dead_stack_case, int, call_kind>>
{
};

TEST_P(DeadStack, HoldsNoRecordByte)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
    constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
    constexpr bool address_sanitizer = false;
#endif
    // Its frames live on a stack of its own (detect_stack_use_after_return),
    // so the area below the caller is not where the library's were.
    if (address_sanitizer)
        GTEST_SKIP() << "the dead stack is judged without AddressSanitizer";
    const auto [c, keylen, kind] = GetParam();
    // Two 512-byte pieces of a record deciphered in place, and a last block
    // built apart that ends in an 8-byte marker.
    constexpr int plain_size = decrypt_chunk - needle_size;
    const key_buffer key = pattern_array<key_buffer_size>(110);
    const block iv0 = pattern_array<block_size>(111);
    const bytes plain = pattern(plain_size, 112);
    const bytes ciphertext = raw_cbc(key.data(), keylen, iv0.data(), pkcs7(plain), QUENREL_ENCRYPT);
    ASSERT_EQ(static_cast<int>(ciphertext.size()), decrypt_chunk);
    const bool decrypting = c.mode == QUENREL_DECRYPT;
    const std::vector<needle> needles = secret_halves(plain, ciphertext, iv0, decrypting);
    const bytes &src = decrypting ? ciphertext : plain;

    key_ptr handle(aes_init_key(key.data(), keylen));
    ASSERT_NE(handle, nullptr);
    bytes dst(decrypt_chunk + block_size);
    if (c.in_place)
        std::copy(src.begin(), src.end(), dst.begin());
    block iv = iv0;
    const stack_call call{kind.fn,
                          handle.get(),
                          iv.data(),
                          dst.data(),
                          c.in_place ? dst.data() : src.data(),
                          static_cast<int>(src.size()),
                          c.mode};

    // The controls: a copy of the plaintext left on the stack by a function
    // called in the library's place is seen, and the painted area alone
    // holds nothing of the record.
    stack_call control = call;
    control.src = plain.data();
    control.len = plain_size;
    ASSERT_EQ(call_and_keep_dead_stack(leave_record_on_stack, control), plain_size);
    ASSERT_NE(found_in_dead_stack(needles), "") << "a copy left on the stack was not seen";
    call_and_keep_dead_stack([](const stack_call &) { return 0; }, call);
    ASSERT_EQ(found_in_dead_stack(needles), "") << "the painted area held record bytes already";

    const int r = call_and_keep_dead_stack(call_library, call);
    ASSERT_EQ(r, decrypting ? plain_size : decrypt_chunk);
    EXPECT_EQ(found_in_dead_stack(needles), "");
    EXPECT_EQ(hex(bytes(dst.begin(), dst.begin() + r)), hex(decrypting ? plain : ciphertext));
}

INSTANTIATE_TEST_SUITE_P(Calls, DeadStack,
                         testing::Combine(testing::ValuesIn(dead_stack_cases),
                                          testing::ValuesIn(key_lengths),
                                          testing::ValuesIn(call_kinds)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_aes" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    std::get<2>(info.param).name;
                         });

// The last plaintext block, as the library sees it after decrypting: tail
// is written over the end of a block of other bytes. pad is what the library
// must strip, or -1 when it must refuse the record.
struct padding_case {
    const char *name;
    bytes tail;
    int pad;
};

void PrintTo(const padding_case &c, std::ostream *os)
{
    *os << c.name;
}

bytes repeat(size_t n, unsigned char b)
{
    return bytes(n, b);
}

const padding_case padding_cases[] = {
    {"last_byte_zero", {0x00}, -1},
    {"last_byte_seventeen", {0x11}, -1},
    // Every byte matches the pad byte, so only the pad's upper bound refuses
    // it; accepted, it would strip a byte beyond the block, unchecked.
    {"sixteen_of_seventeen", repeat(16, 0x11), -1},
    {"last_byte_ff", {0xff}, -1},
    {"two_after_a_one", {0x01, 0x02}, -1},
    {"four_with_a_three_inside", {0x04, 0x03, 0x04, 0x04}, -1},
    {"four_with_a_three_at_its_start", {0x03, 0x04, 0x04, 0x04}, -1},
    {"four_with_high_bit_set_in_one", {0x84, 0x04, 0x04, 0x04}, -1},
    {"sixteen_with_high_bit_set_in_one", concat(repeat(8, 0x10), concat({0x90}, repeat(7, 0x10))),
     -1},
    {"sixteen_but_first_is_fifteen", concat({0x0f}, repeat(15, 0x10)), -1},
    {"sixteen_but_first_is_zero", concat({0x00}, repeat(15, 0x10)), -1},
    // Accepted neighbours, so that a refusal above is about the bad byte.
    {"one", {0x01}, 1},
    {"four_after_another_four", repeat(5, 0x04), 4},
    {"sixteen", repeat(16, 0x10), 16},
};

class Padding : public testing::TestWithParam<std::tuple<padding_case, int, call_kind>>
{
};

TEST_P(Padding, IsJudgedOnTheLastBlock)
{
    const auto [c, blocks, kind] = GetParam();
    constexpr int keylen = 192;
    const key_buffer key = pattern_array<key_buffer_size>(20);
    const block iv0 = pattern_array<block_size>(21);
    bytes plain = pattern(static_cast<size_t>(blocks * block_size), 22);
    std::memcpy(plain.data() + plain.size() - c.tail.size(), c.tail.data(), c.tail.size());
    const bytes src = raw_cbc(key.data(), keylen, iv0.data(), plain, QUENREL_ENCRYPT);

    key_ptr handle(aes_init_key(key.data(), keylen));
    ASSERT_NE(handle, nullptr);
    block iv = iv0;
    const record r = call(kind.fn, handle.get(), iv.data(), src, QUENREL_DECRYPT);
    if (c.pad < 0) {
        EXPECT_EQ(r.result, -1);
    } else {
        const int kept = static_cast<int>(plain.size()) - c.pad;
        EXPECT_EQ(r.result, kept);
        EXPECT_EQ(hex(r.out), hex(bytes(plain.begin(), plain.begin() + kept)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Padding,
                         testing::Combine(testing::ValuesIn(padding_cases),
                                          testing::Values(1, 4, decrypt_chunk / block_size),
                                          testing::ValuesIn(call_kinds)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_blocks" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    std::get<2>(info.param).name;
                         });

// A record made with one key and opened with another. The fixtures are
// fixed, and each checks that the wrong key's plain decryption ends in a
// byte no padding can have, so the refusal is certain, not likely.
struct wrong_key_case {
    const char *name;
    int enc_keylen;
    int dec_keylen;
    size_t flipped_byte; // in the decrypting key buffer; key_buffer_size for none
};

void PrintTo(const wrong_key_case &c, std::ostream *os)
{
    *os << c.name;
}

const wrong_key_case wrong_key_cases[] = {
    {"aes128_first_byte", 128, 128, 0},
    {"aes192_last_key_byte", 192, 192, 23},
    {"aes256_middle_byte", 256, 256, 17},
    {"aes128_record_opened_as_aes256", 128, 256, key_buffer_size},
    {"aes256_record_opened_as_aes192", 256, 192, key_buffer_size},
};

class WrongKey : public testing::TestWithParam<wrong_key_case>
{
};

TEST_P(WrongKey, IsRefused)
{
    const wrong_key_case &c = GetParam();
    const key_buffer key = pattern_array<key_buffer_size>(30);
    key_buffer wrong = key;
    if (c.flipped_byte < key_buffer_size)
        wrong[c.flipped_byte] ^= 0x01;
    const block iv0 = pattern_array<block_size>(31);
    const bytes data = pattern(100, 32);
    const bytes src = raw_cbc(key.data(), c.enc_keylen, iv0.data(), pkcs7(data), QUENREL_ENCRYPT);

    const bytes garbled = raw_cbc(wrong.data(), c.dec_keylen, iv0.data(), src, QUENREL_DECRYPT);
    ASSERT_GT(garbled.back(), block_size) << "fixture must end in an impossible padding byte";

    key_ptr handle(aes_init_key(wrong.data(), c.dec_keylen));
    ASSERT_NE(handle, nullptr);
    block iv = iv0;
    EXPECT_EQ(call(aes_cbc_crypt, handle.get(), iv.data(), src, QUENREL_DECRYPT).result, -1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WrongKey, testing::ValuesIn(wrong_key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The key is the first keylen/8 bytes of the buffer, all of them, no more.

class KeyBytes : public testing::TestWithParam<int>
{
};

TEST_P(KeyBytes, FirstKeylenOver8BytesOnly)
{
    const int keylen = GetParam();
    const size_t used = static_cast<size_t>(keylen / bits_per_byte);
    constexpr size_t buffer = key_buffer_size + block_size;
    const auto key = pattern_array<buffer>(40);
    auto beyond = key;
    for (size_t i = used; i < buffer; i++)
        beyond[i] ^= 0xff;
    auto last_used = key;
    last_used[used - 1] ^= 0x80;
    auto first_used = key;
    first_used[0] ^= 0x01;

    const block iv0 = pattern_array<block_size>(41);
    const bytes data = pattern(50, 42);
    const bytes expected = raw_cbc(key.data(), keylen, iv0.data(), pkcs7(data), QUENREL_ENCRYPT);

    auto encrypt_with = [&](const unsigned char *k) {
        key_ptr handle(aes_init_key(k, keylen));
        EXPECT_NE(handle, nullptr);
        block iv = iv0;
        return hex(call(aes_cbc_crypt, handle.get(), iv.data(), data, QUENREL_ENCRYPT).out);
    };
    EXPECT_EQ(encrypt_with(key.data()), hex(expected));
    EXPECT_EQ(encrypt_with(beyond.data()), hex(expected));
    EXPECT_NE(encrypt_with(last_used.data()), hex(expected));
    EXPECT_NE(encrypt_with(first_used.data()), hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeyBytes, testing::ValuesIn(key_lengths),
                         [](const auto &info) { return "aes" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Chaining across calls.

// Records in a row on one key object and one untouched iv form one chain:
// the concatenated outputs equal plain CBC over the concatenated padded
// records, and decrypting those records one by one gives the inputs back.
struct chain_case {
    const char *name;
    std::vector<int> lengths; // plaintext bytes per record
};

void PrintTo(const chain_case &c, std::ostream *os)
{
    *os << c.name;
}

const chain_case chain_cases[] = {
    {"full_chunks_then_short", {encrypt_chunk, encrypt_chunk, encrypt_chunk, 5}},
    {"full_chunks_only", {encrypt_chunk, encrypt_chunk}},
    {"uneven", {1, 15, 16, 17, 0, encrypt_chunk - 1, 32}},
};

class Chain : public testing::TestWithParam<std::tuple<chain_case, int>>
{
};

TEST_P(Chain, EqualsOneLongChain)
{
    const auto [c, keylen] = GetParam();
    const key_buffer key = pattern_array<key_buffer_size>(50);
    const block iv0 = pattern_array<block_size>(51);

    std::vector<bytes> plain;
    bytes padded_stream;
    for (size_t i = 0; i < c.lengths.size(); i++) {
        plain.push_back(pattern(static_cast<size_t>(c.lengths[i]), 52 + static_cast<uint32_t>(i)));
        padded_stream = concat(padded_stream, pkcs7(plain.back()));
    }
    const bytes stream = raw_cbc(key.data(), keylen, iv0.data(), padded_stream, QUENREL_ENCRYPT);

    key_ptr handle(aes_init_key(key.data(), keylen));
    ASSERT_NE(handle, nullptr);
    block enc_iv = iv0;
    block dec_iv = iv0;
    size_t offset = 0;
    for (size_t i = 0; i < plain.size(); i++) {
        // The stream's last record goes through the finishing call, as in
        // the program.
        const crypt_fn fn = i + 1 == plain.size() ? aes_cbc_crypt_finish : aes_cbc_crypt;
        const size_t size = pkcs7(plain[i]).size();
        const bytes slice(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                          stream.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;

        const record enc = call(fn, handle.get(), enc_iv.data(), plain[i], QUENREL_ENCRYPT);
        EXPECT_EQ(enc.result, static_cast<int>(size)) << "record " << i;
        EXPECT_EQ(hex(enc.out), hex(slice)) << "record " << i;
        EXPECT_EQ(hex(enc_iv), hex(last_block(slice))) << "record " << i;

        const record dec = call(fn, handle.get(), dec_iv.data(), slice, QUENREL_DECRYPT);
        EXPECT_EQ(dec.result, static_cast<int>(plain[i].size())) << "record " << i;
        EXPECT_EQ(hex(dec.out), hex(plain[i])) << "record " << i;
        EXPECT_EQ(hex(dec_iv), hex(last_block(slice))) << "record " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, Chain,
                         testing::Combine(testing::ValuesIn(chain_cases),
                                          testing::ValuesIn(key_lengths)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_aes" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The library keeps the chaining value inside the key object and only
// restarts its cipher context when the caller's iv is not what it left
// there. Whatever a caller does to iv between calls, each call must give
// exactly plain CBC from the bytes iv holds at that moment. Every call here
// is checked against that, computed afresh from the bytes in iv.
class ChainState : public testing::Test
{
  protected:
    void SetUp() override
    {
        handle.reset(aes_init_key(key.data(), keylen));
        ASSERT_NE(handle, nullptr);
    }

    // Encrypts data with the library; returns the record.
    bytes encrypt(block &iv, const bytes &data)
    {
        const block before = iv;
        const bytes expected =
            raw_cbc(key.data(), keylen, before.data(), pkcs7(data), QUENREL_ENCRYPT);
        const record r = call(aes_cbc_crypt, handle.get(), iv.data(), data, QUENREL_ENCRYPT);
        EXPECT_EQ(r.result, static_cast<int>(expected.size()));
        EXPECT_EQ(hex(r.out), hex(expected)) << "encrypting from iv " << hex(before);
        EXPECT_EQ(hex(iv), hex(last_block(expected)));
        return r.out;
    }

    // Decrypts, with the library, a record made here from data and the bytes
    // iv holds now.
    void decrypt(block &iv, const bytes &data)
    {
        const block before = iv;
        const bytes src = raw_cbc(key.data(), keylen, before.data(), pkcs7(data), QUENREL_ENCRYPT);
        const record r = call(aes_cbc_crypt, handle.get(), iv.data(), src, QUENREL_DECRYPT);
        EXPECT_EQ(r.result, static_cast<int>(data.size()));
        EXPECT_EQ(hex(r.out), hex(data)) << "decrypting from iv " << hex(before);
        EXPECT_EQ(hex(iv), hex(last_block(src)));
    }

    static constexpr int keylen = 256;
    const key_buffer key = pattern_array<key_buffer_size>(60);
    key_ptr handle;
    const bytes chunk = pattern(encrypt_chunk, 61);
    const bytes short_chunk = pattern(40, 62);
};

TEST_F(ChainState, FreshIvBetweenCalls)
{
    block iv = pattern_array<block_size>(63);
    encrypt(iv, chunk);
    iv = pattern_array<block_size>(64);
    encrypt(iv, chunk);
    encrypt(iv, short_chunk);

    block dec_iv = pattern_array<block_size>(65);
    decrypt(dec_iv, chunk);
    dec_iv = pattern_array<block_size>(66);
    decrypt(dec_iv, chunk);
    decrypt(dec_iv, short_chunk);
}

TEST_F(ChainState, IvChangedInItsLastByteOnly)
{
    block iv = pattern_array<block_size>(67);
    encrypt(iv, chunk);
    iv[block_size - 1] ^= 0x01;
    encrypt(iv, chunk);
    iv[0] ^= 0x01;
    decrypt(iv, chunk);
    iv[block_size - 1] ^= 0x01;
    decrypt(iv, chunk);
}

TEST_F(ChainState, SameStartingIvGivesTheSameRecordAgain)
{
    const block start = pattern_array<block_size>(68);
    block iv = start;
    const bytes first = encrypt(iv, chunk);
    iv = start;
    EXPECT_EQ(hex(encrypt(iv, chunk)), hex(first));
}

TEST_F(ChainState, TwoStreamsInterleavedOnOneKey)
{
    block a = pattern_array<block_size>(69);
    block b = pattern_array<block_size>(70);
    for (int round = 0; round < 3; round++) {
        encrypt(a, chunk);
        encrypt(b, chunk);
        encrypt(b, short_chunk);
    }
    block c = pattern_array<block_size>(71);
    block d = pattern_array<block_size>(72);
    for (int round = 0; round < 3; round++) {
        decrypt(c, chunk);
        decrypt(d, short_chunk);
    }
}

TEST_F(ChainState, OtherIvBufferWithTheSameBytesCarriesOn)
{
    const block start = pattern_array<block_size>(73);
    const bytes whole = raw_cbc(key.data(), keylen, start.data(),
                                concat(pkcs7(chunk), pkcs7(chunk)), QUENREL_ENCRYPT);
    block iv = start;
    encrypt(iv, chunk);
    block copy = iv;
    const bytes second = encrypt(copy, chunk);
    EXPECT_EQ(hex(second), hex(bytes(whole.end() - static_cast<std::ptrdiff_t>(pkcs7(chunk).size()),
                                     whole.end())));
}

TEST_F(ChainState, EncryptionAndDecryptionInterleaved)
{
    block enc_iv = pattern_array<block_size>(74);
    block dec_iv = pattern_array<block_size>(75);
    for (int round = 0; round < 3; round++) {
        encrypt(enc_iv, chunk);
        decrypt(dec_iv, chunk);
    }
    // One iv buffer for both directions: each call starts from what the
    // other left in it.
    block shared = pattern_array<block_size>(76);
    for (int round = 0; round < 3; round++) {
        encrypt(shared, chunk);
        decrypt(shared, short_chunk);
        decrypt(shared, chunk);
        encrypt(shared, short_chunk);
    }
}

TEST_F(ChainState, CallsAfterRefusedCalls)
{
    block iv = pattern_array<block_size>(77);
    encrypt(iv, chunk);
    block dst{};
    const bytes one_block = pattern(block_size, 78);

    // Refused on its arguments, between two calls of one chain.
    EXPECT_EQ(aes_cbc_crypt(handle.get(), iv.data(), nullptr, chunk.data(), encrypt_chunk,
                            QUENREL_ENCRYPT),
              -1);
    EXPECT_EQ(aes_cbc_crypt(handle.get(), iv.data(), dst.data(), one_block.data(), block_size, 2),
              -1);
    encrypt(iv, chunk);

    // Refused on its length, made with another iv, then back to the chain.
    block dec_iv = pattern_array<block_size>(79);
    decrypt(dec_iv, chunk);
    block other = pattern_array<block_size>(80);
    bytes scratch(decrypt_chunk + block_size);
    EXPECT_EQ(aes_cbc_crypt(handle.get(), other.data(), scratch.data(), chunk.data(),
                            block_size + 1, QUENREL_DECRYPT),
              -1);
    decrypt(dec_iv, chunk);

    // Refused on its padding: iv still moves on to the record's last block,
    // and the chain carries on from there, or from a fresh iv.
    bytes bad_plain = pattern(block_size * 3, 81);
    bad_plain.back() = 0;
    const block bad_start = dec_iv;
    const bytes bad = raw_cbc(key.data(), keylen, bad_start.data(), bad_plain, QUENREL_ENCRYPT);
    EXPECT_EQ(call(aes_cbc_crypt, handle.get(), dec_iv.data(), bad, QUENREL_DECRYPT).result, -1);
    EXPECT_EQ(hex(dec_iv), hex(last_block(bad)));
    decrypt(dec_iv, chunk);
    other = pattern_array<block_size>(82);
    EXPECT_EQ(call(aes_cbc_crypt, handle.get(), other.data(), bad, QUENREL_DECRYPT).result, -1);
    dec_iv = pattern_array<block_size>(83);
    decrypt(dec_iv, short_chunk);
    decrypt(other, chunk);

    // A wrong-length decryption does not disturb the encrypting chain.
    encrypt(iv, short_chunk);
}

// Many calls in a fixed, scrambled order: continuing, fresh iv, switching
// among iv buffers and directions, and refused calls in between.
TEST_F(ChainState, ScrambledSequence)
{
    constexpr int steps = 300;
    constexpr int buffers = 3;
    constexpr int actions = 6;
    std::array<block, buffers> ivs;
    for (int i = 0; i < buffers; i++)
        ivs[static_cast<size_t>(i)] = pattern_array<block_size>(90 + static_cast<uint32_t>(i));
    const bytes choices = pattern(steps * 2, 99);
    bytes scratch(decrypt_chunk + block_size);
    for (int step = 0; step < steps; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        block &iv = ivs[choices[static_cast<size_t>(step * 2)] % buffers];
        const int action = choices[static_cast<size_t>(step * 2 + 1)] % actions;
        const bytes &data = step % 2 == 0 ? chunk : short_chunk;
        switch (action) {
        case 0: encrypt(iv, data); break;
        case 1: decrypt(iv, data); break;
        case 2:
            iv = pattern_array<block_size>(1000 + static_cast<uint32_t>(step));
            encrypt(iv, data);
            break;
        case 3:
            iv[static_cast<size_t>(step) % block_size] ^= 0x40;
            decrypt(iv, data);
            break;
        case 4: {
            block copy = iv;
            EXPECT_EQ(aes_cbc_crypt(handle.get(), copy.data(), scratch.data(), chunk.data(),
                                    block_size - 1, QUENREL_DECRYPT),
                      -1);
            break;
        }
        default: {
            bytes plain = pattern(block_size * 2, 2000 + static_cast<uint32_t>(step));
            plain.back() = block_size + 1;
            const bytes bad = raw_cbc(key.data(), keylen, iv.data(), plain, QUENREL_ENCRYPT);
            EXPECT_EQ(call(aes_cbc_crypt, handle.get(), iv.data(), bad, QUENREL_DECRYPT).result,
                      -1);
            EXPECT_EQ(hex(iv), hex(last_block(bad)));
            break;
        }
        }
    }
}

} // namespace
