// Replacing the -o file with an anonymous file (O_TMPFILE) named only at the
// end, or a named temporary file where that is refused, beside the target.
#include "replace.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// The target's directory, held from the moment -o is read, links followed.
// Every later step goes through the descriptor, so that a directory renamed
// or swapped for a link during the run changes nothing, as with the shell's
// >. With it, the temporary name while one exists: a signal handler, which
// is handed nothing, removes it, so the three live here rather than in the
// sink.
struct signal_path {
    volatile std::sig_atomic_t dir_fd;
    std::array<char, NAME_MAX + 1> temp_name;
    volatile std::sig_atomic_t temp_named;
};
signal_path held = {-1, {}, 0};
constexpr char temp_prefix[] = ".morvane-";
constexpr std::size_t temp_random = 6;
constexpr std::size_t proc_fd_room = 32; // "/proc/self/fd/" and a number
constexpr int max_name_attempts = 100;
constexpr int max_link_hops = 40;
constexpr mode_t new_file_mode = 0666;
constexpr mode_t permission_bits = 07777;
// The signals that end a run and can be caught: each leaves every file as it
// was, until the new file has its name; from then on they wait for the exit.
// std::to_array rather than a deduced std::array: GCC 12 leaves a deduced
// one writable.
constexpr auto held_signals =
    std::to_array({SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                   SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT});
// Room for the list of a file's attribute names and for any one value: the
// kernel's own bound on each (XATTR_LIST_MAX, XATTR_SIZE_MAX). Too large for
// a stack, and holding nothing secret, it stays for the process.
constexpr std::size_t xattr_room = 65536;
struct attribute_room {
    std::array<char, xattr_room> names;
    std::array<char, xattr_room> value;
};
attribute_room xattr;
constexpr char access_acl[] = "system.posix_acl_access";
constexpr char user_prefix[] = "user.";

// Only async-signal-safe calls: the temporary name goes, then the signal
// ends the process as it would have, so that its status still shows it.
extern "C" void discard_on_signal(int sig)
{
    if (held.temp_named)
        unlinkat(held.dir_fd, held.temp_name.data(), 0);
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
    if (held.dir_fd >= 0)
        close(held.dir_fd);
    held.dir_fd = -1;
}

