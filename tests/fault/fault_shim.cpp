// A test-only LD_PRELOAD library that counts the I/O calls a process makes
// and fails the ones it is told to, so that a test can fail each call in turn.
//
//   MORVANE_FAULT=KIND:K:FAULT   fail the K-th call (from 1) of KIND
//   MORVANE_FAULT=KIND:K+:FAULT  fail the K-th call of KIND and every one after
//   MORVANE_FAULT=SETTING,SETTING  both at once (O_TMPFILE refused for the
//                                whole run and some other call failed, say);
//                                where both fit a call, the first one counts
//   MORVANE_FAULT_LOG=PATH       append one line per call to PATH
//   MORVANE_RANDOM_ZEROS=N       the first N getrandom calls give zero bytes
//
// KIND is a row of call_kinds below ("xattr" is any of fgetxattr, fsetxattr,
// flistxattr and fremovexattr); FAULT is an errno name from fault_names,
// "short" (read or write one byte fewer than asked, taken off the last
// buffer of a writev; a 1-byte request goes through unchanged), or a signal,
// "SIGTERM", "SIGINT", "SIGHUP" or "SIGKILL" (the call is made, then the
// process raises that signal: the moment just after a temporary name comes
// or goes, or the new file takes its name). Calls are
// counted per kind, because the tool reads on one thread and writes on
// another: the order of all calls together varies from run to run, the order
// of each kind's calls does not. The checked forms a fortified build calls
// instead (__open_2, __read_chk, __poll_chk and the like) count as the
// plain calls.
//
// A log line is "KIND SEQ ORDER FD ASKED RESULT ERRNO PATH": SEQ counts the
// calls of that kind, ORDER all calls (meaningful while one thread runs), FD
// is the descriptor an open returned, ASKED the bytes asked for (the flags
// for an open), PATH is "-" except for opens and the calls that make or
// change a name (mkostemp, linkat, rename, unlink) or look one up (statx,
// whose PATH is "-" when it asks about the descriptor itself).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

enum call_kind {
    kind_open,
    kind_read,
    kind_write,
    kind_close,
    kind_fstat,
    kind_ftruncate,
    kind_poll,
    kind_fcntl,
    kind_thread,
    kind_tmpfile,
    kind_mkostemp,
    kind_linkat,
    kind_rename,
    kind_fchmod,
    kind_fchown,
    kind_unlink,
    kind_writev,
    kind_xattr,
    kind_statx,
    kind_eventfd,
    kind_count
};

// A new kind is a name here and in call_kind; a new wrapper of a kind that is
// already here needs neither.
constexpr const char *call_kinds[kind_count] = {
    "open",   "read",   "write",   "close",    "fstat",  "ftruncate", "poll",
    "fcntl",  "thread", "tmpfile", "mkostemp", "linkat", "rename",    "fchmod",
    "fchown", "unlink", "writev",  "xattr",    "statx",  "eventfd"};

constexpr int fault_none = 0;
constexpr int fault_short = -1;
// Raised after the call, each its own value below fault_short.
constexpr int fault_sigterm = -2;
constexpr int fault_sigint = -3;
constexpr int fault_sighup = -4;
constexpr int fault_sigkill = -5;
constexpr int raised_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL};

struct fault_name {
    const char *name;
    int value;
};
constexpr fault_name fault_names[] = {{"EIO", EIO},
                                      {"ENOSPC", ENOSPC},
                                      {"EPIPE", EPIPE},
                                      {"EISDIR", EISDIR},
                                      {"ENOENT", ENOENT},
                                      {"EINTR", EINTR},
                                      {"EOPNOTSUPP", EOPNOTSUPP},
                                      {"EPERM", EPERM},
                                      {"EAGAIN", EAGAIN},
                                      {"EMFILE", EMFILE},
                                      {"short", fault_short},
                                      {"SIGTERM", fault_sigterm},
                                      {"SIGINT", fault_sigint},
                                      {"SIGHUP", fault_sighup},
                                      {"SIGKILL", fault_sigkill}};

