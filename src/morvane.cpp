// morvane: encrypt or decrypt one byte stream with AES-CBC through quenrel.
#include "output.hpp"
#include "pipeline.hpp"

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
static_assert(buffer_size <= io_max_chunk);
// Enough for any sensible command line; beyond it the output could not be
// checked against every key file, so the run is refused.
constexpr std::size_t max_key_files = 64;

// The key text and whatever earlier -p and -k options left behind it: all
// 32 bytes are key material.
std::array<unsigned char, key_size> pass;
// The chaining value and the key object of the pass, where every exit finds
// them to wipe.
std::array<unsigned char, block_size> iv;
aes_key *key_handle;

// The key files read, as fstat saw them, with their paths as given.
struct key_file {
    struct stat st;
    const char *path;
};
std::array<key_file, max_key_files> key_files;
std::size_t key_file_count;

// Every failure exit goes through here.
void wipe_secrets()
{
    io_abort();
    output_discard();
    if (key_handle != nullptr)
        aes_delete_key(key_handle);
    key_handle = nullptr;
    explicit_bzero(iv.data(), iv.size());
    explicit_bzero(pass.data(), pass.size());
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    wipe_secrets();
    std::exit(1);
}

[[noreturn]] void usage()
{
    std::puts("morvane: [d] [-l keylen] [-k keyfile] [-p passwd] infile");
    wipe_secrets();
    std::exit(1);
}

// A standard descriptor the tool was started without would be taken by the
// next file it opens, and a message or the data would land in that file.
// /dev/null takes its place, opened the wrong way round, so that reading a
// closed input fails as a read error and writing a closed output fails as a
// write error instead of passing for empty input or success.
void hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
            fatal("morvane: file open error %s\n", "/dev/null");
    }
}

void read_password(char *arg)
{
    // At most 31 characters of key text; the last byte is always zero.
    std::strncpy(reinterpret_cast<char *>(pass.data()), arg, key_size - 1);
    pass[key_size - 1] = 0;
    // Other users can read the argument vector through ps and /proc.
    explicit_bzero(arg, std::strlen(arg));
}

// One bounded read of 32 bytes straight into the key buffer: no copy of the
// key lingers in a stdio buffer, and pipes and devices read like files.
void read_key_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fatal("morvane: key file open error %s\n", path);
    std::size_t n = 0;
    while (n < key_size) {
        const ssize_t r = read(fd, pass.data() + n, key_size - n);
        if (r > 0)
            n += static_cast<std::size_t>(r);
        else if (r == 0)
            break;
        else if (errno != EINTR)
            fatal("morvane: key file read error %s\n", path);
    }
    // Drops the line feed that ends a key file written by an editor or echo.
    if (n > 0)
        pass[n - 1] = 0;
    // Remembered so that the output can never be written over the one file
    // it cannot be decrypted without, and that the key is never the data.
    struct stat st;
    if (fstat(fd, &st) != 0)
        fatal("morvane: key file read error %s\n", path);
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        if (key_file_count == max_key_files)
            usage();
        key_files[key_file_count++] = {st, path};
    }
    // Its bytes are in the key buffer; a failed close of a file only read
    // cannot cost anything.
    close(fd);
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

