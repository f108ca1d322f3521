// The output sink: its writes and final close, and replacing the -o file
// with an anonymous file (O_TMPFILE) named only at the end, or a named
// temporary file where that is refused, beside the target.
#include "output.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// How the -o file is written. A regular file, or a name not there yet, gets
// a new file in the same directory, which takes the name only when the run
// has succeeded: anonymous (O_TMPFILE) while it is written, else under a
// temporary name. Anything else is written where it is.
constexpr int how_in_place = 0;
constexpr int how_anonymous = 1;
constexpr int how_named = 2;
int how = how_in_place;
// The new file, kept open here for the link at the end (the writer closes
// its own copy), and the name it is to take, links followed.
int output_fd = -1;
std::array<char, PATH_MAX> output_target;
// The temporary name while one exists; a signal handler removes it.
std::array<char, PATH_MAX> temp_name;
volatile std::sig_atomic_t temp_named;
// The replaced file's mode, given to the new file after its last write: a
// write by anyone without CAP_FSETID clears the set-id bits.
mode_t replaced_mode;
int mode_pending;
constexpr char temp_pattern[] = ".morvane-XXXXXX";
constexpr std::size_t temp_random = 6; // the Xs
constexpr int max_name_attempts = 100;
constexpr int max_link_hops = 40;
constexpr mode_t new_file_mode = 0666;
constexpr mode_t permission_bits = 07777;
constexpr std::array<int, 3> cleanup_signals = {SIGINT, SIGTERM, SIGHUP};
// Room for the list of a file's attribute names and for any one value: the
// kernel's own bound on each (XATTR_LIST_MAX, XATTR_SIZE_MAX).
constexpr std::size_t xattr_room = 65536;
std::array<char, xattr_room> xattr_names;
std::array<char, xattr_room> xattr_value;
constexpr char access_acl[] = "system.posix_acl_access";
constexpr char user_prefix[] = "user.";

