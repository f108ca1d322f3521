// The reader and writer threads and the two rings that join them to the pass.
#include "pipeline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// 128 records a batch and 8 batches a ring, chosen by measuring: smaller
// batches cost more in hand-overs between threads than they save, larger
// ones no longer stay in the processors' caches.
constexpr std::size_t batch_records = 128;
constexpr std::size_t batch_size = batch_records * io_record_room;
constexpr unsigned ring_depth = 8;
constexpr unsigned wake_batches = ring_depth / 2;
// A regular file is written in pieces that end on this boundary of the file:
// ext4 keeps large page-cache folios only for writes that do, and decrypting
// batches (130 records of 1008 bytes) never would by themselves.
constexpr std::size_t write_piece = std::size_t{128} << 10;

constexpr int batch_end = 1;    // the input ended after these bytes
constexpr int batch_failed = 2; // reading failed after these bytes

// One producer and one consumer; the producer holds at most one batch at a
// time, the consumer at most two (the next only to write across the two).
// A side that had to wait is woken only once half the ring is ready for it,
// so that each wake-up hands over several batches rather than one; and a
// producer that is about to wait itself first kicks a waiting consumer, so
// that what is ready never waits behind an input that stalls.
struct ring {
    std::array<std::array<unsigned char, batch_size>, ring_depth> data;
    std::array<std::size_t, ring_depth> len;
    std::array<int, ring_depth> flags;
    // Slots ever acquired, for the wipe: a side stopped while it fills a
    // slot it has not published still leaves plaintext there, and slots
    // never acquired were never touched.
    unsigned used = 0;

    std::mutex m;
    std::condition_variable cv;
    unsigned produced = 0;
    unsigned consumed = 0;
    int closed = 0;
    int stopped = 0;
    int producer_sleeps = 0;
    int consumer_sleeps = 0;
    // Batches published at the last kick: those must go without waiting
    // for more.
    unsigned kicked_at = 0;

    void reset()
    {
        produced = consumed = kicked_at = 0;
        closed = stopped = producer_sleeps = consumer_sleeps = 0;
    }

    // Whether the batch the consumer holds came before the last kick. The
    // counts wrap; a kick 2^32 batches old only costs one write off the
    // boundary.
    bool held_was_kicked() const
    {
        return produced - kicked_at < produced - consumed;
    }

    // The producer's next batch, or -1 once stopped.
    int acquire_free()
    {
        std::unique_lock lock(m);
        if (produced - consumed == ring_depth && !stopped) {
            producer_sleeps = 1;
            cv.wait(lock,
                    [&] { return stopped || ring_depth - (produced - consumed) >= wake_batches; });
            producer_sleeps = 0;
        }
        if (stopped)
            return -1;
        if (used < ring_depth)
            used = produced + 1;
        return static_cast<int>(produced % ring_depth);
    }

    void publish(std::size_t n, int f)
    {
        const unsigned slot = produced % ring_depth;
        len[slot] = n;
        flags[slot] = f;
        std::lock_guard lock(m);
        produced++;
        if (consumer_sleeps && produced - consumed >= wake_batches)
            cv.notify_one();
    }

    // The producer is about to wait for something else than room here.
    void kick()
    {
        std::lock_guard lock(m);
        kicked_at = produced;
        if (consumer_sleeps && produced != consumed)
            cv.notify_one();
    }

    // No batch follows the ones published.
    void close()
    {
        std::lock_guard lock(m);
        closed = 1;
        if (consumer_sleeps)
            cv.notify_one();
    }

    // The consumer's next batch; -1 when stopped, when closed and drained,
    // or at once when none is ready and wait is 0.
    int acquire_filled(int wait)
    {
        std::unique_lock lock(m);
        if (produced == consumed && !closed && !stopped) {
            if (!wait)
                return -1;
            consumer_sleeps = 1;
            cv.wait(lock, [&] {
                return stopped || closed || held_was_kicked() ||
                       produced - consumed >= wake_batches;
            });
            consumer_sleeps = 0;
        }
        if (stopped || produced == consumed)
            return -1;
        return static_cast<int>(consumed % ring_depth);
    }

    // The batch after the one the consumer holds; -1 when stopped, when
    // closed without one, or (with kicks) when the one held came before the
    // last kick and none follows yet.
    int acquire_next(int kicks)
    {
        std::unique_lock lock(m);
        const auto kicked = [&] { return kicks && held_was_kicked(); };
        if (produced - consumed < 2 && !closed && !stopped && !kicked()) {
            consumer_sleeps = 1;
            cv.wait(lock, [&] {
                return stopped || closed || kicked() || produced - consumed >= wake_batches;
            });
            consumer_sleeps = 0;
        }
        if (stopped || produced - consumed < 2)
            return -1;
        return static_cast<int>((consumed + 1) % ring_depth);
    }

    void release()
    {
        std::lock_guard lock(m);
        consumed++;
        if (producer_sleeps && ring_depth - (produced - consumed) >= wake_batches)
            cv.notify_one();
    }

    void stop()
    {
        std::lock_guard lock(m);
        stopped = 1;
        cv.notify_all();
    }

