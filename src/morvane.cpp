// morvane: encrypt or decrypt one byte stream with AES-CBC through quenrel.
#include <quenrel.h>
#include <sha1.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::size_t key_size = 32;
constexpr std::size_t block_size = 16;
constexpr std::size_t buffer_size = 1024;
// An encrypting record grows by up to one block of padding, so its chunk
// leaves that block free in the buffer.
constexpr std::size_t encrypt_chunk = buffer_size - block_size;
constexpr std::size_t decrypt_chunk = buffer_size;
constexpr int mode_encrypt = 1;
constexpr int mode_decrypt = 0;
// Large enough that the system calls cost little beside the cipher work,
// small enough to stay in the processor's cache with the chunk buffers.
constexpr std::size_t stream_buffer_size = 128 * 1024;

// The key text and whatever earlier -p and -k options left behind it: all
// 32 bytes are key material.
std::array<unsigned char, key_size> pass;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::exit(1);
}

[[noreturn]] void usage()
{
    std::puts("morvane: [d] [-l keylen] [-k keyfile] [-p passwd] infile");
    std::exit(1);
}

void read_password(char *arg)
{
    // At most 31 characters of key text; the last byte is always zero.
    std::strncpy(reinterpret_cast<char *>(pass.data()), arg, key_size - 1);
    pass[key_size - 1] = 0;
    // Other users can read the argument vector through ps and /proc.
    explicit_bzero(arg, std::strlen(arg));
}

void read_key_file(const char *path)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        fatal("morvane: key file open error %s\n", path);
    // Unbuffered, so no copy of the key lingers in a stdio buffer; one
    // bounded read treats pipes and devices the same as regular files.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::size_t n = std::fread(pass.data(), 1, key_size, f);
    if (std::ferror(f))
        fatal("morvane: key file read error %s\n", path);
    // Drops the line feed that ends a key file written by an editor or echo.
    if (n > 0)
        pass[n - 1] = 0;
    std::fclose(f);
}

int parse_keylen(const char *arg)
{
    // Read as atoi reads it, except that a number beyond int is not a
    // length at all rather than undefined behaviour.
    errno = 0;
    const long v = std::strtol(arg, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    return static_cast<int>(v);
}

// Created at once, but emptied only when the run is known to go ahead, so a
// refused run never destroys what the file held.
std::FILE *open_output(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    std::FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr)
        fatal("morvane: file open error %s\n", path);
    return f;
}

int same_file(std::FILE *a, std::FILE *b)
{
    struct stat sa, sb;
    if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0)
        return 0;
    return S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int empty_output(std::FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return 0;
    return !S_ISREG(st.st_mode) || ftruncate(fileno(f), 0) == 0;
}

// The IV is never stored in the output: both directions derive it again from
// the key buffer, half of it from each half of the buffer.
void iv_create(std::span<const unsigned char, key_size> key,
               std::span<unsigned char, block_size> iv)
{
    constexpr std::size_t halves = 2;
    constexpr std::size_t part = block_size / halves;
    std::array<unsigned char, SHA1_DIGEST_LENGTH> digest;
    SHA1_CTX ctx;
    for (std::size_t h = 0; h < halves; h++) {
        SHA1Init(&ctx);
        SHA1Update(&ctx, key.data() + h * (key_size / halves), key_size / halves);
        SHA1Final(digest.data(), &ctx);
        std::memcpy(iv.data() + h * part, digest.data(), part);
    }
    explicit_bzero(digest.data(), digest.size());
}

// Stdio sizes its buffers to the file system block, so a large stream would
// cost a read and a write system call for every few chunks. A terminal keeps
// its own buffering, so output still appears line by line there.
void widen_buffer(std::FILE *f, std::span<char, stream_buffer_size> buf)
{
    if (!isatty(fileno(f)))
        std::setvbuf(f, buf.data(), _IOFBF, buf.size());
}

