// The output sink: its writes and final close; the -o file's replacement is
// replace.cpp's.
#include "output.hpp"

#include <cerrno>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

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

void output_discard(output_sink &sink)
{
    replace_discard(sink.replacement);
}

void output_standard(output_sink &sink)
{
    sink = {STDOUT_FILENO, false, false, no_replacement};
}

int output_open(const char *path, struct stat &st, output_sink &sink)
{
    // An earlier -o is given up: the last one counts.
    replace_discard(sink.replacement);
    if (sink.fd >= 0 && sink.fd != STDOUT_FILENO)
        close(sink.fd);
    sink.fd = -1;
    const int fd = replace_open(path, st, sink.replacement);
    if (fd < 0)
        return -1;
    // A file written in place is emptied only when its first byte is
    // written, so that a run failing before it (a wrong key, a read error at
    // the start) leaves it as it was. An empty file is left as it is: ext4
    // takes a truncation to nothing for a file being replaced and writes it
    // all back to disk when it is closed, which a new file has no need of.
    sink.fd = fd;
    sink.empty_first =
        sink.replacement.way == output_way::in_place && S_ISREG(st.st_mode) && st.st_size > 0;
    sink.wrote_any = false;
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
    sink.wrote_any = true;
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

int output_close(output_sink &sink, bool complete)
{
    bool failed = complete && sink.empty_first && !sink.wrote_any && ftruncate(sink.fd, 0) != 0;
    if (close(sink.fd) != 0)
        failed = true;
    sink.fd = -1;
    return failed ? -1 : 0;
}

int output_commit(output_sink &sink)
{
    return replace_commit(sink.replacement);
}
