// Encrypting arbitrary data in arbitrary records and decrypting the records
// again gives the data back; each record is the PKCS#7-padded length, and
// the whole ciphertext is plain AES-CBC over the padded records in one
// chain.
//
// Input:
//   byte 0        low two bits: key length 128, 192, 256 (3 is 256 again);
//                 the flags below
//   bytes 1-32    key bytes
//   bytes 33-48   chaining value
//   byte 49       number of record lengths that follow
//   then          16-bit little-endian record lengths (low bits), cut to
//                 the data left; data left after them is one more record
//   then          the data
#include "reference.hpp"

#include <quenrel.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace
{

using namespace morvane_fuzz;

constexpr std::array<int, 4> key_lengths = {128, 192, 256, 256};
constexpr unsigned key_length_mask = 3;
// The chaining value moves to another buffer between calls: the library
// must go by its content, not by where it lies.
constexpr unsigned flag_move_iv = 1u << 2;
constexpr unsigned flag_decrypt_in_place = 1u << 3;
// Decrypting with a key object of its own, as a separate run does.
constexpr unsigned flag_second_key = 1u << 4;
constexpr std::size_t header_size = 1 + max_key_bytes + block_size + 1;
constexpr std::size_t length_bytes = 2;
constexpr unsigned length_mask = 0x0fff;

using buffer = std::unique_ptr<unsigned char[]>;

std::size_t padded_length(std::size_t len)
{
    return len - len % block_size + block_size;
}

// The program's calls: the stream's last record through the finishing call.
int crypt(aes_key *key, buffer &iv, unsigned flags, unsigned char *dst, const unsigned char *src,
          std::size_t len, int last, int mode)
{
    if (flags & flag_move_iv)
        iv = exact_copy(iv.get(), block_size);
    const int n = static_cast<int>(len);
    return last ? aes_cbc_crypt_finish(key, iv.get(), dst, src, n, mode)
                : aes_cbc_crypt(key, iv.get(), dst, src, n, mode);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::array<unsigned char, header_size> header{};
    const std::size_t head = size < header_size ? size : header_size;
    std::memcpy(header.data(), data, head);
    data += head;
    size -= head;

    const unsigned flags = header[0];
    const int keylen = key_lengths[flags & key_length_mask];
    const unsigned char *key_bytes = header.data() + 1;
    const unsigned char *iv_bytes = key_bytes + max_key_bytes;
    const std::size_t count = header[header_size - 1];

    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < count && size >= length_bytes; i++) {
        lengths.push_back((data[0] | static_cast<unsigned>(data[1]) << 8) & length_mask);
        data += length_bytes;
        size -= length_bytes;
    }
    std::vector<std::size_t> records;
    std::size_t left = size;
    for (std::size_t len : lengths) {
        records.push_back(len < left ? len : left);
        left -= records.back();
    }
    if (left > 0 || records.empty())
        records.push_back(left);

    auto key_copy = exact_copy(key_bytes, static_cast<std::size_t>(keylen) / 8);
    aes_key *key = aes_init_key(key_copy.get(), keylen);
    check(key != nullptr, "a key object for a valid length");

    buffer iv = exact_copy(iv_bytes, block_size);
    std::vector<unsigned char> padded_stream;
    std::vector<unsigned char> cipher_stream;
    std::size_t at = 0;
    for (std::size_t i = 0; i < records.size(); i++) {
        const std::size_t len = records[i];
        auto src = exact_copy(data + at, len);
        const std::size_t padded = padded_length(len);
        buffer dst(new unsigned char[padded]);
        const int r = crypt(key, iv, flags, dst.get(), src.get(), len, i + 1 == records.size(),
                            QUENREL_ENCRYPT);
        check(r == static_cast<int>(padded), "a record is the padded length");
        check(std::memcmp(iv.get(), dst.get() + padded - block_size, block_size) == 0,
              "iv is the record's last ciphertext block");
        padded_stream.insert(padded_stream.end(), data + at, data + at + len);
        padded_stream.insert(padded_stream.end(), padded - len,
                             static_cast<unsigned char>(padded - len));
        cipher_stream.insert(cipher_stream.end(), dst.get(), dst.get() + padded);
        at += len;
    }
    check(reference_cbc(key_bytes, keylen, iv_bytes, padded_stream.data(), padded_stream.size(),
                        QUENREL_ENCRYPT) == cipher_stream,
          "the records are one AES-CBC chain over the padded data");

    aes_key *decrypt_key = key;
    if (flags & flag_second_key) {
        decrypt_key = aes_init_key(key_copy.get(), keylen);
        check(decrypt_key != nullptr, "a second key object");
    }
    iv = exact_copy(iv_bytes, block_size);
    at = 0;
    std::size_t cipher_at = 0;
    for (std::size_t i = 0; i < records.size(); i++) {
        const std::size_t len = records[i];
        const std::size_t padded = padded_length(len);
        auto src = exact_copy(cipher_stream.data() + cipher_at, padded);
        auto dst = exact_copy(cipher_stream.data() + cipher_at, padded);
        const unsigned char *in = flags & flag_decrypt_in_place ? dst.get() : src.get();
        const int r = crypt(decrypt_key, iv, flags, dst.get(), in, padded, i + 1 == records.size(),
                            QUENREL_DECRYPT);
        check(r == static_cast<int>(len), "a record decrypts to its length");
        check(std::memcmp(dst.get(), data + at, len) == 0, "a record decrypts to its data");
        check(std::memcmp(iv.get(), cipher_stream.data() + cipher_at + padded - block_size,
                          block_size) == 0,
              "iv is the record's last ciphertext block");
        at += len;
        cipher_at += padded;
    }
    if (decrypt_key != key)
        aes_delete_key(decrypt_key);
    aes_delete_key(key);
    return 0;
}
