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
#include <sys/sysmacros.h>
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
// The target's directory, held from the moment -o is read, links followed,
// and the target's last name in it. Every later step goes through the
// descriptor, so that a directory renamed or swapped for a link during the
// run changes nothing, as with the shell's >.
volatile std::sig_atomic_t dir_fd = -1;
std::array<char, NAME_MAX + 1> target_name;
// The new file, kept open here (the writer closes its own copy); an
// anonymous one also through an O_PATH descriptor, for its link at the end
// once the file is closed.
int output_fd = -1;
int path_fd = -1;
// The file the name held when -o was read: only that file is replaced.
int replacing;
dev_t replaced_dev;
ino_t replaced_ino;
// The temporary name while one exists; a signal handler removes it.
std::array<char, NAME_MAX + 1> temp_name;
volatile std::sig_atomic_t temp_named;
// The replaced file's mode, given to the new file after its last write: a
// write by anyone without CAP_FSETID clears the set-id bits.
mode_t replaced_mode;
int mode_pending;
constexpr char temp_prefix[] = ".morvane-";
constexpr std::size_t temp_random = 6;
constexpr std::size_t proc_fd_room = 32; // "/proc/self/fd/" and a number
constexpr int max_name_attempts = 100;
constexpr int max_link_hops = 40;
constexpr mode_t new_file_mode = 0666;
constexpr mode_t permission_bits = 07777;
// The signals that end a run and can be caught: each leaves every file as it
// was, until the new file has its name; from then on they wait for the exit.
constexpr std::array held_signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGUSR1,
                                     SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,  SIGXCPU,
                                     SIGXFSZ, SIGIO,   SIGPWR,    SIGSTKFLT};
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
        unlinkat(dir_fd, temp_name.data(), 0);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void catch_held_signals()
{
    for (const int sig : held_signals) {
        struct sigaction old;
        // A signal the tool was started with ignored stays ignored.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = discard_on_signal;
        sigemptyset(&sa.sa_mask);
        for (const int other : held_signals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

// Blocked while a temporary name comes or goes, so that a handler never sees
// a name that is not, or not yet, the tool's own, and from the commit on.
void hold_signals(int how, bool with_sigpipe = false, sigset_t *was = nullptr)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : held_signals)
        sigaddset(&set, sig);
    if (with_sigpipe)
        sigaddset(&set, SIGPIPE);
    sigprocmask(how, &set, was);
}

// The directory part of a path with its slash, or nothing.
std::size_t directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

void release_directory()
{
    if (dir_fd >= 0)
        close(dir_fd);
    dir_fd = -1;
}

// The directory part of path opened relative to at (an absolute one
// wherever at is), for *at calls alone: O_PATH needs no read right, so a
// directory of mode 0333 still takes a new file.
int open_directory(int at, const char *path, std::size_t dir_len)
{
    std::array<char, PATH_MAX> dir;
    if (dir_len >= dir.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(dir.data(), path, dir_len);
    dir[dir_len] = 0;
    return openat(at, dir_len == 0 ? "." : dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The name the output is to take: the path with every symbolic link at its
// end followed, as open follows them, down to a file or to a missing name,
// held as its directory's descriptor and its last name. A link into /proc
// (/dev/stdout, /dev/fd/N) stands for a descriptor, not a name: such an
// output is written in place. Whether a directory lies on procfs is told by
// its file system: where /proc is not mounted it is an ordinary directory,
// on the same device as everything else on /.
int find_target(const char *path)
{
    std::array<char, PATH_MAX> link;
    const char *next = path;
    int at = AT_FDCWD;
    for (int hop = 0; hop < max_link_hops; hop++) {
        const std::size_t dir_len = directory_length(next);
        const int dir = open_directory(at, next, dir_len);
        if (at != AT_FDCWD)
            close(at);
        if (dir < 0)
            return -1;
        at = dir;
        const std::size_t name_len = std::strlen(next + dir_len);
        struct statfs fs;
        if (name_len == 0 || name_len >= target_name.size() || fstatfs(dir, &fs) != 0 ||
            fs.f_type == PROC_SUPER_MAGIC)
            break;
        std::memcpy(target_name.data(), next + dir_len, name_len + 1);
        const ssize_t n = readlinkat(dir, target_name.data(), link.data(), link.size() - 1);
        if (n < 0) {
            // Not a link, or not there yet.
            if (errno != EINVAL && errno != ENOENT)
                break;
            dir_fd = dir;
            return 0;
        }
        link[static_cast<std::size_t>(n)] = 0;
        next = link.data();
    }
    close(at);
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

// What the end would refuse, asked of the held directory and the file the
// name holds (old_fd, or -1 for a new name) before any input is read: a
// directory that is append-only keeps every name it gets, so no temporary
// name could leave it, and a mount point cannot be renamed over. An answer
// the kernel cannot give counts as neither: the end then fails cleanly.
struct place {
    bool append_only;
    bool mount_point;
};

place look_at_place(int old_fd)
{
    place p = {false, false};
    struct statx dir;
    if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) != 0)
        return p;
    p.append_only = (dir.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
                    (dir.stx_attributes & STATX_ATTR_APPEND) != 0;
    struct statx file;
    p.mount_point = old_fd >= 0 && statx(old_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0 &&
                    (dir.stx_mask & file.stx_mask & STATX_MNT_ID) != 0 &&
                    dir.stx_mnt_id != file.stx_mnt_id;
    return p;
}

// A new file under a temporary name beside the target. Made 0600 when it is
// to take the old file's rights, whatever the directory's default ACL; a new
// output gets what open gives 0666 there, as with the shell's >. The random
// part is drawn here and the name made with O_EXCL, so that nothing planted
// at it is ever opened.
int make_named(bool replacing_old)
{
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(temp_name.data(), temp_prefix, sizeof temp_prefix - 1);
    const std::span<char> suffix(temp_name.data() + sizeof temp_prefix - 1, temp_random);
    temp_name[sizeof temp_prefix - 1 + temp_random] = 0;
    const mode_t mode = replacing_old ? S_IRUSR | S_IWUSR : new_file_mode;
    for (int attempt = 0; attempt < max_name_attempts; attempt++) {
        std::array<unsigned char, temp_random> draw;
        if (getrandom(draw.data(), draw.size(), 0) != static_cast<ssize_t>(draw.size()))
            return -1;
        for (std::size_t i = 0; i < temp_random; i++)
            suffix[i] = letters[draw[i] % (sizeof letters - 1)];
        hold_signals(SIG_BLOCK);
        const int fd =
            openat(dir_fd, temp_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int error = errno;
        temp_named = fd >= 0;
        hold_signals(SIG_UNBLOCK);
        if (fd >= 0 || error != EEXIST)
            return fd;
    }
    return -1;
}

// A new file in the held directory, made as open makes a new file there, or
// with the replaced file's owner, group, ACL and attributes (its mode comes
// at the commit); -1 when none can be made there, or none that could take
// the name at the end. old_fd is the replaced file, open for writing.
int make_new_file(const struct stat *old, int old_fd, const place &where)
{
    if (where.mount_point || (old != nullptr && where.append_only))
        return -1;
    catch_held_signals();
    // Made 0600 when replacing, so that it never shows more than the old
    // file did before it takes that file's rights.
    const mode_t mode = old != nullptr ? S_IRUSR | S_IWUSR : new_file_mode;
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        // Without /proc the file could never be given a name.
        std::array<char, proc_fd_room> self;
        std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd);
        path_fd = open(self.data(), O_PATH | O_CLOEXEC);
        if (path_fd >= 0) {
            how = how_anonymous;
        } else {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // A new output in an append-only directory could be linked, but its
        // temporary name never removed.
        if (where.append_only)
            return -1;
        fd = make_named(old != nullptr);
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
        replacing = 1;
        replaced_dev = old->st_dev;
        replaced_ino = old->st_ino;
    }
    return fd;
}

// The output written where it is, reached by its name as given: what
// find_target could not follow.
int open_by_path(const char *path, struct stat &st)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, new_file_mode);
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return fd;
}

// The descriptor the sink writes, or -1.
int open_output(const char *path, struct stat &st)
{
    output_discard();
    // As the shell's > "" fails.
    if (*path == 0) {
        errno = ENOENT;
        return -1;
    }
    if (find_target(path) != 0)
        return open_by_path(path, st);
    // find_target saw no link there: one planted since is refused.
    int fd = openat(dir_fd, target_name.data(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        if (fstat(fd, &st) != 0)
            return -1;
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (st.st_uid != geteuid() && geteuid() != 0)) {
            release_directory();
            return fd;
        }
        // The file replaced stays open, unwritten, as the input does.
        const int fresh = make_new_file(&st, fd, look_at_place(fd));
        if (fresh < 0) {
            output_discard();
            return fd;
        }
        fd = fresh;
    } else {
        if (errno != ENOENT)
            return -1;
        if ((fd = make_new_file(nullptr, -1, look_at_place(-1))) < 0) {
            fd = openat(dir_fd, target_name.data(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        new_file_mode);
            output_discard();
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
    sigset_t was;
    hold_signals(SIG_BLOCK, false, &was);
    if (temp_named)
        unlinkat(dir_fd, temp_name.data(), 0);
    temp_named = 0;
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if (output_fd >= 0)
        close(output_fd);
    if (path_fd >= 0)
        close(path_fd);
    release_directory();
    how = how_in_place;
    output_fd = path_fd = -1;
    mode_pending = replacing = 0;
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

namespace
{

constexpr int name_gone = 0;
constexpr int name_same = 1;
constexpr int name_other = 2;

// What the target's name holds now, looked up again in the held directory:
// the file it held when -o was read, nothing, or anything else (also when
// the lookup fails). Someone who can write that directory could still
// change the name between this and the rename.
int name_now()
{
    if (!replacing)
        return name_gone;
    struct statx sx;
    if (statx(dir_fd, target_name.data(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) != 0)
        return errno == ENOENT ? name_gone : name_other;
    return makedev(sx.stx_dev_major, sx.stx_dev_minor) == replaced_dev && sx.stx_ino == replaced_ino
               ? name_same
               : name_other;
}

// The anonymous file takes the name: a link straight to it where the name
// is free (which fails rather than replaces), else a link to a temporary
// name and the rename over the old file, back to back.
int commit_anonymous(int now)
{
    std::array<char, proc_fd_room> self;
    std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", path_fd);
    if (now == name_gone)
        return linkat(AT_FDCWD, self.data(), dir_fd, target_name.data(), AT_SYMLINK_FOLLOW);
    for (unsigned attempt = 0;; attempt++) {
        std::snprintf(temp_name.data(), temp_name.size(), "%s%ld-%u", temp_prefix,
                      static_cast<long>(getpid()), attempt);
        if (linkat(AT_FDCWD, self.data(), dir_fd, temp_name.data(), AT_SYMLINK_FOLLOW) == 0)
            break;
        if (errno != EEXIST)
            return -1;
    }
    temp_named = 1;
    return renameat(dir_fd, temp_name.data(), dir_fd, target_name.data());
}

// The temporary name becomes the target's: over the old file, or where the
// name is free without replacing whatever came there meanwhile. A file
// system without RENAME_NOREPLACE gets a link, which fails as well, and the
// temporary name goes after it.
int commit_named(int now)
{
    if (now == name_same)
        return renameat(dir_fd, temp_name.data(), dir_fd, target_name.data());
    if (renameat2(dir_fd, temp_name.data(), dir_fd, target_name.data(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL || linkat(dir_fd, temp_name.data(), dir_fd, target_name.data(), 0) != 0)
        return -1;
    unlinkat(dir_fd, temp_name.data(), 0);
    return 0;
}

} // namespace

// The new file takes the old one's mode, set-id bits and all, now that
// nothing more is written to it, is closed, and then takes the name, with
// the signals held from just before the name is looked up again. From then
// on the run has succeeded: they stay held until the exit, and SIGPIPE with
// them, so that a summary line nobody reads ends nothing.
int output_commit()
{
    if (how != how_in_place) {
        if (mode_pending && fchmod(output_fd, replaced_mode) != 0)
            return -1;
        const int fd = output_fd;
        output_fd = -1;
        if (close(fd) != 0)
            return -1;
        hold_signals(SIG_BLOCK);
        const int now = name_now();
        const int r = now == name_other      ? -1
                      : how == how_anonymous ? commit_anonymous(now)
                                             : commit_named(now);
        if (r != 0) {
            // A signal held meanwhile ends the run once nothing is left.
            output_discard();
            hold_signals(SIG_UNBLOCK);
            return -1;
        }
        temp_named = 0;
        how = how_in_place;
    }
    hold_signals(SIG_BLOCK, true);
    return 0;
}
