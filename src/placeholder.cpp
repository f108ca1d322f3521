// The placeholders of closed standard descriptors, and the check of every
// file opened by name against them.
#include "placeholder.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

constexpr int standard_descriptors = 3;

struct identity {
    bool held;
    dev_t dev;
    ino_t ino;
};

// The placeholders' files, by descriptor number.
std::array<identity, standard_descriptors> placeholders;

bool is_placeholder(const struct stat &st)
{
    for (const identity &p : placeholders)
        if (p.held && S_ISCHR(st.st_mode) && p.dev == st.st_dev && p.ino == st.st_ino)
            return true;
    return false;
}

} // namespace

int placeholders_hold()
{
    for (int fd = STDIN_FILENO; fd < standard_descriptors; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        struct stat st;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd ||
            fstat(fd, &st) != 0)
            return -1;
        placeholders[static_cast<unsigned>(fd)] = {true, st.st_dev, st.st_ino};
    }
    return 0;
}

// Every placeholder is /dev/null, and so is /dev/null itself: only the way
// the name went tells them apart. A descriptor's name ends in one of the
// kernel's magic links (/proc/PID/fd/N), which RESOLVE_NO_MAGICLINKS refuses.
// Without openat2 (Linux before 5.6, or a seccomp filter that refuses it)
// only the name /dev/null itself is taken for /dev/null: any other name that
// opened it could have been a descriptor's.
bool placeholder_reached(const char *path, const struct stat &st)
{
    if (!is_placeholder(st))
        return false;
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOSYS || errno == EPERM)
            return std::strcmp(path, "/dev/null") != 0;
        // ELOOP: through a magic link. Anything else: the name leads
        // elsewhere now, and what it opened was a placeholder.
        return true;
    }
    struct stat again;
    const bool reached = fstat(static_cast<int>(fd), &again) != 0 || again.st_dev != st.st_dev ||
                         again.st_ino != st.st_ino;
    close(static_cast<int>(fd));
    return reached;
}

int placeholder_refuse(int fd, bool reading)
{
    const int wrong = open("/dev/null", (reading ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (wrong < 0)
        return -1;
    const int r = dup3(wrong, fd, O_CLOEXEC);
    close(wrong);
    return r < 0 ? -1 : 0;
}
