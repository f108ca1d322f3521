// The key buffer: filled from passwords and key files, hashed for the IV,
// and wiped once the cipher's key is made from it or the run fails.
#include "key.hpp"
#include "placeholder.hpp"

#include <sha1.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void key_read_password(key_buffer &key, char *arg)
{
    // At most 31 characters of key text; the last byte is always zero.
    std::strncpy(reinterpret_cast<char *>(key.bytes.data()), arg, key_size - 1);
    key.bytes[key_size - 1] = 0;
    // Other users can read the argument vector through ps and /proc.
    explicit_bzero(arg, std::strlen(arg));
}

// One bounded read of 32 bytes straight into the key buffer: no copy of the
// key lingers in a stdio buffer, and pipes and devices read like files.
key_status key_read_file(key_buffer &key, const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return key_status::open_error;
    std::size_t n = 0;
    while (n < key_size) {
        const ssize_t r = read(fd, key.bytes.data() + n, key_size - n);
        if (r > 0) {
            n += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            close(fd);
            return key_status::read_error;
        }
    }
    // Drops the line feed that ends a key file written by an editor or echo.
    if (n > 0)
        key.bytes[n - 1] = 0;
    // Remembered so that the output can never be written over the one file
    // it cannot be decrypted without, and that the key is never the data.
    struct stat st;
    key_status status = key_status::ok;
    // A closed standard descriptor by another name reads as nothing, which
    // decrypting would take for an all-zero key.
    if (fstat(fd, &st) != 0 || placeholder_reached(path, st)) {
        status = key_status::read_error;
    } else if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        if (key.file_count == max_key_files)
            status = key_status::too_many_files;
        else
            key.files[key.file_count++] = {st, path};
    }
    // Its bytes are in the key buffer; a failed close of a file only read
    // cannot cost anything.
    close(fd);
    return status;
}

std::span<const key_file> key_files(const key_buffer &key)
{
    return {key.files.data(), key.file_count};
}

// An all-zero key buffer is what a failed key step upstream leaves (an
// empty password or key file), and anyone can decrypt under it.
bool key_empty(const key_buffer &key)
{
    unsigned char any = 0;
    for (const unsigned char b : key.bytes)
        any |= b;
    return any == 0;
}

void iv_create(const key_buffer &key, std::span<unsigned char, block_size> iv)
{
    constexpr std::size_t halves = 2;
    constexpr std::size_t part = block_size / halves;
    std::array<unsigned char, SHA1_DIGEST_LENGTH> digest;
    SHA1_CTX ctx;
    for (std::size_t h = 0; h < halves; h++) {
        SHA1Init(&ctx);
        SHA1Update(&ctx, key.bytes.data() + h * (key_size / halves), key_size / halves);
        SHA1Final(digest.data(), &ctx);
        std::memcpy(iv.data() + h * part, digest.data(), part);
    }
    explicit_bzero(digest.data(), digest.size());
}

void key_wipe(key_buffer &key)
{
    explicit_bzero(key.bytes.data(), key.bytes.size());
}
