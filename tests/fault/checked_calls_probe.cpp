// Makes each checked call a fortified build may make in place of a plain one,
// directly, and prints what each returned: under the fault shim, each must be
// counted as its plain call's kind and fail when that kind is failed.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// glibc's checked entry points, which its headers declare only in a
// fortified build.
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dir, const char *path, int flags);
int __openat64_2(int dir, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, std::size_t n, std::size_t buf_size);
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, std::size_t fds_size);
}

namespace
{

constexpr std::size_t probe_read_size = 8;

// "NAME RESULT ERRNO", the errno only for a failed call. A descriptor shows
// as "fd", since the number depends on what the probe inherited.
long report(const char *name, long result, bool descriptor = false)
{
    if (descriptor && result >= 0)
        std::printf("%s fd 0\n", name);
    else
        std::printf("%s %ld %d\n", name, result, result < 0 ? errno : 0);
    return result;
}

} // namespace

// Opens the file named by its argument four ways, reads from the last
// descriptor and polls it.
int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    report("__open_2", __open_2(argv[1], O_RDONLY), true);
    report("__open64_2", __open64_2(argv[1], O_RDONLY), true);
    report("__openat_2", __openat_2(AT_FDCWD, argv[1], O_RDONLY), true);
    const int fd =
        static_cast<int>(report("__openat64_2", __openat64_2(AT_FDCWD, argv[1], O_RDONLY), true));
    std::array<char, probe_read_size> buf{};
    report("__read_chk", __read_chk(fd, buf.data(), buf.size(), buf.size()));
    std::array<pollfd, 1> fds = {{{fd, POLLIN, 0}}};
    report("__poll_chk", __poll_chk(fds.data(), fds.size(), 0, sizeof fds));
    return 0;
}