// Only async-signal-safe calls: the temporary name goes, then the signal
// ends the process as it would have, so that its status still shows it.
extern "C" void discard_on_signal(int sig)
{
    if (temp_named)
        unlink(temp_name.data());
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void catch_cleanup_signals()
{
    for (const int sig : cleanup_signals) {
        struct sigaction old;
        // A signal the tool was started with ignored stays ignored.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = discard_on_signal;
        sigemptyset(&sa.sa_mask);
        for (const int other : cleanup_signals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

// Blocked while a temporary name comes or goes, so that a handler never sees
// a name that is not, or not yet, the tool's own.
void hold_cleanup_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : cleanup_signals)
        sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

int copy_path(std::span<char> to, const char *a, std::size_t a_len, const char *b)
{
    const std::size_t b_len = std::strlen(b);
    if (a_len + b_len >= to.size())
        return -1;
    std::memcpy(to.data(), a, a_len);
    std::memcpy(to.data() + a_len, b, b_len + 1);
    return 0;
}

// The directory part of a path with its slash, or nothing.
std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// Whether the name lies on procfs, told by the file system of the directory
// that holds it: a statfs of the name itself would follow a link there.
// Where /proc is not mounted it is an ordinary directory, on the same
// device as everything else on /, so its device number tells nothing.
int on_procfs(const char *path)
{
    const std::size_t dir_len = directory_length(path);
    std::array<char, PATH_MAX> dir;
    if (copy_path(dir, path, dir_len, dir_len == 0 ? "." : "") != 0)
        return -1;
    struct statfs fs;
    if (statfs(dir.data(), &fs) != 0)
        return -1;
    return fs.f_type == PROC_SUPER_MAGIC;
}

// The name the output is to take: the path with every symbolic link at its
// end followed, as open follows them, down to a file or to a missing name.
// A link into /proc (/dev/stdout, /dev/fd/N) stands for a descriptor, not
// a name: such an output is written in place.
int find_target(const char *path)
{
    if (copy_path(output_target, path, std::strlen(path), "") != 0)
        return -1;
    std::array<char, PATH_MAX> link;
    for (int hop = 0; hop < max_link_hops; hop++) {
        struct stat st;
        if (lstat(output_target.data(), &st) != 0)
            return errno == ENOENT ? 0 : -1;
        if (on_procfs(output_target.data()) != 0)
            return -1;
        if (!S_ISLNK(st.st_mode))
            return 0;
        const ssize_t n = readlink(output_target.data(), link.data(), link.size() - 1);
        if (n < 0)
            return -1;
        link[static_cast<std::size_t>(n)] = 0;
        const std::size_t dir = link[0] == '/' ? 0 : directory_length(output_target.data());
        std::array<char, PATH_MAX> next;
        if (copy_path(next, output_target.data(), dir, link.data()) != 0)
            return -1;
        output_target = next;
    }
    return -1;
}

// The plain attribute calls rather than libacl and libattr: loading those
// two libraries cost every run, new file or not, more than copying takes.
// The replaced file's access ACL goes over as the kernel stores it, since
// both files lie on one file system. Without one, an ACL the new file took
// from its directory's default ACL goes, so that the mode alone decides, as
// it did for the old file.
int copy_acl(int from, int to)
{
    const ssize_t n = fgetxattr(from, access_acl, xattr_value.data(), xattr_value.size());
    if (n >= 0)
        return fsetxattr(to, access_acl, xattr_value.data(), static_cast<std::size_t>(n), 0);
    if (errno != ENODATA && errno != ENOTSUP)
        return -1;
    return fremovexattr(to, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP ? 0 : -1;
}

// Only the users' own attributes are carried over: security.* and
// trusted.* are the system's, which labels a new file itself, and the ACL
// goes with the permission bits.
int copy_user_attributes(int from, int to)
{
    const ssize_t len = flistxattr(from, xattr_names.data(), xattr_names.size());
    if (len < 0)
        return errno == ENOTSUP ? 0 : -1;
    const char *end = xattr_names.data() + len;
    for (const char *name = xattr_names.data(); name < end; name += std::strlen(name) + 1) {
        if (std::strncmp(name, user_prefix, sizeof user_prefix - 1) != 0)
            continue;
        const ssize_t n = fgetxattr(from, name, xattr_value.data(), xattr_value.size());
        if (n < 0 || fsetxattr(to, name, xattr_value.data(), static_cast<std::size_t>(n), 0) != 0)
            return -1;
    }
    return 0;
}

// A new file under a temporary name beside the target, whose directory
// part is dir_len long. mkostemp gives it no rights for the group or others,
// whatever the directory's default ACL, which suits a file that is to take
// the old one's rights; a new output is opened with O_EXCL on a random name
// instead, so that it gets what open gives 0666 there, as with the shell's >.
int make_named(bool replacing, std::size_t dir_len)
{
    if (copy_path(temp_name, output_target.data(), dir_len, temp_pattern) != 0)
        return -1;
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::span<char> suffix(temp_name.data() + dir_len + sizeof temp_pattern - 1 - temp_random,
                                 temp_random);
    for (int attempt = 0; attempt < max_name_attempts; attempt++) {
        if (!replacing) {
            std::array<unsigned char, temp_random> draw;
            if (getrandom(draw.data(), draw.size(), 0) != static_cast<ssize_t>(draw.size()))
                return -1;
            for (std::size_t i = 0; i < temp_random; i++)
                suffix[i] = letters[draw[i] % (sizeof letters - 1)];
        }
        hold_cleanup_signals(SIG_BLOCK);
        const int fd = replacing ? mkostemp(temp_name.data(), O_CLOEXEC)
                                 : open(temp_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        new_file_mode);
        const int error = errno;
        temp_named = fd >= 0;
        hold_cleanup_signals(SIG_UNBLOCK);
        if (fd >= 0 || replacing || error != EEXIST)
            return fd;
    }
    return -1;
}

// A new file beside the target, made as open makes a new file there, or
// with the replaced file's owner, group, ACL and attributes (its mode comes
// at the commit); -1 when none can be made there. old_fd is the replaced
// file, open for writing.
int make_new_file(const struct stat *old, int old_fd)
{
    const std::size_t dir_len = directory_length(output_target.data());
    std::array<char, PATH_MAX> dir;
    if (copy_path(dir, output_target.data(), dir_len, dir_len == 0 ? "." : "") != 0)
        return -1;
    catch_cleanup_signals();
    // Made 0600 when replacing, so that it never shows more than the old
    // file did before it takes that file's rights.
    const mode_t mode = old != nullptr ? S_IRUSR | S_IWUSR : new_file_mode;
    int fd = open(dir.data(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        // Without /proc the file could never be given a name.
        std::array<char, PATH_MAX> self;
        struct stat st;
        std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd);
        if (lstat(self.data(), &st) == 0) {
            how = how_anonymous;
        } else {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        fd = make_named(old != nullptr, dir_len);
        if (fd < 0)
            return -1;
        how = how_named;
    }
    output_fd = fd;
    if (old != nullptr) {
        // Root gives the file back its owner; anyone else owns the new file
        // and may give it the old group when a member of it. An ACL of the
        // old file comes over at once; without one the file stays 0600 until
        // it takes the old mode.
        struct stat st;
        const uid_t owner = geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1);
        if (fstat(fd, &st) != 0 ||
            ((st.st_uid != old->st_uid || st.st_gid != old->st_gid) &&
             fchown(fd, owner, old->st_gid) != 0) ||
            copy_acl(old_fd, fd) != 0 || copy_user_attributes(old_fd, fd) != 0) {
            output_discard();
            return -1;
        }
        replaced_mode = old->st_mode & permission_bits;
        mode_pending = 1;
    }
    return fd;
}

// The descriptor the sink writes, or -1.
int open_output(const char *path, struct stat &st)
{
    output_discard();
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (fstat(fd, &st) != 0)
            return -1;
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (st.st_uid != geteuid() && geteuid() != 0) ||
            find_target(path) != 0)
            return fd;
        // The file replaced stays open, unwritten, as the input does.
        const int fresh = make_new_file(&st, fd);
        if (fresh < 0)
            return fd;
        fd = fresh;
    } else {
        if (errno != ENOENT)
            return -1;
        if (find_target(path) != 0 || (fd = make_new_file(nullptr, -1)) < 0) {
            fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, new_file_mode);
            if (fd < 0 || fstat(fd, &st) != 0)
                return -1;
            return fd;
        }
        // Its own inode: no input or key file can be it.
        if (fstat(fd, &st) != 0)
            return -1;
    }
    // The writer closes a copy, and its close reports a delayed write error.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return -1;
    return copy;
}

// Waits until a full pipe or socket has room: 0, or -1 when poll fails.
int wait_for_room(int fd)
{
    pollfd p = {fd, POLLOUT, 0};
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

} // namespace

// Whatever a failed run was writing goes: the -o name keeps what it held.
void output_discard()
{
    if (temp_named)
        unlink(temp_name.data());
    temp_named = 0;
    if (output_fd >= 0)
        close(output_fd);
    how = how_in_place;
    output_fd = -1;
    mode_pending = 0;
}

void output_standard(output_sink &sink)
{
    sink = {STDOUT_FILENO, 0, 0};
}

// Checked here, when the option is handled, but written in a new file
// wherever it can be, so that a refused or failed run leaves the name as it
// was. Written in place: what is not a regular file, a file with other hard
// links (replacing it would split them), a file whose owner, group, ACL or
// attributes could not be given to a new file, and a file beside which no
// new file can be made.
int output_open(const char *path, struct stat &st, output_sink &sink)
{
    const int fd = open_output(path, st);
    if (fd < 0)
        return -1;
    // A file written in place is emptied only when its first byte is
    // written, so that a run failing before it (a wrong key, a read error at
    // the start) leaves it as it was. An empty file is left as it is: ext4
    // takes a truncation to nothing for a file being replaced and writes it
    // all back to disk when it is closed, which a new file has no need of.
    sink = {fd, how == how_in_place && S_ISREG(st.st_mode) && st.st_size > 0, 0};
    return 0;
}

// Under O_APPEND every write lands at the end, whatever the offset says.
off_t output_offset(const output_sink &sink)
{
    struct stat st;
    if (fstat(sink.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int fl = fcntl(sink.fd, F_GETFL);
    return fl >= 0 && (fl & O_APPEND) != 0 ? st.st_size : lseek(sink.fd, 0, SEEK_CUR);
}

int output_write(output_sink &sink, std::span<iovec> v)
{
    if (sink.empty_first && !sink.wrote_any && ftruncate(sink.fd, 0) != 0)
        return -1;
    sink.wrote_any = 1;
    std::size_t first = 0;
    while (first < v.size()) {
        const ssize_t w =
            v.size() - first == 1
                ? write(sink.fd, v[first].iov_base, v[first].iov_len)
                : writev(sink.fd, v.data() + first, static_cast<int>(v.size() - first));
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            // A descriptor handed down with O_NONBLOCK refuses a write
            // while its pipe is full: like a blocking one, wait for room.
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room(sink.fd) == 0)
                continue;
            return -1;
        }
        auto left = static_cast<std::size_t>(w);
        for (; first < v.size() && left >= v[first].iov_len; first++)
            left -= v[first].iov_len;
        if (first < v.size()) {
            v[first].iov_base = static_cast<unsigned char *>(v[first].iov_base) + left;
            v[first].iov_len -= left;
        }
    }
    return 0;
}

int output_close(output_sink &sink, int complete)
{
    int failed = complete && sink.empty_first && !sink.wrote_any && ftruncate(sink.fd, 0) != 0;
    if (close(sink.fd) != 0)
        failed = 1;
    sink.fd = -1;
    return failed ? -1 : 0;
}

// The new file takes the old one's mode, set-id bits and all, now that
// nothing more is written to it, and then the name. With O_TMPFILE it gets a
// temporary name first, since a link cannot replace a name that exists.
int output_commit()
{
    if (how == how_in_place)
        return 0;
    if (mode_pending && fchmod(output_fd, replaced_mode) != 0)
        return -1;
    if (how == how_anonymous) {
        std::array<char, PATH_MAX> self;
        std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", output_fd);
        const std::size_t dir_len = directory_length(output_target.data());
        std::array<char, PATH_MAX> base;
        int r = -1;
        for (unsigned attempt = 0; r != 0; attempt++) {
            std::snprintf(base.data(), base.size(), ".morvane-%ld-%u", static_cast<long>(getpid()),
                          attempt);
            if (copy_path(temp_name, output_target.data(), dir_len, base.data()) != 0)
                return -1;
            hold_cleanup_signals(SIG_BLOCK);
            r = linkat(AT_FDCWD, self.data(), AT_FDCWD, temp_name.data(), AT_SYMLINK_FOLLOW);
            temp_named = r == 0;
            hold_cleanup_signals(SIG_UNBLOCK);
            if (r != 0 && errno != EEXIST)
                return -1;
        }
    }
    const int fd = output_fd;
    output_fd = -1;
    if (close(fd) != 0)
        return -1;
    hold_cleanup_signals(SIG_BLOCK);
    const int r = rename(temp_name.data(), output_target.data());
    if (r == 0) {
        temp_named = 0;
        how = how_in_place;
    }
    hold_cleanup_signals(SIG_UNBLOCK);
    return r;
}