// Above the descriptors a test run opens, so that logging leaves the tool's
// own descriptor numbers as they are without it.
constexpr int log_fd_floor = 100;
// A path and the numbers beside it.
constexpr std::size_t log_line_size = PATH_MAX + 256;
constexpr int decimal = 10;
// The most buffers of a readv or writev that a short fault shortens; the
// tool uses up to 256.
constexpr int max_iov = 1024;

std::atomic<unsigned long> counts[kind_count];
std::atomic<unsigned long> order;

struct fault_setting {
    int kind = -1;
    unsigned long call = 0;
    // Every call from `call` on fails, not that one alone.
    bool onwards = false;
    int value = fault_none;
};
constexpr std::size_t max_settings = 2;
std::array<fault_setting, max_settings> settings;
std::size_t setting_count;
int log_fd = -1;

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, std::size_t);
// The checked forms take the size of the caller's buffer or array last.
using open_chk_fn = int (*)(const char *, int);
using openat_chk_fn = int (*)(int, const char *, int);
using read_chk_fn = ssize_t (*)(int, void *, std::size_t, std::size_t);
using poll_chk_fn = int (*)(struct pollfd *, nfds_t, int, std::size_t);
using write_fn = ssize_t (*)(int, const void *, std::size_t);
using writev_fn = ssize_t (*)(int, const struct iovec *, int);
using readv_fn = ssize_t (*)(int, const struct iovec *, int);
using close_fn = int (*)(int);
template <typename Stat> using fstat_fn = int (*)(int, Stat *);
template <typename Off> using ftruncate_fn = int (*)(int, Off);
using poll_fn = int (*)(struct pollfd *, nfds_t, int);
using fcntl_fn = int (*)(int, int, ...);
using thread_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using mkostemp_fn = int (*)(char *, int);
using linkat_fn = int (*)(int, const char *, int, const char *, int);
using rename_fn = int (*)(const char *, const char *);
using renameat_fn = int (*)(int, const char *, int, const char *);
using renameat2_fn = int (*)(int, const char *, int, const char *, unsigned);
using unlinkat_fn = int (*)(int, const char *, int);
using statx_fn = int (*)(int, const char *, int, unsigned, struct statx *);
using fchmod_fn = int (*)(int, mode_t);
using fchown_fn = int (*)(int, uid_t, gid_t);
using unlink_fn = int (*)(const char *);
using fgetxattr_fn = ssize_t (*)(int, const char *, void *, std::size_t);
using fsetxattr_fn = int (*)(int, const char *, const void *, std::size_t, int);
using flistxattr_fn = ssize_t (*)(int, char *, std::size_t);
using fremovexattr_fn = int (*)(int, const char *);
using eventfd_fn = int (*)(unsigned int, int);