    void wipe()
    {
        for (unsigned i = 0; i < used; i++)
            explicit_bzero(data[i].data(), data[i].size());
        used = 0;
    }
};

// Static: two megabytes of batches do not belong on a thread's stack.
ring in_ring;
ring out_ring;

int in_fd = -1;
int out_fd = -1;
// The offset in a regular output file, which the writer keeps on a
// write_piece boundary; -1 for any other output.
off_t out_offset;
std::size_t chunk_size;
// Set when the input can block (a pipe, a terminal, a socket): whoever reads
// then waits in poll beside this descriptor, which wakes it to stop.
int wake_fd = -1;
std::atomic<int> write_failed;
int running;
int read_ahead;
std::thread reader;
std::thread writer;

// The pass's place in each ring.
int in_slot = -1;
std::size_t in_pos;
int out_slot = -1;
std::size_t out_len;

void stop_all()
{
    in_ring.stop();
    out_ring.stop();
    if (wake_fd >= 0)
        eventfd_write(wake_fd, 1);
}

// Waits until the input has bytes or the pass stops; before it waits, it
// lets the side downstream have what is ready. A failed poll only means the
// read that follows may wait.
int input_ready(void (*before_wait)())
{
    if (wake_fd < 0)
        return 1;
    std::array<pollfd, 2> fds = {{{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    int timeout = 0;
    for (;;) {
        const int r = poll(fds.data(), fds.size(), timeout);
        if (r > 0 || (r < 0 && errno != EINTR))
            break;
        if (r == 0) {
            before_wait();
            timeout = -1;
        }
    }
    return (fds[1].revents & POLLIN) == 0;
}

// Fills one batch with whole chunks, unless the input ends or fails first;
// -1 when the pass stopped meanwhile. On a pipe or a terminal a short read is
// not the end of the input: only a read of nothing is.
int fill_batch(unsigned char *buf, std::size_t &n, void (*before_wait)())
{
    const std::size_t want = batch_records * chunk_size;
    n = 0;
    while (n < want) {
        if (!input_ready(before_wait))
            return -1;
        const ssize_t r = read(in_fd, buf + n, want - n);
        if (r > 0)
            n += static_cast<std::size_t>(r);
        else if (r == 0)
            return batch_end;
        else if (errno != EINTR)
            return batch_failed;
    }
    return 0;
}

void read_loop()
{
    for (;;) {
        const int slot = in_ring.acquire_free();
        if (slot < 0)
            return;
        std::size_t n;
        const int flags =
            fill_batch(in_ring.data[static_cast<unsigned>(slot)].data(), n, [] { in_ring.kick(); });
        if (flags < 0)
            return;
        in_ring.publish(n, flags);
        if (flags != 0) {
            in_ring.close();
            return;
        }
    }
}

// Before the pass waits for input: the records ciphered so far go to the
// writer. From a file, which never waits for long, only whole batches go, so
// the writes are the same from run to run.
void flush_output()
{
    if (wake_fd >= 0 && out_slot >= 0 && out_len > 0) {
        out_ring.publish(out_len, 0);
        out_slot = -1;
    }
    out_ring.kick();
}

// Without a reader thread the pass fills the first batch itself, again and
// again, where it stays in this processor's cache.
int read_here()
{
    std::size_t n;
    in_ring.used = 1;
    const int flags = fill_batch(in_ring.data[0].data(), n, flush_output);
    if (flags < 0)
        return -1;
    in_ring.len[0] = n;
    in_ring.flags[0] = flags;
    return 0;
}

int write_all(const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(out_fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w == 0 || errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

// Both spans in one writev, continued until all is written.
int writev_all(std::array<iovec, 2> v)
{
    std::size_t first = 0;
    while (first < v.size()) {
        const ssize_t w = writev(out_fd, v.data() + first, static_cast<int>(v.size() - first));
        if (w <= 0) {
            if (w == 0 || errno != EINTR)
                return 0;
            continue;
        }
        auto left = static_cast<std::size_t>(w);
        for (; first < v.size() && left >= v[first].iov_len; first++)
            left -= v[first].iov_len;
        if (first < v.size()) {
            v[first].iov_base = static_cast<unsigned char *>(v[first].iov_base) + left;
            v[first].iov_len -= left;
        }
    }
    return 1;
}

// Writes up to the next boundary each time, from the rest of the batch held
// and the head of the next one. What is held goes out as it is when the
// stream ends, the ring stops or, when the input can block, the pass kicked
// before waiting for it; the input from a file never waits for long, and
// waiting for the next batch keeps the writes the same from run to run.
int write_aligned()
{
    int slot = out_ring.acquire_filled(1);
    std::size_t pos = 0;
    while (slot >= 0) {
        const auto s = static_cast<unsigned>(slot);
        unsigned char *p = out_ring.data[s].data() + pos;
        const std::size_t left = out_ring.len[s] - pos;
        const std::size_t need = write_piece - static_cast<std::size_t>(out_offset) % write_piece;
        if (left > need) {
            if (!write_all(p, need))
                return 0;
            out_offset += static_cast<off_t>(need);
            pos += need;
            continue;
        }
        const int next = left < need ? out_ring.acquire_next(wake_fd >= 0) : -1;
        if (next < 0) {
            if (!write_all(p, left))
                return 0;
            out_offset += static_cast<off_t>(left);
            out_ring.release();
            slot = out_ring.acquire_filled(1);
            pos = 0;
            continue;
        }
        const auto n = static_cast<unsigned>(next);
        const std::size_t head = std::min(need - left, out_ring.len[n]);
        if (!writev_all({{{p, left}, {out_ring.data[n].data(), head}}}))
            return 0;
        out_offset += static_cast<off_t>(left + head);
        out_ring.release();
        slot = next;
        pos = head;
    }
    return 1;
}

void write_loop()
{
    if (out_offset >= 0) {
        if (!write_aligned()) {
            write_failed = 1;
            stop_all();
        }
        return;
    }
    for (;;) {
        const int slot = out_ring.acquire_filled(1);
        if (slot < 0)
            return;
        const auto s = static_cast<unsigned>(slot);
        if (!write_all(out_ring.data[s].data(), out_ring.len[s])) {
            // The pass may be waiting on either ring: both let it go at once.
            write_failed = 1;
            stop_all();
            return;
        }
        out_ring.release();
    }
}

void join_all()
{
    if (writer.joinable())
        writer.join();
    stop_all();
    if (reader.joinable())
        reader.join();
    if (wake_fd >= 0)
        close(wake_fd);
    wake_fd = -1;
    in_ring.wipe();
    out_ring.wipe();
    running = 0;
}

// A thread the system refuses (a pid limit, no memory) must not end the
// process through std::terminate, with the output half made.
int start_thread(std::thread &t, void (*loop)())
{
    try {
        t = std::thread(loop);
    } catch (const std::system_error &) {
        return 0;
    }
    return 1;
}

} // namespace

int io_start(int in, int out, std::size_t chunk, int ahead)
{
    read_ahead = ahead;
    in_fd = in;
    out_fd = out;
    chunk_size = chunk;
    in_ring.reset();
    out_ring.reset();
    in_slot = out_slot = -1;
    in_pos = out_len = 0;
    write_failed = 0;
    struct stat st;
    if (fstat(in_fd, &st) != 0 || !S_ISREG(st.st_mode))
        wake_fd = eventfd(0, EFD_CLOEXEC);
    // Under O_APPEND every write lands at the end, whatever the offset says.
    out_offset = -1;
    if (fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const int fl = fcntl(out_fd, F_GETFL);
        out_offset = fl >= 0 && (fl & O_APPEND) != 0 ? st.st_size : lseek(out_fd, 0, SEEK_CUR);
    }
    // The writer first: without it nothing can go out, while without the
    // reader the pass can read for itself, only more slowly.
    if (!start_thread(writer, write_loop)) {
        if (wake_fd >= 0)
            close(wake_fd);
        wake_fd = -1;
        return io_thread_error;
    }
    running = 1;
    if (read_ahead && !start_thread(reader, read_loop))
        read_ahead = 0;
    return io_ok;
}

io_chunk io_next_chunk()
{
    for (;;) {
        if (in_slot >= 0) {
            const auto s = static_cast<unsigned>(in_slot);
            const std::size_t left = in_ring.len[s] - in_pos;
            const unsigned char *p = in_ring.data[s].data() + in_pos;
            if (left >= chunk_size) {
                in_pos += chunk_size;
                return {p, chunk_size, io_ok};
            }
            if (in_ring.flags[s] == batch_failed)
                return {nullptr, 0, io_read_error};
            if (in_ring.flags[s] == batch_end) {
                in_pos += left;
                return {p, left, io_ok};
            }
            if (read_ahead)
                in_ring.release();
            in_slot = -1;
        }
        if (!read_ahead) {
            in_slot = read_here();
        } else if ((in_slot = in_ring.acquire_filled(0)) < 0) {
            flush_output();
            in_slot = in_ring.acquire_filled(1);
        }
        in_pos = 0;
        // The reader ends every input with a flagged batch, so only a
        // failed writer stops this ring before one.
        if (in_slot < 0)
            return {nullptr, 0, io_write_error};
    }
}

unsigned char *io_out_room()
{
    if (out_slot >= 0 && batch_size - out_len < io_record_room) {
        out_ring.publish(out_len, 0);
        out_slot = -1;
    }
    if (out_slot < 0) {
        out_slot = out_ring.acquire_free();
        out_len = 0;
        if (out_slot < 0)
            return nullptr;
    }
    return out_ring.data[static_cast<unsigned>(out_slot)].data() + out_len;
}

void io_commit(std::size_t len)
{
    out_len += len;
}

int io_finish()
{
    if (!running)
        return io_write_error;
    if (out_slot >= 0 && out_len > 0)
        out_ring.publish(out_len, 0);
    out_slot = -1;
    out_ring.close();
    join_all();
    const int failed = write_failed;
    // Errors of a delayed write can surface only here, as on NFS.
    if (close(out_fd) != 0 || failed)
        return io_write_error;
    return io_ok;
}

void io_abort()
{
    if (!running)
        return;
    stop_all();
    join_all();
}
