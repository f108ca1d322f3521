// Decrypting arbitrary bytes under arbitrary keys and chaining values: no
// crash and no access outside the caller's buffers, and every result and
// every chaining value as a plain AES-CBC decryption and a PKCS#7 check of
// the same bytes give them.
//
// Input: a fixed header, then records, each a 16-bit little-endian control
// word followed by its bytes.
//   byte 0        key length: low two bits pick 128, 192 or 256; 3 takes
//                 the raw value below, valid or not
//   bytes 1-4     raw key length, little-endian
//   bytes 5-36    key bytes
//   bytes 37-52   chaining value
// Control word: the record length in its low bits (cut to what is left),
// and the flags below.
#include "reference.hpp"

#include <quenrel.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace
{

using namespace morvane_fuzz;

constexpr std::array<int, 3> key_lengths = {128, 192, 256};
constexpr unsigned raw_key_length = 3;
constexpr std::size_t raw_length_bytes = 4;
constexpr std::size_t header_size = 1 + raw_length_bytes + max_key_bytes + block_size;
constexpr std::size_t control_bytes = 2;
constexpr unsigned length_mask = 0x0fff;
// A new chaining value from the next 16 bytes, as a caller starting a new
// stream on the same key would hand in.
constexpr unsigned flag_new_iv = 1u << 12;
constexpr unsigned flag_in_place = 1u << 13;
// An encrypting call on the same key first, to show that the two
// directions keep their chains apart.
constexpr unsigned flag_encrypt_first = 1u << 14;
constexpr unsigned flag_finish = 1u << 15;

struct cursor {
    const uint8_t *data;
    std::size_t size;

    std::size_t take(unsigned char *dst, std::size_t n)
    {
        const std::size_t got = n < size ? n : size;
        std::memcpy(dst, data, got);
        data += got;
        size -= got;
        return got;
    }
};

int expected_result(const std::vector<unsigned char> &plain)
{
    const unsigned pad = plain.back();
    if (pad == 0 || pad > block_size)
        return -1;
    for (std::size_t i = plain.size() - pad; i < plain.size(); i++)
        if (plain[i] != pad)
            return -1;
    return static_cast<int>(plain.size() - pad);
}

void decrypt_record(aes_key *key, const unsigned char *key_bytes, int keylen, unsigned char *iv,
                    const unsigned char *record, std::size_t len, unsigned control)
{
    auto src = exact_copy(record, len);
    // A decrypting call writes at most what it reads: the program's
    // 1024-byte output buffer takes a 1024-byte chunk.
    auto dst = exact_copy(record, len);
    unsigned char *in = control & flag_in_place ? dst.get() : src.get();
    std::array<unsigned char, block_size> before;
    std::memcpy(before.data(), iv, block_size);

    const int n = static_cast<int>(len);
    const int r = control & flag_finish ? aes_cbc_crypt_finish(key, iv, dst.get(), in, n, 0)
                                        : aes_cbc_crypt(key, iv, dst.get(), in, n, 0);

    if (key == nullptr || len == 0 || len % block_size != 0) {
        check(r == -1, "a refused call returns -1");
        check(std::memcmp(iv, before.data(), block_size) == 0, "a refused call keeps iv");
        return;
    }
    const auto plain =
        reference_cbc(key_bytes, keylen, before.data(), record, len, QUENREL_DECRYPT);
    const int want = expected_result(plain);
    check(r == want, "result is the length before a valid padding, else -1");
    check(r <= n, "result at most the input length");
    check(std::memcmp(iv, record + len - block_size, block_size) == 0,
          "iv is the input's last block, whether the padding holds or not");
    if (r > 0)
        check(std::memcmp(dst.get(), plain.data(), static_cast<std::size_t>(r)) == 0,
              "plaintext as plain AES-CBC gives it");
}

void encrypt_aside(aes_key *key, const unsigned char *record, std::size_t len)
{
    std::array<unsigned char, block_size> iv{};
    auto src = exact_copy(record, len);
    const std::size_t padded = len - len % block_size + block_size;
    std::unique_ptr<unsigned char[]> dst(new unsigned char[padded]);
    const int r =
        aes_cbc_crypt(key, iv.data(), dst.get(), src.get(), static_cast<int>(len), QUENREL_ENCRYPT);
    check(r == (key == nullptr ? -1 : static_cast<int>(padded)), "encrypting aside");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    cursor in{data, size};
    std::array<unsigned char, header_size> header{};
    in.take(header.data(), header.size());

    const unsigned selector = header[0] & 3u;
    int32_t raw = 0;
    std::memcpy(&raw, header.data() + 1, sizeof raw);
    const int keylen = selector == raw_key_length ? raw : key_lengths[selector];
    const unsigned char *key_bytes = header.data() + 1 + raw_length_bytes;

    // The library reads keylen/8 key bytes and, for a length it refuses,
    // none at all.
    const int valid = cbc_cipher(keylen) != nullptr;
    const std::size_t key_len = valid ? static_cast<std::size_t>(keylen) / 8 : 0;
    auto key_copy = exact_copy(key_bytes, key_len);
    aes_key *key = aes_init_key(key_copy.get(), keylen);
    check((key != nullptr) == valid, "a key object exactly for 128, 192 and 256 bits");

    auto iv = exact_copy(header.data() + 1 + raw_length_bytes + max_key_bytes, block_size);
    while (in.size >= control_bytes) {
        std::array<unsigned char, control_bytes> word;
        in.take(word.data(), word.size());
        const unsigned control = word[0] | static_cast<unsigned>(word[1]) << 8;
        if (control & flag_new_iv)
            in.take(iv.get(), block_size);
        std::size_t len = control & length_mask;
        if (len > in.size)
            len = in.size;
        if (control & flag_encrypt_first)
            encrypt_aside(key, in.data, len);
        decrypt_record(key, key_copy.get(), keylen, iv.get(), in.data, len, control);
        in.data += len;
        in.size -= len;
    }
    aes_delete_key(key);
    return 0;
}