std::atomic<open_fn> real_open, real_open64;
std::atomic<openat_fn> real_openat, real_openat64;
std::atomic<open_chk_fn> real_open_2, real_open64_2;
std::atomic<openat_chk_fn> real_openat_2, real_openat64_2;
std::atomic<read_fn> real_read;
std::atomic<read_chk_fn> real_read_chk;
std::atomic<write_fn> real_write;
std::atomic<writev_fn> real_writev;
std::atomic<readv_fn> real_readv;
std::atomic<close_fn> real_close;
std::atomic<fstat_fn<struct stat>> real_fstat;
std::atomic<fstat_fn<struct stat64>> real_fstat64;
// ThreadSanitizer's fstat calls glibc's older entry point, which takes a
// version argument first.
using fxstat_fn = int (*)(int, int, struct stat *);
std::atomic<fxstat_fn> real_fxstat, real_fxstat64;
std::atomic<ftruncate_fn<off_t>> real_ftruncate;
std::atomic<ftruncate_fn<off64_t>> real_ftruncate64;
std::atomic<poll_fn> real_poll;
std::atomic<poll_chk_fn> real_poll_chk;
std::atomic<fcntl_fn> real_fcntl, real_fcntl64;
std::atomic<thread_fn> real_pthread_create;
std::atomic<mkostemp_fn> real_mkostemp, real_mkostemp64;
std::atomic<linkat_fn> real_linkat;
std::atomic<rename_fn> real_rename;
std::atomic<renameat_fn> real_renameat;
std::atomic<renameat2_fn> real_renameat2;
std::atomic<unlinkat_fn> real_unlinkat;
std::atomic<statx_fn> real_statx;
std::atomic<fchmod_fn> real_fchmod;
std::atomic<fchown_fn> real_fchown;
std::atomic<unlink_fn> real_unlink;
std::atomic<fgetxattr_fn> real_fgetxattr;
std::atomic<fsetxattr_fn> real_fsetxattr;
std::atomic<flistxattr_fn> real_flistxattr;
std::atomic<fremovexattr_fn> real_fremovexattr;
std::atomic<eventfd_fn> real_eventfd;

constexpr int state_fresh = 0;
constexpr int state_starting = 1;
constexpr int state_ready = 2;
std::atomic<int> state{state_fresh};

void *next_symbol(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr)
        std::abort();
    return p;
}

// The next definition of a wrapped function, looked up once.
template <typename F> F next(std::atomic<F> &slot, const char *name)
{
    F f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<F>(next_symbol(name));
        slot.store(f, std::memory_order_release);
    }
    return f;
}

// One KIND:K[+]:FAULT setting, ending at `end`.
fault_setting parse_setting(const char *spec, const char *end)
{
    fault_setting f;
    const char *colon = std::find(spec, end, ':');
    if (colon == end)
        std::abort();
    for (int k = 0; k < kind_count; k++)
        if (std::strlen(call_kinds[k]) == static_cast<std::size_t>(colon - spec) &&
            std::strncmp(spec, call_kinds[k], static_cast<std::size_t>(colon - spec)) == 0)
            f.kind = k;
    char *after = nullptr;
    f.call = std::strtoul(colon + 1, &after, decimal);
    if (after != nullptr && after < end && *after == '+') {
        f.onwards = true;
        after++;
    }
    if (after == nullptr || after >= end || *after != ':')
        f.kind = -1;
    else
        for (const auto &n : fault_names)
            if (std::strlen(n.name) == static_cast<std::size_t>(end - after - 1) &&
                std::strncmp(after + 1, n.name, static_cast<std::size_t>(end - after - 1)) == 0)
                f.value = n.value;
    return f;
}

void parse_fault(const char *spec)
{
    // A setting the shim cannot read would make every test pass vacuously.
    for (const char *at = spec;;) {
        const char *end = std::strchr(at, ',');
        if (end == nullptr)
            end = at + std::strlen(at);
        const fault_setting f = parse_setting(at, end);
        if (f.kind < 0 || f.call == 0 || f.value == fault_none || setting_count == max_settings)
            std::abort();
        settings[setting_count++] = f;
        if (*end == 0)
            break;
        at = end + 1;
    }
}