// Whatever a failed run was writing goes: the -o name keeps what it held.
void discard(output_replacement &r)
{
    sigset_t was;
    hold_signals(SIG_BLOCK, false, &was);
    if (held.temp_named)
        unlinkat(held.dir_fd, held.temp_name.data(), 0);
    held.temp_named = 0;
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if (r.file_fd >= 0)
        close(r.file_fd);
    if (r.path_fd >= 0)
        close(r.path_fd);
    release_directory();
    r = no_replacement;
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
// held as its directory's descriptor and its last name, target_name. A link
// into /proc (/dev/stdout, /dev/fd/N) stands for a descriptor, not a name:
// such an output is written in place. Whether a directory lies on procfs is
// told by its file system: where /proc is not mounted it is an ordinary
// directory, on the same device as everything else on /.
int find_target(const char *path, std::array<char, NAME_MAX + 1> &target_name)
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
            held.dir_fd = dir;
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
    const ssize_t n = fgetxattr(from, access_acl, xattr.value.data(), xattr.value.size());
    if (n >= 0)
        return fsetxattr(to, access_acl, xattr.value.data(), static_cast<std::size_t>(n), 0);
    if (errno != ENODATA && errno != ENOTSUP)
        return -1;
    return fremovexattr(to, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP ? 0 : -1;
}

// Only the users' own attributes are carried over: security.* and
// trusted.* are the system's, which labels a new file itself, and the ACL
// goes with the permission bits.
int copy_user_attributes(int from, int to)
{
    const ssize_t len = flistxattr(from, xattr.names.data(), xattr.names.size());
    if (len < 0)
        return errno == ENOTSUP ? 0 : -1;
    const char *end = xattr.names.data() + len;
    for (const char *name = xattr.names.data(); name < end; name += std::strlen(name) + 1) {
        if (std::strncmp(name, user_prefix, sizeof user_prefix - 1) != 0)
            continue;
        const ssize_t n = fgetxattr(from, name, xattr.value.data(), xattr.value.size());
        if (n < 0 || fsetxattr(to, name, xattr.value.data(), static_cast<std::size_t>(n), 0) != 0)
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
    if (statx(held.dir_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) != 0)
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
    std::memcpy(held.temp_name.data(), temp_prefix, sizeof temp_prefix - 1);
    const std::span<char> suffix(held.temp_name.data() + sizeof temp_prefix - 1, temp_random);
    held.temp_name[sizeof temp_prefix - 1 + temp_random] = 0;
    const mode_t mode = replacing_old ? S_IRUSR | S_IWUSR : new_file_mode;
    for (int attempt = 0; attempt < max_name_attempts; attempt++) {
        std::array<unsigned char, temp_random> draw;
        if (getrandom(draw.data(), draw.size(), 0) != static_cast<ssize_t>(draw.size()))
            return -1;
        for (std::size_t i = 0; i < temp_random; i++)
            suffix[i] = letters[draw[i] % (sizeof letters - 1)];
        hold_signals(SIG_BLOCK);
        const int fd = openat(held.dir_fd, held.temp_name.data(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int error = errno;
        held.temp_named = fd >= 0;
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
int make_new_file(output_replacement &r, const struct stat *old, int old_fd, const place &where)
{
    if (where.mount_point || (old != nullptr && where.append_only))
        return -1;
    catch_held_signals();
    // Made 0600 when replacing, so that it never shows more than the old
    // file did before it takes that file's rights.
    const mode_t mode = old != nullptr ? S_IRUSR | S_IWUSR : new_file_mode;
    int fd = openat(held.dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        // Without /proc the file could never be given a name.
        std::array<char, proc_fd_room> self;
        std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd);
        r.path_fd = open(self.data(), O_PATH | O_CLOEXEC);
        if (r.path_fd >= 0) {
            r.way = output_way::anonymous;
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
        r.way = output_way::named;
    }
    r.file_fd = fd;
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
            discard(r);
            return -1;
        }
        r.replaced_mode = old->st_mode & permission_bits;
        r.mode_pending = true;
        r.replacing = true;
        r.replaced_dev = old->st_dev;
        r.replaced_ino = old->st_ino;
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

// What the target's name holds now, looked up again in the held directory:
// the file it held when -o was read, nothing, or anything else (also when
// the lookup fails). Someone who can write that directory could still
// change the name between this and the rename.
enum class name_state { gone, same, other };

name_state name_now(const output_replacement &r)
{
    if (!r.replacing)
        return name_state::gone;
    struct statx sx;
    if (statx(held.dir_fd, r.target_name.data(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) != 0)
        return errno == ENOENT ? name_state::gone : name_state::other;
    return makedev(sx.stx_dev_major, sx.stx_dev_minor) == r.replaced_dev &&
                   sx.stx_ino == r.replaced_ino
               ? name_state::same
               : name_state::other;
}

// The anonymous file takes the name: a link straight to it where the name
// is free (which fails rather than replaces), else a link to a temporary
// name and the rename over the old file, back to back.
int commit_anonymous(const output_replacement &r, name_state now)
{
    std::array<char, proc_fd_room> self;
    std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", r.path_fd);
    if (now == name_state::gone)
        return linkat(AT_FDCWD, self.data(), held.dir_fd, r.target_name.data(), AT_SYMLINK_FOLLOW);
    for (unsigned attempt = 0;; attempt++) {
        std::snprintf(held.temp_name.data(), held.temp_name.size(), "%s%ld-%u", temp_prefix,
                      static_cast<long>(getpid()), attempt);
        if (linkat(AT_FDCWD, self.data(), held.dir_fd, held.temp_name.data(), AT_SYMLINK_FOLLOW) ==
            0)
            break;
        if (errno != EEXIST)
            return -1;
    }
    held.temp_named = 1;
    return renameat(held.dir_fd, held.temp_name.data(), held.dir_fd, r.target_name.data());
}

// The temporary name becomes the target's: over the old file, or where the
// name is free without replacing whatever came there meanwhile. A file
// system without RENAME_NOREPLACE gets a link, which fails as well, and the
// temporary name goes after it.
int commit_named(const output_replacement &r, name_state now)
{
    const int dir = held.dir_fd;
    const char *temp = held.temp_name.data();
    const char *target = r.target_name.data();
    if (now == name_state::same)
        return renameat(dir, temp, dir, target);
    if (renameat2(dir, temp, dir, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL || linkat(dir, temp, dir, target, 0) != 0)
        return -1;
    unlinkat(dir, temp, 0);
    return 0;
}

} // namespace

// Checked when the option is handled, but written in a new file wherever it
// can be, so that a refused or failed run leaves the name as it was. Written
// in place: what is not a regular file, a file with other hard links
// (replacing it would split them), a file whose owner, group, ACL or
// attributes could not be given to a new file, and a file beside which no
// new file can be made.
int replace_open(const char *path, struct stat &st, output_replacement &r)
{
    // As the shell's > "" fails.
    if (*path == 0) {
        errno = ENOENT;
        return -1;
    }
    if (find_target(path, r.target_name) != 0)
        return open_by_path(path, st);
    // find_target saw no link there: one planted since is refused.
    int fd = openat(held.dir_fd, r.target_name.data(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        if (fstat(fd, &st) != 0)
            return -1;
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (st.st_uid != geteuid() && geteuid() != 0)) {
            release_directory();
            return fd;
        }
        // The file replaced stays open, unwritten, as the input does.
        const int fresh = make_new_file(r, &st, fd, look_at_place(fd));
        if (fresh < 0) {
            discard(r);
            return fd;
        }
        fd = fresh;
    } else {
        if (errno != ENOENT)
            return -1;
        if ((fd = make_new_file(r, nullptr, -1, look_at_place(-1))) < 0) {
            fd = openat(held.dir_fd, r.target_name.data(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, new_file_mode);
            discard(r);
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

void replace_discard(output_replacement &r)
{
    discard(r);
}

// The new file takes the old one's mode, set-id bits and all, now that
// nothing more is written to it, is closed, and then takes the name, with
// the signals held from just before the name is looked up again. From then
// on the run has succeeded: they stay held until the exit, and SIGPIPE with
// them, so that a summary line nobody reads ends nothing.
int replace_commit(output_replacement &r)
{
    if (r.way != output_way::in_place) {
        if (r.mode_pending && fchmod(r.file_fd, r.replaced_mode) != 0)
            return -1;
        const int fd = r.file_fd;
        r.file_fd = -1;
        if (close(fd) != 0)
            return -1;
        hold_signals(SIG_BLOCK);
        const name_state now = name_now(r);
        const int named = now == name_state::other         ? -1
                          : r.way == output_way::anonymous ? commit_anonymous(r, now)
                                                           : commit_named(r, now);
        if (named != 0) {
            // A signal held meanwhile ends the run once nothing is left.
            discard(r);
            hold_signals(SIG_UNBLOCK);
            return -1;
        }
        held.temp_named = 0;
        r.way = output_way::in_place;
    }
    hold_signals(SIG_BLOCK, true);
    return 0;
}
