// A stand-in for the cipher library that records every call the program makes
// and answers as the test tells it to, so that the test can see the exact call
// pattern and steer the program into each of its paths.
//
// QUENREL_LOG names the file that receives one line per call:
//   init <keylen> key=<32 key bytes in hex>
//   crypt|finish <len> <mode> iv=<16 iv bytes in hex, as found on entry>
//   delete
//   violation <what>   after a call that broke the contract
// QUENREL_RESULTS lists "k:r" pairs separated by commas: the k-th transforming
// call (counting from 1) returns r. A result in 0..1024 writes r bytes: the
// input unchanged, cut short when r is below the length, or followed by
// filler bytes when r is above it. Any other result writes nothing. A call not
// listed copies its input unchanged and returns its length.
// QUENREL_INIT_FAILS set to anything: aes_init_key logs its call and returns
// null, as a library that cannot set the key up does.
#include <quenrel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct aes_key {
    int live;
};

namespace
{

constexpr int key_bytes = 32;
constexpr int iv_bytes = 16;
constexpr int max_output = 1024;
constexpr unsigned char filler = 0xEE;
// Per-call marker left in iv: what the program must hand back next time.
constexpr unsigned char marker_seed = 0xA5;
constexpr int marker_stride = 16;
constexpr int decimal = 10;
constexpr int line_size = 64;

aes_key the_key;
unsigned char *expected_iv_ptr;
unsigned char marker[iv_bytes];
int calls;

// Appends one line: the text, then the bytes in hex when there are any.
void log_line(const char *text, const unsigned char *bytes, int nbytes)
{
    const char *path = std::getenv("QUENREL_LOG");
    if (path == nullptr)
        return;
    // Opened for each line, so every record is on disk even when the program
    // ends by a path that skips the normal shutdown.
    std::FILE *f = std::fopen(path, "a");
    if (f == nullptr)
        return;
    std::fputs(text, f);
    for (int i = 0; bytes != nullptr && i < nbytes; i++)
        std::fprintf(f, "%02x", bytes[i]);
    std::fputc('\n', f);
    std::fclose(f);
}

void violation(const char *what)
{
    char text[line_size];
    std::snprintf(text, sizeof text, "violation %s", what);
    log_line(text, nullptr, 0);
}

// The result steered for transforming call k, or len when none is.
long steered_result(int k, int len)
{
    const char *p = std::getenv("QUENREL_RESULTS");
    while (p != nullptr && *p != 0) {
        char *end;
        const long which = std::strtol(p, &end, decimal);
        if (end == p || *end != ':')
            break;
        p = end + 1;
        const long r = std::strtol(p, &end, decimal);
        if (end == p)
            break;
        if (which == k)
            return r;
        p = *end == ',' ? end + 1 : end;
    }
    return len;
}

int transform(const char *name, aes_key *key, unsigned char *iv, unsigned char *dst,
              const unsigned char *src, int len, int mode)
{
    calls++;
    char text[line_size];
    std::snprintf(text, sizeof text, "%s %d %d iv=", name, len, mode);
    log_line(text, iv, iv_bytes);

    if (key != &the_key || !the_key.live)
        violation("key");
    if (iv == nullptr || dst == nullptr || src == nullptr || len < 0) {
        violation("arguments");
        return -1;
    }
    if (calls > 1 && iv != expected_iv_ptr)
        violation("iv-moved");
    else if (calls > 1 && std::memcmp(iv, marker, iv_bytes) != 0)
        violation("iv-changed");

    expected_iv_ptr = iv;
    for (int i = 0; i < iv_bytes; i++)
        marker[i] = static_cast<unsigned char>(marker_seed ^ (calls * marker_stride + i));
    std::memcpy(iv, marker, iv_bytes);

    const long r = steered_result(calls, len);
    if (r >= 0 && r <= max_output) {
        const int kept = r < len ? static_cast<int>(r) : len;
        std::memmove(dst, src, static_cast<std::size_t>(kept));
        std::memset(dst + kept, filler, static_cast<std::size_t>(r - kept));
    }
    return static_cast<int>(r);
}

} // namespace

aes_key *aes_init_key(const unsigned char *key, int keylen)
{
    char text[line_size];
    std::snprintf(text, sizeof text, "init %d key=", keylen);
    log_line(text, key, key_bytes);
    if (std::getenv("QUENREL_INIT_FAILS") != nullptr)
        return nullptr;
    the_key.live = 1;
    return &the_key;
}

int aes_cbc_crypt(aes_key *key, unsigned char *iv, unsigned char *dst, const unsigned char *src,
                  int len, int mode)
{
    return transform("crypt", key, iv, dst, src, len, mode);
}

int aes_cbc_crypt_finish(aes_key *key, unsigned char *iv, unsigned char *dst,
                         const unsigned char *src, int len, int mode)
{
    return transform("finish", key, iv, dst, src, len, mode);
}

void aes_delete_key(aes_key *key)
{
    log_line("delete", nullptr, 0);
    if (key != &the_key || !the_key.live)
        violation("key");
    the_key.live = 0;
}