void open_log(const char *path)
{
    constexpr mode_t log_mode = 0644;
    const int fd =
        next(real_open, "open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, log_mode);
    if (fd < 0)
        std::abort();
    log_fd = next(real_fcntl, "fcntl")(fd, F_DUPFD_CLOEXEC, log_fd_floor);
    next(real_close, "close")(fd);
    if (log_fd < 0)
        std::abort();
}

// False while the settings are being read: calls made meanwhile (by dlsym,
// say) are neither counted nor failed.
bool ready()
{
    int s = state.load(std::memory_order_acquire);
    if (s == state_ready)
        return true;
    if (s == state_fresh && state.compare_exchange_strong(s, state_starting)) {
        if (const char *spec = std::getenv("MORVANE_FAULT"); spec != nullptr && *spec != 0)
            parse_fault(spec);
        if (const char *path = std::getenv("MORVANE_FAULT_LOG"); path != nullptr && *path != 0)
            open_log(path);
        state.store(state_ready, std::memory_order_release);
        return true;
    }
    return false;
}

struct call {
    int kind;
    unsigned long seq;   // 0: not counted
    unsigned long order; // among all counted calls
    int fault;
};

call begin(int kind)
{
    if (!ready())
        return {kind, 0, 0, fault_none};
    const unsigned long seq = counts[kind].fetch_add(1) + 1;
    const unsigned long at = order.fetch_add(1) + 1;
    for (std::size_t i = 0; i < setting_count; i++) {
        const fault_setting &f = settings[i];
        if (f.kind == kind && (seq == f.call || (f.onwards && seq > f.call)))
            return {kind, seq, at, f.value};
    }
    return {kind, seq, at, fault_none};
}

// An errno fault to return in place of the call.
bool fails(const call &c)
{
    return c.fault > fault_none;
}

long failed(const call &c)
{
    errno = c.fault;
    return -1;
}

// Logs the call; then raises the signal a signal fault asks for, with the
// call's result and errno as they were.
void finish(const call &c, long fd, unsigned long asked, long result, const char *path = nullptr)
{
    if (c.seq == 0)
        return;
    const int saved = errno;
    if (log_fd >= 0) {
        char line[log_line_size];
        const int n = std::snprintf(line, sizeof line, "%s %lu %lu %ld %lu %ld %d %s\n",
                                    call_kinds[c.kind], c.seq, c.order, fd, asked, result,
                                    result < 0 ? saved : 0, path != nullptr ? path : "-");
        // One write per line: O_APPEND keeps lines from two threads whole.
        if (n > 0)
            next(real_write, "write")(log_fd, line, static_cast<std::size_t>(n));
    }
    if (c.fault <= fault_sigterm && c.fault >= fault_sigkill)
        raise(raised_signals[fault_sigterm - c.fault]);
    errno = saved;
}

// The optional third argument of open and openat.
mode_t open_mode(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// An O_TMPFILE open is a kind of its own, so that the anonymous file can be
// refused without refusing any other open.
int open_kind(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE ? kind_tmpfile : kind_open;
}

// One open of any form, which make() carries out.
template <typename Make> int counted_open(const char *path, int flags, Make make)
{
    const call c = begin(open_kind(flags));
    const int r = fails(c) ? static_cast<int>(failed(c)) : make();
    finish(c, r, static_cast<unsigned long>(flags), r, path);
    return r;
}

// A short transfer moves one byte fewer than asked.
std::size_t transfer_size(const call &c, std::size_t n)
{
    return c.fault == fault_short && n > 1 ? n - 1 : n;
}

// One read of either form, which transfer(bytes) carries out.
template <typename Transfer> ssize_t counted_read(int fd, std::size_t n, Transfer transfer)
{
    const call c = begin(kind_read);
    const ssize_t r = fails(c) ? failed(c) : transfer(transfer_size(c, n));
    finish(c, fd, n, r);
    return r;
}

template <typename Wait> int counted_poll(nfds_t n, Wait wait)
{
    const call c = begin(kind_poll);
    const int r = fails(c) ? static_cast<int>(failed(c)) : wait();
    finish(c, -1, n, r);
    return r;
}

template <typename Stat>
int wrap_fstat(std::atomic<fstat_fn<Stat>> &real, const char *name, int fd, Stat *st)
{
    const call c = begin(kind_fstat);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real, name)(fd, st);
    finish(c, fd, 0, r);
    return r;
}

template <typename Off>
int wrap_ftruncate(std::atomic<ftruncate_fn<Off>> &real, const char *name, int fd, Off len)
{
    const call c = begin(kind_ftruncate);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real, name)(fd, len);
    finish(c, fd, static_cast<unsigned long>(len), r);
    return r;
}

