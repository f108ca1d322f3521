// The key buffer: filled from passwords and key files, hashed for the IV,
// and wiped once the cipher's key is made from it or the run fails.
#include "key.hpp"
#include "placeholder.hpp"

#include <sha1.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

std::array<unsigned char, key_size> pass;

namespace
{

// Enough for any sensible command line; beyond it the output could not be
// checked against every key file, so the run is refused.
constexpr std::size_t max_key_files = 64;
std::array<key_file, max_key_files> read_files;
std::size_t read_file_count;

} // namespace

void key_read_password(char *arg)
{
    // At most 31 characters of key text; the last byte is always zero.
    std::strncpy(reinterpret_cast<char *>(pass.data()), arg, key_size - 1);
    pass[key_size - 1] = 0;
    // Other users can read the argument vector through ps and /proc.
    explicit_bzero(arg, std::strlen(arg));
}

// One bounded read of 32 bytes straight into the key buffer: no copy of the
// key lingers in a stdio buffer, and pipes and devices read like files.
int key_read_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return key_open_error;
    std::size_t n = 0;
    while (n < key_size) {
        const ssize_t r = read(fd, pass.data() + n, key_size - n);
        if (r > 0) {
            n += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            close(fd);
            return key_read_error;
        }
    }
    // Drops the line feed that ends a key file written by an editor or echo.
    if (n > 0)
        pass[n - 1] = 0;
    // Remembered so that the output can never be written over the one file
    // it cannot be decrypted without, and that the key is never the data.
    struct stat st;
    int status = key_ok;
    // A closed standard descriptor by another name reads as nothing, which
    // decrypting would take for an all-zero key.
    if (fstat(fd, &st) != 0 || placeholder_reached(path, st)) {
        status = key_read_error;
    } else if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        if (read_file_count == max_key_files)
            status = key_too_many_files;
        else
            read_files[read_file_count++] = {st, path};
    }
    // Its bytes are in the key buffer; a failed close of a file only read
    // cannot cost anything.
    close(fd);
    return status;
}

std::span<const key_file> key_files()
{
    return {read_files.data(), read_file_count};
}

// An all-zero key buffer is what a failed key step upstream leaves (an
// empty password or key file), and anyone can decrypt under it.
int key_empty()
{
    unsigned char any = 0;
    for (const unsigned char b : pass)
        any |= b;
    return any == 0;
}

void iv_create(std::span<const unsigned char, key_size> key, std::span<unsigned char, iv_size> out)
{
    constexpr std::size_t halves = 2;
    constexpr std::size_t part = iv_size / halves;
    std::array<unsigned char, SHA1_DIGEST_LENGTH> digest;
    SHA1_CTX ctx;
    for (std::size_t h = 0; h < halves; h++) {
        SHA1Init(&ctx);
        SHA1Update(&ctx, key.data() + h * (key_size / halves), key_size / halves);
        SHA1Final(digest.data(), &ctx);
        std::memcpy(out.data() + h * part, digest.data(), part);
    }
    explicit_bzero(digest.data(), digest.size());
}

void key_wipe()
{
    explicit_bzero(pass.data(), pass.size());
}