void cipher_pass(int encrypt, int keylen, std::FILE *in_stream, const char *in_name,
                 std::FILE *out_stream, const char *out_name)
{
    std::array<unsigned char, buffer_size> in_buf;
    std::array<unsigned char, buffer_size> out_buf;
    std::array<unsigned char, block_size> iv;
    // Static, so they outlive the pass: a stream left open is flushed at
    // exit. Like the chunk buffers they hold plaintext in one direction.
    static std::array<char, stream_buffer_size> in_stream_buf;
    static std::array<char, stream_buffer_size> out_stream_buf;
    widen_buffer(in_stream, in_stream_buf);
    widen_buffer(out_stream, out_stream_buf);

    iv_create(pass, iv);
    aes_key *key_handle = aes_init_key(pass.data(), keylen);
    explicit_bzero(pass.data(), pass.size());

    const std::size_t chunk_size = encrypt ? encrypt_chunk : decrypt_chunk;
    const int mode = encrypt ? mode_encrypt : mode_decrypt;
    std::int64_t blocks = 0;
    // One thread owns the streams, so the stream lock taken on every call
    // buys nothing; decrypting, it costs a few per cent.
    for (;;) {
        const std::size_t n = fread_unlocked(in_buf.data(), 1, chunk_size, in_stream);
        // A failed read is not the end of the input.
        if (n < chunk_size && std::ferror(in_stream))
            fatal("morvane: read error %s\n", in_name);
        if (n == 0)
            break;
        const int len = static_cast<int>(n);
        const int r = n == chunk_size ? aes_cbc_crypt(key_handle, iv.data(), out_buf.data(),
                                                      in_buf.data(), len, mode)
                                      : aes_cbc_crypt_finish(key_handle, iv.data(), out_buf.data(),
                                                             in_buf.data(), len, mode);
        // A result that cannot fit the buffer is as much a failure as -1.
        if (r < 0 || static_cast<std::size_t>(r) > buffer_size)
            fatal("unrecoverable error %d:%d\n", len, r);
        const auto out_len = static_cast<std::size_t>(r);
        if (fwrite_unlocked(out_buf.data(), 1, out_len, out_stream) != out_len)
            fatal("morvane: write error %s\n", out_name);
        blocks++;
        if (n < chunk_size)
            break;
    }
    aes_delete_key(key_handle);
    explicit_bzero(iv.data(), iv.size());
    explicit_bzero(in_buf.data(), in_buf.size());
    explicit_bzero(out_buf.data(), out_buf.size());
    // The input is not read again; the output's buffer waits for fclose.
    explicit_bzero(in_stream_buf.data(), in_stream_buf.size());

    // The count is reported only once every byte has reached the output.
    if (std::fclose(out_stream) != 0)
        fatal("morvane: write error %s\n", out_name);
    explicit_bzero(out_stream_buf.data(), out_stream_buf.size());
    std::fprintf(stderr,
                 encrypt ? "%" PRId64 " blocks encrypted\n" : "%" PRId64 " blocks decrypted\n",
                 blocks);
}

} // namespace

int main(int argc, char *argv[])
{
    int encrypt = 1;
    int keylen = 128;
    int key_given = 0;
    std::FILE *in_stream = stdin;
    std::FILE *out_stream = stdout;
    const char *out_name = "-";

    int ch;
    while ((ch = getopt(argc, argv, "dp:k:l:o:")) != -1) {
        switch (ch) {
        case 'd': encrypt = 0; break;
        case 'p':
            read_password(optarg);
            key_given = 1;
            break;
        case 'k':
            read_key_file(optarg);
            key_given = 1;
            break;
        case 'l': keylen = parse_keylen(optarg); break;
        case 'o':
            out_stream = open_output(optarg);
            out_name = optarg;
            break;
        default: usage();
        }
    }
    if (argc - optind != 1)
        usage();

    const char *in_name = argv[optind];
    if (std::strcmp(in_name, "-") != 0) {
        in_stream = std::fopen(in_name, "rb");
        if (in_stream == nullptr)
            fatal("morvane: file open error %s\n", in_name);
    }
    if (!key_given)
        usage();
    if (keylen != 128 && keylen != 192 && keylen != 256)
        fatal("invalid key length (128, 192, 256)\n");
    // Reading and writing one file would destroy it before it is read.
    if (same_file(in_stream, out_stream))
        fatal("morvane: input and output are the same file %s\n", in_name);
    if (out_stream != stdout && !empty_output(out_stream))
        fatal("morvane: write error %s\n", out_name);

    cipher_pass(encrypt, keylen, in_stream, in_name, out_stream, out_name);
    return 0;
}