// fcntl's argument is an int or a pointer; both pass as one word.
int wrap_fcntl(std::atomic<fcntl_fn> &real, const char *name, int fd, int cmd, void *arg)
{
    const call c = begin(kind_fcntl);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real, name)(fd, cmd, arg);
    finish(c, fd, static_cast<unsigned long>(cmd), r);
    return r;
}

int wrap_mkostemp(std::atomic<mkostemp_fn> &real, const char *name, char *tmpl, int flags)
{
    const call c = begin(kind_mkostemp);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real, name)(tmpl, flags);
    finish(c, r, static_cast<unsigned long>(flags), r, tmpl);
    return r;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return counted_open(path, flags, [&] { return next(real_open, "open")(path, flags, mode); });
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return counted_open(path, flags,
                        [&] { return next(real_open64, "open64")(path, flags, mode); });
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return counted_open(path, flags,
                        [&] { return next(real_openat, "openat")(dir, path, flags, mode); });
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return counted_open(path, flags,
                        [&] { return next(real_openat64, "openat64")(dir, path, flags, mode); });
}

// Without a mode: a fortified build calls these when the flags are not
// known at compile time.
int __open_2(const char *path, int flags)
{
    return counted_open(path, flags, [&] { return next(real_open_2, "__open_2")(path, flags); });
}

int __open64_2(const char *path, int flags)
{
    return counted_open(path, flags,
                        [&] { return next(real_open64_2, "__open64_2")(path, flags); });
}

int __openat_2(int dir, const char *path, int flags)
{
    return counted_open(path, flags,
                        [&] { return next(real_openat_2, "__openat_2")(dir, path, flags); });
}

int __openat64_2(int dir, const char *path, int flags)
{
    return counted_open(path, flags,
                        [&] { return next(real_openat64_2, "__openat64_2")(dir, path, flags); });
}

ssize_t read(int fd, void *buf, std::size_t n)
{
    return counted_read(fd, n, [&](std::size_t m) { return next(real_read, "read")(fd, buf, m); });
}

// The buffer's size goes on unchanged, so the check still guards it.
ssize_t __read_chk(int fd, void *buf, std::size_t n, std::size_t buf_size)
{
    return counted_read(fd, n, [&](std::size_t m) {
        return next(real_read_chk, "__read_chk")(fd, buf, m, buf_size);
    });
}

ssize_t write(int fd, const void *buf, std::size_t n)
{
    const call c = begin(kind_write);
    const ssize_t r =
        fails(c) ? failed(c) : next(real_write, "write")(fd, buf, transfer_size(c, n));
    finish(c, fd, n, r);
    return r;
}

// A readv is a read and a writev a kind of its own; a short one gives up
// the byte from its last nonempty buffer.
static ssize_t wrap_vector(int kind, std::atomic<writev_fn> &real, const char *name, int fd,
                           const struct iovec *v, int count)
{
    const call c = begin(kind);
    std::size_t asked = 0;
    for (int i = 0; i < count; i++)
        asked += v[i].iov_len;
    ssize_t r;
    if (fails(c)) {
        r = failed(c);
    } else if (c.fault == fault_short && asked > 1 && count > 0 && count <= max_iov) {
        std::array<iovec, max_iov> copy{};
        std::copy(v, v + count, copy.begin());
        int last = count - 1;
        while (copy[static_cast<std::size_t>(last)].iov_len == 0)
            last--;
        copy[static_cast<std::size_t>(last)].iov_len--;
        r = next(real, name)(fd, copy.data(), count);
    } else {
        r = next(real, name)(fd, v, count);
    }
    finish(c, fd, asked, r);
    return r;
}

ssize_t writev(int fd, const struct iovec *v, int count)
{
    return wrap_vector(kind_writev, real_writev, "writev", fd, v, count);
}