// The same regular file by device and inode; a device such as /dev/null may
// well be both ends.
int same_file(const struct stat &a, const struct stat &b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One stream read twice: the same regular file, pipe, FIFO or socket. A
// terminal may well be both the key and the input.
int same_stream(const struct stat &a, const struct stat &b)
{
    const auto stream = [](mode_t m) { return S_ISREG(m) || S_ISFIFO(m) || S_ISSOCK(m); };
    return stream(a.st_mode) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An all-zero key buffer is what a failed key step upstream leaves (an
// empty password or key file), and anyone can decrypt under it.
int empty_key()
{
    unsigned char any = 0;
    for (const unsigned char b : pass)
        any |= b;
    return any == 0;
}

// The IV is never stored in the output: both directions derive it again from
// the key buffer, half of it from each half of the buffer.
void iv_create(std::span<const unsigned char, key_size> key,
               std::span<unsigned char, block_size> out)
{
    constexpr std::size_t halves = 2;
    constexpr std::size_t part = block_size / halves;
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

// The cipher calls, one after another on this thread with one chaining
// value, each record ciphered where the pipeline says; the reading and
// writing go on beside them.
void cipher_pass(int encrypt, int keylen, int in_stream, const char *in_name, output_sink &out,
                 const char *out_name)
{
    iv_create(pass, iv);
    key_handle = aes_init_key(pass.data(), keylen);
    explicit_bzero(pass.data(), pass.size());
    // Checked even when no cipher call follows: an empty input would
    // otherwise pass for a run the library accepted.
    if (key_handle == nullptr)
        fatal("unrecoverable error %d:%d\n", 0, -1);

    const std::size_t chunk_size = encrypt ? encrypt_chunk : decrypt_chunk;
    const int mode = encrypt ? mode_encrypt : mode_decrypt;
    std::int64_t blocks = 0;
    // Encrypting, the chain is slower than reading, so a reader thread hides
    // the reading. Decrypting, the cipher outruns the reading, and handing
    // each batch to another processor would cost more than reading it here.
    const int read_ahead = encrypt;
    if (io_start(in_stream, out, chunk_size, read_ahead) != io_ok)
        fatal("morvane: cannot start a thread\n");
    for (;;) {
        io_batch b = io_next_batch();
        if (b.status == io_write_error)
            fatal("morvane: write error %s\n", out_name);
        io_record rec;
        while (io_next_record(b, rec)) {
            const int len = static_cast<int>(rec.len);
            const int r =
                rec.last ? aes_cbc_crypt_finish(key_handle, iv.data(), rec.out, rec.in, len, mode)
                         : aes_cbc_crypt(key_handle, iv.data(), rec.out, rec.in, len, mode);
            // A result that cannot fit the record's room is as much a failure
            // as -1. The records before it still reach the output.
            if (r < 0 || static_cast<std::size_t>(r) > rec.room) {
                io_batch_done(b, 1);
                io_finish();
                fatal("unrecoverable error %d:%d\n", len, r);
            }
            io_record_done(b, static_cast<std::size_t>(r));
            blocks++;
        }
        io_batch_done(b, 0);
        // The whole chunks before a failed read still reach the output.
        if (b.status == io_read_error) {
            io_finish();
            fatal("morvane: read error %s\n", in_name);
        }
        if (b.input_ended)
            break;
    }
    aes_delete_key(key_handle);
    key_handle = nullptr;
    explicit_bzero(iv.data(), iv.size());

    // The count is reported only once every byte has reached the output,
    // and the output has its name.
    if (io_finish() != io_ok || output_close(out, 1) != 0 || output_commit() != 0)
        fatal("morvane: write error %s\n", out_name);
    std::fprintf(stderr,
                 encrypt ? "%" PRId64 " blocks encrypted\n" : "%" PRId64 " blocks decrypted\n",
                 blocks);
}

} // namespace

int main(int argc, char *argv[])
{
    hold_standard_descriptors();
    int encrypt = 1;
    int keylen = 128;
    int key_given = 0;
    int in_stream = STDIN_FILENO;
    output_sink out;
    output_standard(out);
    const char *out_name = "-";
    // The file the output's name refers to, for the same-file checks.
    struct stat out_st;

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
            if (output_open(optarg, out_st, out) != 0)
                fatal("morvane: file open error %s\n", optarg);
            out_name = optarg;
            break;
        default: usage();
        }
    }
    if (argc - optind != 1)
        usage();

    const char *in_name = argv[optind];
    if (std::strcmp(in_name, "-") != 0) {
        in_stream = open(in_name, O_RDONLY | O_CLOEXEC);
        if (in_stream < 0)
            fatal("morvane: file open error %s\n", in_name);
    }
    if (!key_given)
        usage();
    if (keylen != 128 && keylen != 192 && keylen != 256)
        fatal("invalid key length (128, 192, 256)\n");
    if (encrypt && empty_key())
        fatal("morvane: empty key\n");

    // Writing over the input would destroy it before it is read, and over a
    // key file would lose the key the output needs.
    struct stat in_st;
    if (out.fd == STDOUT_FILENO && fstat(out.fd, &out_st) != 0)
        fatal("morvane: write error %s\n", out_name);
    if (fstat(in_stream, &in_st) != 0)
        fatal("morvane: read error %s\n", in_name);
    if (same_file(in_st, out_st))
        fatal("morvane: input and output are the same file %s\n", in_name);
    for (std::size_t i = 0; i < key_file_count; i++)
        if (same_file(key_files[i].st, out_st))
            fatal("morvane: key file and output are the same file %s\n", key_files[i].path);
    for (std::size_t i = 0; i < key_file_count; i++)
        if (same_stream(key_files[i].st, in_st))
            fatal("morvane: key file and input are the same file %s\n", key_files[i].path);

    cipher_pass(encrypt, keylen, in_stream, in_name, out, out_name);
    return 0;
}
