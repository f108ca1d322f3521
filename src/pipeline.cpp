// The reader and writer threads and the one ring that joins them to the pass.
#include "pipeline.hpp"
#include "ring.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// A file's size and the output's offset pass 2 GiB and 4 GiB on 32-bit
// systems too.
static_assert(sizeof(off_t) == sizeof(std::int64_t), "built without large-file support");

namespace
{

// 16 batches of 128 records, chosen by measuring: with fewer or smaller
// batches the cipher's thread waits for the others more often, and the
// writer's timed waits need the slack of many batches ahead of it.
constexpr unsigned ring_depth = 16;
constexpr std::size_t batch_bytes = io_batch_records * io_record_room;
// A regular file is written in pieces that end on this boundary of the file.
// ext4 keeps large page-cache folios only for writes that do, and sizes each
// folio by its write: 512 KiB pieces cost the kernel about a tenth less per
// byte than 128 KiB ones, and decrypting, the writer's copy is the slowest
// stage of a run.
constexpr std::size_t write_piece = std::size_t{512} << 10;
// Encrypting, the writer looks for ciphered batches this often while the
// stream flows, so that the pass never has to wake it: each look finds about
// one piece. It sleeps until woken once this many looks in a row found
// nothing. Decrypting, the pass outruns any such look and would wait for room
// behind it: the writer sleeps until the pass wakes it for several batches.
constexpr long writer_look_ns = 500000;
constexpr unsigned writer_idle_looks = 8;
// A stage that waits for room or input is woken only once this many batches
// are there for it, so that each wake-up hands over several.
constexpr unsigned wake_batches = ring_depth / 2;
// What the writer holds back is less than a piece: the rest of a batch it
// began, then whole full batches, which the padding of at most one AES block
// a record leaves no smaller than this. A reader waiting for wake_batches of
// room while the writer holds that many, each stage asleep until the other
// hands on, would wait for ever: they must fit in the ring together.
constexpr std::size_t least_batch_out = io_batch_records * (io_record_room - 16);
constexpr std::size_t most_held = 1 + (write_piece - 2) / least_batch_out;
static_assert(wake_batches > 0 && most_held < ring_depth, "the ring must outgrow a piece");
static_assert(most_held + wake_batches <= ring_depth,
              "a starved reader and a writer short of a piece would wait for each other");
// Buffers of one writev: a piece spans at most a few batches, each written
// as one buffer.
constexpr std::size_t max_iov = 256;

constexpr int batch_full = 0;
constexpr int batch_end = 1;    // the input ended after these bytes
constexpr int batch_failed = 2; // reading failed after these bytes
constexpr int batch_flush = 4;  // the input waits: these records go out now
constexpr int batch_last = batch_end | batch_failed;
constexpr int fill_stopped = -1;

// A batch's fields belong to the stage holding it (ring.hpp).
struct batch {
    std::array<unsigned char, batch_bytes> data;
    // Set by whoever fills it: input bytes placed, and how its filling ended.
    std::size_t placed;
    int flags;
    // Set by the pass: records ciphered, and the bytes each holds since.
    std::size_t records_out;
    std::array<std::uint16_t, io_batch_records> out_len;
};

// --- Set by io_start, then read-only while the threads run.
int in_fd = -1;
int out_fd = -1;
std::size_t chunk_size;
// Chunks are placed at the record stride, one readv for many of them.
int placed_reads;
// Set when the input can block (a pipe, a terminal, a socket): whoever reads
// then waits in poll beside this descriptor, which wakes it to stop.
int wake_fd = -1;
int has_reader;
int has_writer;
// No reader thread: the pass fills the batches itself.
int pass_reads;
// Decrypting, the pass reads each batch into in_slot, which stays in its
// cache, and deciphers the records end to end into the batch: the writer
// then writes whole pieces, not a gather of a thousand-byte buffers.
int packed;
pthread_t reader_thread;
pthread_t writer_thread;

// --- Shared: the ring's counts under its own rules, and these atomics.
ring<ring_depth> the_ring;
// Static: two megabytes of batches do not belong on a thread's stack, and
// pages never placed in stay unmapped.
std::array<batch, ring_depth> batches;
// Set by the writer, or the pass writing for itself; read by the pass.
std::atomic<int> write_failed;

// --- Whoever fills batches: the reader thread, or the pass without one.
// A chunk begun when the input stalled, moved to the head of the next batch.
std::array<unsigned char, io_record_room> carry;
std::size_t carry_len;
// Batches handed on since the last one flushed.
unsigned unflushed;
// Per slot, the bytes from its start that ever held input (or, packed, its
// records ciphered, which take no more room): what the wipe covers, and no
// more. in_extent is the same for in_slot.
std::array<std::size_t, ring_depth> placed_extent;
std::array<unsigned char, batch_bytes> in_slot;
std::size_t in_extent;

// --- The writer's, or the pass's when it writes for itself.
// The offset in a regular output file, which the writer keeps on a
// write_piece boundary; -1 for any other output.
off_t out_offset;
// Where writing stands in the oldest batch handed to the writer: a record,
// bytes into it, and, packed, where that record starts in the batch.
std::size_t write_record;
std::size_t write_skip;
std::size_t write_at;
// The output is a file written in place, emptied just before its first
// byte; wrote_any once that byte went.
int must_empty;
int wrote_any;
// A batch that ended the stream has been written.
int end_written;

// --- The pass's: between io_start and the end of the run, and whether it
// handed on a batch no other follows.
int running;
int last_handed;

void stop_all()
{
    the_ring.stop();
    if (wake_fd >= 0)
        eventfd_write(wake_fd, 1);
}

constexpr int input_stop = 0;
constexpr int input_go = 1;
constexpr int input_stalls = 2;

// Waits until the input has bytes or the pass stops. With may_stall, an
// input that has none right now is reported first, so that the caller can
// let what is ready go. A failed poll only means the read that follows may
// wait.
int input_ready(int may_stall)
{
    if (wake_fd < 0)
        return input_go;
    std::array<pollfd, 2> fds = {{{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    for (;;) {
        const int r = poll(fds.data(), fds.size(), may_stall ? 0 : -1);
        if (r > 0 || (r < 0 && errno != EINTR))
            break;
        if (r == 0)
            return input_stalls;
    }
    return (fds[1].revents & POLLIN) != 0 ? input_stop : input_go;
}

// Where input byte n of a batch lies in it.
std::size_t place_of(std::size_t n)
{
    return n / chunk_size * io_record_room + n % chunk_size;
}

// Where the input bytes of a batch go.
unsigned char *input_of(batch &b)
{
    return packed ? in_slot.data() : b.data.data();
}

// One read at the batch's next input position, each chunk at its record.
ssize_t read_into(batch &b, std::size_t want)
{
    if (!placed_reads)
        return read(in_fd, input_of(b) + b.placed, want - b.placed);
    std::array<iovec, io_batch_records> v;
    std::size_t n = b.placed;
    int count = 0;
    while (n < want) {
        const std::size_t room = chunk_size - n % chunk_size;
        v[static_cast<std::size_t>(count++)] = {b.data.data() + place_of(n), room};
        n += room;
    }
    return readv(in_fd, v.data(), count);
}

// Fills the batch in slot with whole chunks, unless the input ends, fails
// or stalls first: its flags, or fill_stopped when the pass stopped
// meanwhile. On a pipe or a terminal a short read is not the end of the
// input: only a read of nothing is.
int fill_batch(unsigned slot)
{
    batch &b = batches[slot];
    const std::size_t want = io_batch_records * chunk_size;
    b.placed = carry_len;
    std::memcpy(input_of(b), carry.data(), carry_len);
    explicit_bzero(carry.data(), carry_len);
    carry_len = 0;
    int flags = batch_full;
    while (b.placed < want) {
        // A stalling input flushes what is ready, once for each stall.
        const int ready = input_ready(b.placed >= chunk_size || unflushed > 0);
        if (ready == input_stop) {
            flags = fill_stopped;
            break;
        }
        if (ready == input_stalls) {
            carry_len = b.placed % chunk_size;
            b.placed -= carry_len;
            std::memcpy(carry.data(), input_of(b) + place_of(b.placed), carry_len);
            flags = batch_flush;
            break;
        }
        const ssize_t r = read_into(b, want);
        if (r > 0) {
            b.placed += static_cast<std::size_t>(r);
        } else if (r == 0) {
            flags = batch_end;
            break;
        } else if (errno != EINTR) {
            flags = batch_failed;
            break;
        }
        placed_extent[slot] = std::max(placed_extent[slot], place_of(b.placed));
    }
    placed_extent[slot] = std::max(placed_extent[slot], place_of(b.placed + carry_len));
    if (packed)
        in_extent = std::max(in_extent, placed_extent[slot]);
    b.flags = flags;
    unflushed = flags == batch_flush ? 0 : unflushed + 1;
    return flags;
}

// Waits for room in the ring and fills the next batch: its flags, or
// fill_stopped once the ring stopped.
int fill_next()
{
    if (the_ring.wait(stage_read, the_ring.ready(stage_read) > 0 ? 1 : wake_batches, 0) == 0)
        return fill_stopped;
    return fill_batch(the_ring.slot(stage_read));
}

// Fills and hands on batches until the input ends or the pass stops.
void *read_loop(void *)
{
    for (;;) {
        const int flags = fill_next();
        if (flags == fill_stopped)
            return nullptr;
        the_ring.hand_on(stage_read, flags != batch_full);
        if ((flags & batch_last) != 0)
            return nullptr;
    }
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

// All the spans written, one writev after another.
int writev_all(std::span<iovec> v)
{
    if (v.size() == 1)
        return write_all(static_cast<unsigned char *>(v[0].iov_base), v[0].iov_len);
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

// Writes what the batches handed to the writer hold, in pieces that end on
// a write_piece boundary of a regular file: 0 once a write failed. With
// may_hold, the rest of a piece waits for the next batch unless a batch
// before it ends the stream or was flushed; from a file, which never stalls,
// the writes are then the same from run to run.
int write_ready(int may_hold)
{
    for (;;) {
        const unsigned ready = the_ring.ready(stage_write);
        const std::size_t need =
            out_offset >= 0
                ? write_piece -
                      static_cast<std::size_t>(out_offset % static_cast<off_t>(write_piece))
                : SIZE_MAX;
        std::array<iovec, max_iov> v;
        std::size_t count = 0;
        std::size_t total = 0;
        // Where the gathering stopped: batch k, its record rec, skip bytes in.
        unsigned k = 0;
        std::size_t rec = write_record;
        std::size_t skip = write_skip;
        std::size_t at = write_at;
        int must_go = !may_hold;
        int ends = 0;
        while (k < ready && total < need) {
            const batch &b = batches[the_ring.slot(stage_write, k)];
            if (rec == b.records_out) {
                if ((b.flags & (batch_last | batch_flush)) != 0)
                    must_go = 1;
                if ((b.flags & batch_last) != 0)
                    ends = 1;
                k++;
                rec = skip = at = 0;
                if (must_go)
                    break;
                continue;
            }
            auto *p = const_cast<unsigned char *>(b.data.data()) +
                      (packed ? at : rec * io_record_room) + skip;
            const std::size_t len = std::min<std::size_t>(b.out_len[rec] - skip, need - total);
            if (len == 0) {
            } else if (count > 0 &&
                       static_cast<unsigned char *>(v[count - 1].iov_base) + v[count - 1].iov_len ==
                           p) {
                v[count - 1].iov_len += len;
            } else if (count < max_iov) {
                v[count++] = {p, len};
            } else {
                must_go = 1;
                break;
            }
            total += len;
            skip += len;
            if (skip == b.out_len[rec]) {
                at += b.out_len[rec];
                rec++;
                skip = 0;
            }
        }
        // Anything but a regular file takes what there is at once.
        if (total == need || out_offset < 0)
            must_go = 1;
        if (!must_go || (total == 0 && k == 0))
            return 1;
        if (total > 0) {
            if (must_empty && !wrote_any && ftruncate(out_fd, 0) != 0)
                return 0;
            wrote_any = 1;
            if (!writev_all(std::span(v.data(), count)))
                return 0;
            if (out_offset >= 0)
                out_offset += static_cast<off_t>(total);
        }
        for (unsigned i = 0; i < k; i++)
            the_ring.hand_on(stage_write);
        write_record = rec;
        write_skip = skip;
        write_at = at;
        if (ends) {
            end_written = 1;
            return 1;
        }
    }
}

void *write_loop(void *)
{
    unsigned idle = 0;
    for (;;) {
        if (!write_ready(1)) {
            // The pass and the reader may be waiting: both let go at once.
            write_failed = 1;
            stop_all();
            return nullptr;
        }
        if (end_written)
            return nullptr;
        // What the writer still holds is less than a piece, which the
        // ring's other batches can always make whole: waiting for more than
        // the ring holds would wait for ever.
        const unsigned held = the_ring.ready(stage_write);
        const unsigned want = std::min(held + (placed_reads ? 1 : wake_batches), ring_depth);
        const long timeout = placed_reads && idle < writer_idle_looks ? writer_look_ns : 0;
        const unsigned n = the_ring.wait(stage_write, want, timeout);
        if (the_ring.stopped.load())
            return nullptr;
        idle = n > held ? 0 : idle + 1;
    }
}

void join_all()
{
    if (has_writer)
        pthread_join(writer_thread, nullptr);
    has_writer = 0;
    stop_all();
    if (has_reader)
        pthread_join(reader_thread, nullptr);
    has_reader = 0;
    if (wake_fd >= 0)
        close(wake_fd);
    wake_fd = -1;
    for (unsigned s = 0; s < ring_depth; s++) {
        explicit_bzero(batches[s].data.data(), placed_extent[s]);
        placed_extent[s] = 0;
    }
    explicit_bzero(in_slot.data(), in_extent);
    in_extent = 0;
    explicit_bzero(carry.data(), carry.size());
    carry_len = 0;
    running = 0;
}

// Threads are never cancelled: each ends by itself once the ring stops.
int start_thread(pthread_t &t, void *(*loop)(void *))
{
    return pthread_create(&t, nullptr, loop, nullptr) == 0;
}

} // namespace

int io_start(int in, int out, std::size_t chunk, int read_ahead, int empty_first)
{
    in_fd = in;
    out_fd = out;
    chunk_size = chunk;
    placed_reads = chunk_size != io_record_room;
    the_ring.reset();
    write_failed = 0;
    carry_len = 0;
    unflushed = 0;
    write_record = write_skip = write_at = 0;
    must_empty = empty_first;
    wrote_any = end_written = 0;
    last_handed = 0;
    struct stat st;
    int small = 0;
    if (fstat(in_fd, &st) != 0 || !S_ISREG(st.st_mode))
        wake_fd = eventfd(0, EFD_CLOEXEC);
    else
        small = st.st_size < static_cast<off_t>(io_batch_records * chunk_size);
    // Under O_APPEND every write lands at the end, whatever the offset says.
    out_offset = -1;
    if (fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const int fl = fcntl(out_fd, F_GETFL);
        out_offset = fl >= 0 && (fl & O_APPEND) != 0 ? st.st_size : lseek(out_fd, 0, SEEK_CUR);
    }
    running = 1;
    pass_reads = 1;
    // Only the pass may read into in_slot: it deciphers one batch before it
    // reads the next.
    packed = !read_ahead && !placed_reads;
    // A run of less than one batch costs more in starting threads than they
    // could save.
    if (small)
        return io_ok;
    // The writer first: without it nothing can go out, while without the
    // reader the pass can read for itself, only more slowly.
    if (!start_thread(writer_thread, write_loop)) {
        io_abort();
        return io_thread_error;
    }
    has_writer = 1;
    if (read_ahead && start_thread(reader_thread, read_loop)) {
        has_reader = 1;
        pass_reads = 0;
    }
    return io_ok;
}

io_batch io_next_batch()
{
    constexpr io_batch failed = {nullptr, nullptr, 0, 0, 0, io_write_error, nullptr};
    if (write_failed || last_handed)
        return failed;
    if (pass_reads) {
        if (fill_next() == fill_stopped)
            return failed;
        the_ring.hand_on(stage_read);
    }
    if (the_ring.wait(stage_cipher, 1, 0) == 0)
        return failed;
    batch &b = batches[the_ring.slot(stage_cipher)];
    const int status = (b.flags & batch_failed) != 0 ? io_read_error
                       : (b.flags & batch_end) != 0  ? io_end
                                                     : io_ok;
    const std::size_t records = b.placed / chunk_size;
    return {
        input_of(b), b.data.data(),   packed, records, status == io_end ? b.placed % chunk_size : 0,
        status,      b.out_len.data()};
}

void io_batch_done(std::size_t records_out, int last)
{
    batch &b = batches[the_ring.slot(stage_cipher)];
    b.records_out = records_out;
    if (last)
        b.flags |= batch_end;
    last_handed = (b.flags & batch_last) != 0;
    the_ring.hand_on(stage_cipher, b.flags != batch_full);
    // Without a writer thread the pass writes as it goes.
    if (!has_writer && !write_failed && !write_ready(!last_handed)) {
        write_failed = 1;
        stop_all();
    }
}

int io_finish(int complete)
{
    if (!running)
        return io_write_error;
    // A writer still waiting for a last batch would wait for ever.
    if (!last_handed)
        stop_all();
    join_all();
    int failed = write_failed || !last_handed;
    // A complete run that wrote nothing still leaves the file it replaces
    // empty.
    if (!failed && complete && must_empty && !wrote_any && ftruncate(out_fd, 0) != 0)
        failed = 1;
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