ssize_t readv(int fd, const struct iovec *v, int count)
{
    return wrap_vector(kind_read, real_readv, "readv", fd, v, count);
}

// Linux releases the descriptor even when close reports an error, so a
// failed close still closes.
int close(int fd)
{
    const call c = begin(kind_close);
    int r = next(real_close, "close")(fd);
    if (fails(c))
        r = static_cast<int>(failed(c));
    finish(c, fd, 0, r);
    return r;
}

int fstat(int fd, struct stat *st)
{
    return wrap_fstat(real_fstat, "fstat", fd, st);
}

int fstat64(int fd, struct stat64 *st)
{
    return wrap_fstat(real_fstat64, "fstat64", fd, st);
}

int __fxstat(int ver, int fd, struct stat *st)
{
    const call c = begin(kind_fstat);
    const int r =
        fails(c) ? static_cast<int>(failed(c)) : next(real_fxstat, "__fxstat")(ver, fd, st);
    finish(c, fd, 0, r);
    return r;
}

int __fxstat64(int ver, int fd, struct stat *st)
{
    const call c = begin(kind_fstat);
    const int r =
        fails(c) ? static_cast<int>(failed(c)) : next(real_fxstat64, "__fxstat64")(ver, fd, st);
    finish(c, fd, 0, r);
    return r;
}

int ftruncate(int fd, off_t len)
{
    return wrap_ftruncate(real_ftruncate, "ftruncate", fd, len);
}

int ftruncate64(int fd, off64_t len)
{
    return wrap_ftruncate(real_ftruncate64, "ftruncate64", fd, len);
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    return counted_poll(n, [&] { return next(real_poll, "poll")(fds, n, timeout); });
}

int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, std::size_t fds_size)
{
    return counted_poll(
        n, [&] { return next(real_poll_chk, "__poll_chk")(fds, n, timeout, fds_size); });
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return wrap_fcntl(real_fcntl, "fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return wrap_fcntl(real_fcntl64, "fcntl64", fd, cmd, arg);
}

// Fails as a system at its thread limit does: the error is the result, and
// errno is left alone.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    const call c = begin(kind_thread);
    const int r =
        fails(c) ? c.fault : next(real_pthread_create, "pthread_create")(thread, attr, start, arg);
    finish(c, -1, 0, r);
    return r;
}

int mkostemp(char *tmpl, int flags)
{
    return wrap_mkostemp(real_mkostemp, "mkostemp", tmpl, flags);
}

int mkostemp64(char *tmpl, int flags)
{
    return wrap_mkostemp(real_mkostemp64, "mkostemp64", tmpl, flags);
}

// The path logged is the new name.
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    const call c = begin(kind_linkat);
    const int r = fails(c) ? static_cast<int>(failed(c))
                           : next(real_linkat, "linkat")(from_dir, from, to_dir, to, flags);
    finish(c, to_dir, static_cast<unsigned long>(flags), r, to);
    return r;
}

int rename(const char *from, const char *to)
{
    const call c = begin(kind_rename);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real_rename, "rename")(from, to);
    finish(c, -1, 0, r, to);
    return r;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    const call c = begin(kind_rename);
    const int r = fails(c) ? static_cast<int>(failed(c))
                           : next(real_renameat, "renameat")(from_dir, from, to_dir, to);
    finish(c, to_dir, 0, r, to);
    return r;
}

// ASKED is the flags (RENAME_NOREPLACE).
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    const call c = begin(kind_rename);
    const int r = fails(c) ? static_cast<int>(failed(c))
                           : next(real_renameat2, "renameat2")(from_dir, from, to_dir, to, flags);
    finish(c, to_dir, flags, r, to);
    return r;
}

int fchmod(int fd, mode_t mode)
{
    const call c = begin(kind_fchmod);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real_fchmod, "fchmod")(fd, mode);
    finish(c, fd, mode, r);
    return r;
}

