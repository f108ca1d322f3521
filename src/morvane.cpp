// morvane: encrypt or decrypt one byte stream with AES-CBC through quenrel.
#include "format.hpp"
#include "key.hpp"
#include "output.hpp"
#include "pipeline.hpp"
#include "placeholder.hpp"

#include <quenrel.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

static_assert(record_size <= io_max_chunk);

// What a run holds that every exit must wipe or undo: the key buffer, the
// chaining value and the key object of the pass, and the output.
struct run_state {
    key_buffer key;
    std::array<unsigned char, block_size> iv;
    aes_key *key_handle;
    output_sink out;
};

// main's run, where fatal() and usage() find what to undo: they are called
// from any depth and handed only their message.
run_state *the_run;

void cipher_wipe(run_state &run)
{
    if (run.key_handle != nullptr)
        aes_delete_key(run.key_handle);
    run.key_handle = nullptr;
    explicit_bzero(run.iv.data(), run.iv.size());
}

// What a failed run undoes, each module its own part. The threads stop
// first, so that nothing still writes to the output while it is discarded.
// std::to_array rather than a deduced std::array: GCC 12 leaves a deduced
// one writable.
constexpr auto cleanups = std::to_array<void (*)(run_state &)>({
    [](run_state &) { io_abort(); },
    [](run_state &run) { output_discard(run.out); },
    cipher_wipe,
    [](run_state &run) { key_wipe(run.key); },
});

void clean_up()
{
    for (const auto cleanup : cleanups)
        cleanup(*the_run);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    clean_up();
    std::exit(1);
}

[[noreturn]] void usage()
{
    std::puts("morvane: [d] [-l keylen] [-k keyfile] [-p passwd] infile");
    clean_up();
    std::exit(1);
}

// A standard descriptor the tool was started without would be taken by the
// next file it opens, and a message or the data would land in that file.
void hold_standard_descriptors()
{
    if (placeholders_hold() != 0)
        fatal("morvane: file open error %s\n", "/dev/null");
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
bool same_file(const struct stat &a, const struct stat &b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One stream read twice: the same regular file, pipe, FIFO or socket. A
// terminal may well be both the key and the input.
bool same_stream(const struct stat &a, const struct stat &b)
{
    const auto stream = [](mode_t m) { return S_ISREG(m) || S_ISFIFO(m) || S_ISSOCK(m); };
    return stream(a.st_mode) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The cipher calls, one after another on this thread with one chaining
// value, each record ciphered where the pipeline says; the reading and
// writing go on beside them.
void cipher_pass(run_state &run, int encrypt, int keylen, int in_stream, const char *in_name,
                 const char *out_name)
{
    iv_create(run.key, run.iv);
    run.key_handle = aes_init_key(run.key.bytes.data(), keylen);
    key_wipe(run.key);
    // Checked even when no cipher call follows: an empty input would
    // otherwise pass for a run the library accepted.
    if (run.key_handle == nullptr)
        fatal("unrecoverable error %d:%d\n", 0, -1);

    const int mode = encrypt ? QUENREL_ENCRYPT : QUENREL_DECRYPT;
    std::int64_t blocks = 0;
    if (io_start(in_stream, run.out, encrypt ? direction::encrypting : direction::decrypting) !=
        io_status::ok)
        fatal("morvane: cannot start a thread\n");
    for (;;) {
        io_batch b = io_next_batch();
        if (b.status == io_status::write_error)
            fatal("morvane: write error %s\n", out_name);
        io_record rec;
        while (io_next_record(b, rec)) {
            const int len = static_cast<int>(rec.len);
            aes_key *const k = run.key_handle;
            unsigned char *const iv = run.iv.data();
            const int r = rec.last ? aes_cbc_crypt_finish(k, iv, rec.out, rec.in, len, mode)
                                   : aes_cbc_crypt(k, iv, rec.out, rec.in, len, mode);
            // A result that cannot fit the record's room is as much a failure
            // as -1. The records before it still reach the output.
            if (r < 0 || static_cast<std::size_t>(r) > rec.room) {
                io_batch_done(b, true);
                io_finish();
                fatal("unrecoverable error %d:%d\n", len, r);
            }
            io_record_done(b, static_cast<std::size_t>(r));
            blocks++;
        }
        io_batch_done(b, false);
        // The whole chunks before a failed read still reach the output.
        if (b.status == io_status::read_error) {
            io_finish();
            fatal("morvane: read error %s\n", in_name);
        }
        if (b.input_ended)
            break;
    }
    cipher_wipe(run);

    // The count is reported only once every byte has reached the output,
    // and the output has its name.
    if (io_finish() != io_status::ok || output_close(run.out, true) != 0 ||
        output_commit(run.out) != 0)
        fatal("morvane: write error %s\n", out_name);
    std::fprintf(stderr,
                 encrypt ? "%" PRId64 " blocks encrypted\n" : "%" PRId64 " blocks decrypted\n",
                 blocks);
}

} // namespace

int main(int argc, char *argv[])
{
    run_state run{};
    output_standard(run.out);
    the_run = &run;
    hold_standard_descriptors();
    int encrypt = 1;
    int keylen = 128;
    int key_given = 0;
    int in_stream = STDIN_FILENO;
    const char *out_name = "-";
    // The file the output's name refers to, for the same-file checks.
    struct stat out_st;

    int ch;
    while ((ch = getopt(argc, argv, "dp:k:l:o:")) != -1) {
        switch (ch) {
        case 'd': encrypt = 0; break;
        case 'p':
            key_read_password(run.key, optarg);
            key_given = 1;
            break;
        case 'k': {
            switch (key_read_file(run.key, optarg)) {
            case key_status::ok: break;
            case key_status::open_error: fatal("morvane: key file open error %s\n", optarg);
            case key_status::read_error: fatal("morvane: key file read error %s\n", optarg);
            case key_status::too_many_files: usage();
            }
            key_given = 1;
            break;
        }
        case 'l': keylen = parse_keylen(optarg); break;
        case 'o':
            if (output_open(optarg, out_st, run.out) != 0)
                fatal("morvane: file open error %s\n", optarg);
            // A closed standard descriptor by another name: written in place,
            // it fails as the closed standard output does.
            if (placeholder_reached(optarg, out_st) && placeholder_refuse(run.out.fd, false) != 0)
                fatal("morvane: write error %s\n", optarg);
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
    if (encrypt && key_empty(run.key))
        fatal("morvane: empty key\n");

    // Writing over the input would destroy it before it is read, and over a
    // key file would lose the key the output needs.
    struct stat in_st;
    if (run.out.fd == STDOUT_FILENO && fstat(run.out.fd, &out_st) != 0)
        fatal("morvane: write error %s\n", out_name);
    if (fstat(in_stream, &in_st) != 0)
        fatal("morvane: read error %s\n", in_name);
    // A closed standard descriptor by another name reads as the closed
    // standard input does.
    if (in_stream != STDIN_FILENO && placeholder_reached(in_name, in_st) &&
        placeholder_refuse(in_stream, true) != 0)
        fatal("morvane: read error %s\n", in_name);
    if (same_file(in_st, out_st))
        fatal("morvane: input and output are the same file %s\n", in_name);
    for (const key_file &k : key_files(run.key))
        if (same_file(k.st, out_st))
            fatal("morvane: key file and output are the same file %s\n", k.path);
    for (const key_file &k : key_files(run.key))
        if (same_stream(k.st, in_st))
            fatal("morvane: key file and input are the same file %s\n", k.path);

    cipher_pass(run, encrypt, keylen, in_stream, in_name, out_name);
    return 0;
}