int fchown(int fd, uid_t owner, gid_t group)
{
    const call c = begin(kind_fchown);
    const int r =
        fails(c) ? static_cast<int>(failed(c)) : next(real_fchown, "fchown")(fd, owner, group);
    finish(c, fd, group, r);
    return r;
}

int unlink(const char *path)
{
    const call c = begin(kind_unlink);
    const int r = fails(c) ? static_cast<int>(failed(c)) : next(real_unlink, "unlink")(path);
    finish(c, -1, 0, r, path);
    return r;
}

int unlinkat(int dir, const char *path, int flags)
{
    const call c = begin(kind_unlink);
    const int r =
        fails(c) ? static_cast<int>(failed(c)) : next(real_unlinkat, "unlinkat")(dir, path, flags);
    finish(c, dir, static_cast<unsigned long>(flags), r, path);
    return r;
}

int statx(int dir, const char *path, int flags, unsigned mask, struct statx *buf)
{
    const call c = begin(kind_statx);
    const int r = fails(c) ? static_cast<int>(failed(c))
                           : next(real_statx, "statx")(dir, path, flags, mask, buf);
    finish(c, dir, mask, r, *path != 0 ? path : nullptr);
    return r;
}

// The calls through which the ACL and the extended attributes of a replaced
// file are read and given to the new one; the path logged is the name.
ssize_t fgetxattr(int fd, const char *name, void *value, std::size_t size)
{
    const call c = begin(kind_xattr);
    const ssize_t r =
        fails(c) ? failed(c) : next(real_fgetxattr, "fgetxattr")(fd, name, value, size);
    finish(c, fd, size, r, name);
    return r;
}

int fsetxattr(int fd, const char *name, const void *value, std::size_t size, int flags)
{
    const call c = begin(kind_xattr);
    const int r = fails(c) ? static_cast<int>(failed(c))
                           : next(real_fsetxattr, "fsetxattr")(fd, name, value, size, flags);
    finish(c, fd, size, r, name);
    return r;
}

ssize_t flistxattr(int fd, char *list, std::size_t size)
{
    const call c = begin(kind_xattr);
    const ssize_t r = fails(c) ? failed(c) : next(real_flistxattr, "flistxattr")(fd, list, size);
    finish(c, fd, size, r);
    return r;
}

int fremovexattr(int fd, const char *name)
{
    const call c = begin(kind_xattr);
    const int r =
        fails(c) ? static_cast<int>(failed(c)) : next(real_fremovexattr, "fremovexattr")(fd, name);
    finish(c, fd, 0, r, name);
    return r;
}

// The descriptor that stops whoever waits on an input that can block.
int eventfd(unsigned int initial, int flags)
{
    const call c = begin(kind_eventfd);
    const int r =
        fails(c) ? static_cast<int>(failed(c)) : next(real_eventfd, "eventfd")(initial, flags);
    finish(c, r, static_cast<unsigned long>(flags), r);
    return r;
}

} // extern "C"

// getrandom steered: the random name the tool draws for a new file can be
// known, and taken, before the run, as a name that collides would be. Not a
// call kind: the steer holds beside any fault, and logs nothing.
namespace
{

using getrandom_fn = ssize_t (*)(void *, std::size_t, unsigned);
std::atomic<getrandom_fn> real_getrandom;
std::atomic<unsigned long> getrandom_calls;

} // namespace

extern "C" ssize_t getrandom(void *buf, std::size_t n, unsigned flags)
{
    const char *zeros = std::getenv("MORVANE_RANDOM_ZEROS");
    if (zeros != nullptr && getrandom_calls.fetch_add(1) < std::strtoul(zeros, nullptr, decimal)) {
        std::memset(buf, 0, n);
        return static_cast<ssize_t>(n);
    }
    return next(real_getrandom, "getrandom")(buf, n, flags);
}
