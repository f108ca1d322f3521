// The reader and writer threads and the one ring that joins them to the
// cipher thread.
#include "pipeline.hpp"
#include "output.hpp"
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

// 16 batches of 128 records, chosen by measuring (bench/README.md): with fewer or smaller
// batches the cipher's thread waits for the others more often, and the
// writer's timed waits need the slack of many batches ahead of it.
constexpr unsigned ring_depth = 16;
// The stride of the records in a batch: the most one record can take, a
// chunk and its padding.
constexpr std::size_t record_room = io_max_chunk;
constexpr std::size_t batch_records = 128;
// A record's ciphered length is kept in 16 bits.
static_assert(record_room <= UINT16_MAX);
constexpr std::size_t batch_bytes = batch_records * record_room;
// A regular file is written in pieces that end on this boundary of the file.
// ext4 keeps large page-cache folios only for writes that do, and sizes each
// folio by its write: wider pieces cost the kernel less per byte, up to a
// point (bench/README.md has the figures), and decrypting, the writer's copy
// is the slowest stage of a run.
constexpr std::size_t write_piece = std::size_t{512} << 10;
// Encrypting, the writer looks for ciphered batches this often while the
// stream flows, so that the cipher thread never has to wake it: each look
// finds about one piece. It sleeps until woken once this many looks in a row
// found nothing. Decrypting, the cipher thread outruns any such look and
// would wait for room behind it: the writer sleeps until the cipher thread
// wakes it for several batches.
constexpr long writer_look_ns = 500000;
constexpr unsigned writer_idle_looks = 8;
// A stage that waits for room or input is woken only once this many batches
// are there for it, so that each wake-up hands over several.
constexpr unsigned wake_batches = ring_depth / 2;
// The writer holds back less than one piece: the rest of a batch it has
// begun, then whole full batches. The padding adds at most one AES block to
// each record, so a full batch comes out of the cipher with no fewer than
// least_batch_out bytes, and the writer holds at most most_held batches. A
// reader that waits for wake_batches of free room while the writer holds
// that many would wait for ever, since each stage sleeps until the other
// hands on: the two counts must fit in the ring together.
constexpr std::size_t least_batch_out = batch_records * (record_room - block_size);
constexpr std::size_t most_held = 1 + (write_piece - 2) / least_batch_out;
static_assert(wake_batches > 0 && wake_batches < ring_depth, "a wake-up must be able to come");
static_assert(least_batch_out > 0 && most_held < ring_depth, "the ring must outgrow a piece");
static_assert(most_held + wake_batches <= ring_depth,
              "a starved reader and a writer short of a piece would wait for each other");
static_assert((ring_depth - wake_batches) * least_batch_out >= write_piece,
              "the batches a starved reader leaves the writer must make a piece whole");
// Buffers of one writev: a piece spans at most a few batches, each written
// as one buffer.
constexpr std::size_t max_iov = 256;

constexpr int batch_full = 0;
constexpr int batch_end = 1;    // the input ended after these bytes
constexpr int batch_failed = 2; // reading failed after these bytes
constexpr int batch_flush = 4;  // the input waits: these records go out now
constexpr int batch_last = batch_end | batch_failed;
constexpr int fill_stopped = -1;
// The input a batch takes: batch_records whole chunks.
constexpr std::size_t batch_input(std::size_t chunk_size)
{
    return batch_records * chunk_size;
}

// A batch's fields belong to the stage holding it (ring.hpp).
struct batch {
    std::array<unsigned char, batch_bytes> data;
    // Set by whoever fills it: input bytes placed, and how its filling ended.
    std::size_t placed;
    int flags;
    // Set by the cipher thread: records ciphered, and the bytes each holds
    // since.
    std::size_t records_out;
    std::array<std::uint16_t, batch_records> out_len;
};

// Set by io_start, then only read while the threads run.
struct fixed_part {
    int in_fd;
    std::size_t chunk_size;
    // Chunks are placed at the record stride, one readv for many of them.
    bool placed_reads;
    // A reader thread reads ahead of the cipher thread.
    bool read_ahead;
    // Decrypting, the cipher thread reads each batch into in_slot, which
    // stays in its cache, and deciphers the records end to end into the
    // batch: the writer then writes whole pieces, not a gather of a thousand
    // small buffers.
    bool packed;
    // The writer looks for batches with timed waits while the stream flows,
    // rather than sleeping until it is woken (writer_look_ns).
    bool writer_looks;
    // Set when the input can block (a pipe, a terminal, a socket): whoever
    // reads then waits in poll beside this descriptor, which wakes it to
    // stop.
    int wake_fd;
};

// What all three stages touch: the ring's counts under its own rules, the
// batches under the hand-over rule, and one atomic.
struct shared_part {
    ring<ring_depth> counts;
    std::array<batch, ring_depth> batches;
    // Set by whoever writes; read by the cipher thread.
    std::atomic<bool> write_failed;
};

// Whoever fills batches: the reader thread, or the cipher thread without one.
struct filler {
    const fixed_part *fixed;
    shared_part *shared;
    // A chunk begun when the input stalled, moved to the head of the next
    // batch.
    std::array<unsigned char, record_room> carry;
    std::size_t carry_len;
    // Batches handed on since the last one flushed.
    unsigned unflushed;
    // The input bytes still to be read before the threads start, which is
    // where a batch ends: 0 once they started, or when they never will.
    std::size_t before_threads;
    // Per slot, the bytes from its start that ever held input (or, packed,
    // its records ciphered, which take no more room): what the wipe covers,
    // and no more. in_extent is the same for in_slot.
    std::array<std::size_t, ring_depth> placed_extent;
    std::array<unsigned char, batch_bytes> in_slot;
    std::size_t in_extent;
};

// Whoever writes: the writer thread, or the cipher thread without one.
struct writer {
    const fixed_part *fixed;
    shared_part *shared;
    output_sink *sink;
    // The offset in a regular output file, which the writer keeps on a
    // write_piece boundary; -1 for any other output.
    off_t out_offset;
    // Where writing stands in the oldest batch handed to the writer: a
    // record, bytes into it, and, packed, where that record starts in the
    // batch.
    std::size_t record;
    std::size_t skip;
    std::size_t at;
    // A batch that ended the stream has been written.
    bool end_written;
};

// Where a stage runs: called on the cipher thread, or on a thread of its own.
enum class runs_on { cipher_thread, own_thread };

// The cipher thread's alone.
struct cipher_part {
    // Between io_start and the end of the run.
    bool running;
    // It handed on a batch that no other follows.
    bool last_handed;
    // The threads start once the cipher thread has read a batch's input
    // (filler::before_threads).
    bool threads_later;
    // Where the read and write stages run, as start_stages left them.
    runs_on reading;
    runs_on writing;
    // The batch the cipher loop holds.
    batch *held;
    pthread_t reader_thread;
    pthread_t writer_thread;
};

struct pipeline {
    fixed_part fixed;
    shared_part shared;
    filler fill;
    writer write;
    cipher_part cipher;
};

// Static: two megabytes of batches do not belong on a thread's stack, and
// pages never placed in stay unmapped. Only the entry points below name it;
// each thread is handed the part it works with.
pipeline the_pipeline;

void stop_all(const fixed_part &fixed, shared_part &shared)
{
    shared.counts.stop();
    if (fixed.wake_fd >= 0)
        eventfd_write(fixed.wake_fd, 1);
}

enum class input { stop, go, stalls };

// Waits until the input has bytes or the run stops. With may_stall, an
// input that has none right now is reported first, so that the caller can
// let what is ready go. A failed poll only means the read that follows may
// wait.
input input_ready(const fixed_part &fixed, bool may_stall)
{
    if (fixed.wake_fd < 0)
        return input::go;
    std::array<pollfd, 2> fds = {{{fixed.in_fd, POLLIN, 0}, {fixed.wake_fd, POLLIN, 0}}};
    for (;;) {
        const int r = poll(fds.data(), fds.size(), may_stall ? 0 : -1);
        if (r > 0 || (r < 0 && errno != EINTR))
            break;
        if (r == 0)
            return input::stalls;
    }
    return (fds[1].revents & POLLIN) != 0 ? input::stop : input::go;
}

// Where input byte n of a batch lies in it.
std::size_t place_of(const fixed_part &fixed, std::size_t n)
{
    return n / fixed.chunk_size * record_room + n % fixed.chunk_size;
}

// Where the input bytes of a batch go.
unsigned char *input_of(filler &f, batch &b)
{
    return f.fixed->packed ? f.in_slot.data() : b.data.data();
}

// Moves a carried chunk, byte by byte through volatile. memcpy would leave
// the last bytes it moved in vector registers, and on arm64 every variadic
// call after it (the fatal message's) saves those registers on the stack,
// where no wipe reaches. A carry is less than one chunk, once a stall.
void move_carry(unsigned char *to, const unsigned char *from, std::size_t n)
{
    volatile unsigned char *dst = to;
    const volatile unsigned char *src = from;
    for (std::size_t i = 0; i < n; i++)
        dst[i] = src[i];
}

// One read at the batch's next input position, each chunk at its record.
ssize_t read_into(filler &f, batch &b, std::size_t want)
{
    const fixed_part &fixed = *f.fixed;
    if (!fixed.placed_reads)
        return read(fixed.in_fd, input_of(f, b) + b.placed, want - b.placed);
    std::array<iovec, batch_records> v;
    std::size_t n = b.placed;
    int count = 0;
    while (n < want) {
        const std::size_t room = fixed.chunk_size - n % fixed.chunk_size;
        v[static_cast<std::size_t>(count++)] = {b.data.data() + place_of(fixed, n), room};
        n += room;
    }
    return readv(fixed.in_fd, v.data(), count);
}

// Fills the batch in slot with whole chunks, unless the input ends, fails
// or stalls first: its flags, or fill_stopped when the run stopped
// meanwhile. On a pipe or a terminal a short read is not the end of the
// input: only a read of nothing is. Before the threads start, the batch
// ends where they are due, so that they start before the input's end can
// be seen.
int fill_batch(filler &f, unsigned slot)
{
    const fixed_part &fixed = *f.fixed;
    batch &b = f.shared->batches[slot];
    std::size_t want = batch_input(fixed.chunk_size);
    if (f.before_threads > 0)
        want = std::min(want, f.before_threads);
    b.placed = f.carry_len;
    move_carry(input_of(f, b), f.carry.data(), f.carry_len);
    explicit_bzero(f.carry.data(), f.carry_len);
    f.carry_len = 0;
    int flags = batch_full;
    while (b.placed < want) {
        // A stalling input flushes what is ready, once for each stall.
        const input ready = input_ready(fixed, b.placed >= fixed.chunk_size || f.unflushed > 0);
        if (ready == input::stop) {
            flags = fill_stopped;
            break;
        }
        if (ready == input::stalls) {
            f.carry_len = b.placed % fixed.chunk_size;
            b.placed -= f.carry_len;
            move_carry(f.carry.data(), input_of(f, b) + place_of(fixed, b.placed), f.carry_len);
            flags = batch_flush;
            break;
        }
        const ssize_t r = read_into(f, b, want);
        if (r > 0) {
            b.placed += static_cast<std::size_t>(r);
        } else if (r == 0) {
            flags = batch_end;
            break;
        } else if (errno != EINTR) {
            flags = batch_failed;
            break;
        }
        f.placed_extent[slot] = std::max(f.placed_extent[slot], place_of(fixed, b.placed));
    }
    f.placed_extent[slot] =
        std::max(f.placed_extent[slot], place_of(fixed, b.placed + f.carry_len));
    if (fixed.packed)
        f.in_extent = std::max(f.in_extent, f.placed_extent[slot]);
    b.flags = flags;
    f.unflushed = flags == batch_flush ? 0 : f.unflushed + 1;
    if (flags != fill_stopped)
        f.before_threads -= std::min(f.before_threads, b.placed);
    return flags;
}

// Waits for room in the ring and fills the next batch: its flags, or
// fill_stopped once the ring stopped.
int fill_next(filler &f)
{
    auto &r = f.shared->counts;
    if (r.wait(stage_read, r.ready(stage_read) > 0 ? 1 : wake_batches, 0) == 0)
        return fill_stopped;
    return fill_batch(f, r.slot(stage_read));
}

// Fills and hands on batches until the input ends or the run stops.
void *read_loop(void *arg)
{
    filler &f = *static_cast<filler *>(arg);
    for (;;) {
        const int flags = fill_next(f);
        if (flags == fill_stopped)
            return nullptr;
        f.shared->counts.hand_on(stage_read, flags != batch_full);
        if ((flags & batch_last) != 0)
            return nullptr;
    }
}

// One write: buffers gathered from the batches handed to the writer, and
// where writing stands once they went.
struct piece {
    std::array<iovec, max_iov> v;
    std::size_t count;
    std::size_t total;
    // The batches it finishes, then a record of the next, bytes into it,
    // and, packed, where that record starts in its batch.
    unsigned batches;
    std::size_t record;
    std::size_t skip;
    std::size_t at;
    // It goes now, whole or not; it ends the stream.
    bool must_go;
    bool ends;
};

// The bytes that take a regular file's offset to the next write_piece
// boundary; any other output takes what there is.
std::size_t piece_room(const writer &w)
{
    if (w.out_offset < 0)
        return SIZE_MAX;
    return write_piece - static_cast<std::size_t>(w.out_offset % static_cast<off_t>(write_piece));
}

// Gathers up to need bytes from the first ready batches handed to the
// writer, from where writing stands. It stops at a batch that ends the
// stream or was flushed, which must go at once; with must_go set already,
// at the end of every batch.
void gather(const writer &w, unsigned ready, std::size_t need, bool must_go, piece &pc)
{
    const auto &r = w.shared->counts;
    pc.count = pc.total = 0;
    pc.batches = 0;
    pc.record = w.record;
    pc.skip = w.skip;
    pc.at = w.at;
    pc.must_go = must_go;
    pc.ends = false;
    while (pc.batches < ready && pc.total < need) {
        batch &b = w.shared->batches[r.slot(stage_write, pc.batches)];
        if (pc.record == b.records_out) {
            if ((b.flags & (batch_last | batch_flush)) != 0)
                pc.must_go = true;
            if ((b.flags & batch_last) != 0)
                pc.ends = true;
            pc.batches++;
            pc.record = pc.skip = pc.at = 0;
            if (pc.must_go)
                return;
            continue;
        }
        const std::size_t out_len = b.out_len[pc.record];
        const std::size_t len = std::min(out_len - pc.skip, need - pc.total);
        // A record that became no bytes only moves writing on.
        if (len > 0) {
            unsigned char *p =
                b.data.data() + (w.fixed->packed ? pc.at : pc.record * record_room) + pc.skip;
            iovec *last = pc.count > 0 ? &pc.v[pc.count - 1] : nullptr;
            if (last != nullptr &&
                static_cast<unsigned char *>(last->iov_base) + last->iov_len == p) {
                last->iov_len += len;
            } else if (pc.count < max_iov) {
                pc.v[pc.count++] = {p, len};
            } else {
                pc.must_go = true;
                return;
            }
        }
        pc.total += len;
        pc.skip += len;
        if (pc.skip == out_len) {
            pc.at += out_len;
            pc.record++;
            pc.skip = 0;
        }
    }
}

// Writes the piece and hands on the batches it finished: 0, or -1 when the
// write failed.
int put(writer &w, piece &pc)
{
    if (pc.total > 0) {
        if (output_write(*w.sink, std::span(pc.v.data(), pc.count)) != 0)
            return -1;
        if (w.out_offset >= 0)
            w.out_offset += static_cast<off_t>(pc.total);
    }
    for (unsigned i = 0; i < pc.batches; i++)
        w.shared->counts.hand_on(stage_write);
    w.record = pc.record;
    w.skip = pc.skip;
    w.at = pc.at;
    return 0;
}

// Writes what the batches handed to the writer hold, in pieces that end on
// a write_piece boundary of a regular file: 0, or -1 once a write failed.
// With may_hold, the rest of a piece waits for the next batch unless a
// batch before it ends the stream or was flushed; from a file, which never
// stalls, the writes are then the same from run to run. held: the batches
// the writer still holds, as its last look counted them.
int write_ready(writer &w, bool may_hold, unsigned &held)
{
    for (;;) {
        held = w.shared->counts.ready(stage_write);
        const std::size_t need = piece_room(w);
        piece pc;
        gather(w, held, need, !may_hold, pc);
        // Anything but a regular file takes what there is at once.
        if (pc.total == need || w.out_offset < 0)
            pc.must_go = true;
        if (!pc.must_go || (pc.total == 0 && pc.batches == 0))
            return 0;
        if (put(w, pc) != 0)
            return -1;
        if (pc.ends) {
            w.end_written = true;
            held = 0;
            return 0;
        }
    }
}

// The cipher thread and the reader may be waiting: both let go at once.
void stop_on_write_failure(writer &w)
{
    w.shared->write_failed = true;
    stop_all(*w.fixed, *w.shared);
}

void *write_loop(void *arg)
{
    writer &w = *static_cast<writer *>(arg);
    auto &r = w.shared->counts;
    const bool looks = w.fixed->writer_looks;
    unsigned idle = 0;
    for (;;) {
        unsigned held = 0;
        if (write_ready(w, true, held) != 0) {
            stop_on_write_failure(w);
            return nullptr;
        }
        if (w.end_written)
            return nullptr;
        // What the writer still holds is less than a piece, which the
        // ring's other batches can always make whole: waiting for more than
        // the ring holds would wait for ever. held is the count the last
        // look found short of a piece; a later count could include a batch
        // that makes the piece whole, and then wait for more than can come.
        const unsigned want = std::min(held + (looks ? 1 : wake_batches), ring_depth);
        const long timeout = looks && idle < writer_idle_looks ? writer_look_ns : 0;
        const unsigned n = r.wait(stage_write, want, timeout);
        if (r.stopped.load())
            return nullptr;
        idle = n > held ? 0 : idle + 1;
    }
}

// Threads are never cancelled: each ends by itself once the ring stops.
// 0, or -1 when the system refused the thread.
int start_thread(pthread_t &t, void *(*loop)(void *), void *part)
{
    return pthread_create(&t, nullptr, loop, part) == 0 ? 0 : -1;
}

// Gives the stages that run on the cipher thread threads of their own: the
// writer first, since without it nothing can go out until the cipher thread
// writes, while without the reader the cipher thread can read for itself,
// only more slowly. Each thread is handed its part as the cipher thread
// left it. thread_error when the writer was refused, which leaves every
// stage on the cipher thread.
io_status start_stages(pipeline &p)
{
    cipher_part &c = p.cipher;
    if (start_thread(c.writer_thread, write_loop, &p.write) != 0)
        return io_status::thread_error;
    c.writing = runs_on::own_thread;
    if (p.fixed.read_ahead && start_thread(c.reader_thread, read_loop, &p.fill) == 0)
        c.reading = runs_on::own_thread;
    return io_status::ok;
}

void join_all(pipeline &p)
{
    cipher_part &c = p.cipher;
    if (c.writing == runs_on::own_thread)
        pthread_join(c.writer_thread, nullptr);
    c.writing = runs_on::cipher_thread;
    stop_all(p.fixed, p.shared);
    if (c.reading == runs_on::own_thread)
        pthread_join(c.reader_thread, nullptr);
    c.reading = runs_on::cipher_thread;
    if (p.fixed.wake_fd >= 0)
        close(p.fixed.wake_fd);
    p.fixed.wake_fd = -1;
    filler &f = p.fill;
    for (unsigned s = 0; s < ring_depth; s++) {
        explicit_bzero(p.shared.batches[s].data.data(), f.placed_extent[s]);
        f.placed_extent[s] = 0;
    }
    explicit_bzero(f.in_slot.data(), f.in_extent);
    f.in_extent = 0;
    explicit_bzero(f.carry.data(), f.carry.size());
    f.carry_len = 0;
    f.before_threads = 0;
    c.running = false;
    c.threads_later = false;
}

// Writes what is ready when the writer has no thread of its own.
void write_on_cipher_thread(pipeline &p, bool may_hold)
{
    unsigned held = 0;
    if (p.cipher.writing == runs_on::cipher_thread && !p.shared.write_failed &&
        write_ready(p.write, may_hold, held) != 0)
        stop_on_write_failure(p.write);
}

} // namespace

io_status io_start(int in_fd, output_sink &out, direction dir)
{
    pipeline &p = the_pipeline;
    fixed_part &fixed = p.fixed;
    const bool encrypting = dir == direction::encrypting;
    fixed.in_fd = in_fd;
    fixed.chunk_size = encrypting ? encrypt_chunk : decrypt_chunk;
    fixed.placed_reads = fixed.chunk_size != record_room;
    // Encrypting, the chain is slower than reading, so a reader thread hides
    // the reading. Decrypting, the cipher outruns the reading, and handing
    // each batch to another processor would cost more than reading it on
    // the cipher thread.
    fixed.read_ahead = encrypting;
    // Only the cipher thread may read into in_slot: it deciphers one batch
    // before it reads the next.
    fixed.packed = !fixed.read_ahead && !fixed.placed_reads;
    fixed.writer_looks = encrypting;
    p.shared.counts.reset();
    p.shared.write_failed = false;
    p.fill.fixed = p.write.fixed = &p.fixed;
    p.fill.shared = p.write.shared = &p.shared;
    p.fill.carry_len = 0;
    p.fill.unflushed = 0;
    p.fill.before_threads = 0;
    writer &w = p.write;
    w.sink = &out;
    w.record = w.skip = w.at = 0;
    w.end_written = false;
    cipher_part &c = p.cipher;
    c.last_handed = false;
    c.threads_later = false;
    c.reading = c.writing = runs_on::cipher_thread;
    struct stat st;
    bool small = false;
    fixed.wake_fd = -1;
    if (fstat(in_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Without it no waiting reader could be stopped, nor a stall seen.
        // Made here, though a short input never needs it, so that a run
        // refused for it writes nothing.
        fixed.wake_fd = eventfd(0, EFD_CLOEXEC);
        if (fixed.wake_fd < 0)
            return io_status::thread_error;
        // Starting the threads costs a small run more than they could save,
        // and how long such an input is shows only as it is read.
        c.threads_later = true;
        p.fill.before_threads = batch_input(fixed.chunk_size);
    } else {
        small = st.st_size < static_cast<off_t>(batch_input(fixed.chunk_size));
    }
    w.out_offset = output_offset(out);
    c.running = true;
    if (!small && !c.threads_later && start_stages(p) != io_status::ok) {
        io_abort();
        return io_status::thread_error;
    }
    return io_status::ok;
}

io_batch io_next_batch()
{
    pipeline &p = the_pipeline;
    cipher_part &c = p.cipher;
    io_batch got = {};
    got.status = io_status::write_error;
    c.held = nullptr;
    if (p.shared.write_failed || c.last_handed)
        return got;
    auto &r = p.shared.counts;
    if (c.reading == runs_on::cipher_thread) {
        if (fill_next(p.fill) == fill_stopped)
            return got;
        r.hand_on(stage_read);
        // The batch that completes the input's first batch is ciphered and
        // written beside the threads. Refused a writer, the cipher thread
        // goes on alone: some of the output may be written already.
        if (c.threads_later && p.fill.before_threads == 0) {
            c.threads_later = false;
            start_stages(p);
        }
    }
    if (r.wait(stage_cipher, 1, 0) == 0)
        return got;
    batch &b = p.shared.batches[r.slot(stage_cipher)];
    c.held = &b;
    got.status = (b.flags & batch_failed) != 0 ? io_status::read_error : io_status::ok;
    got.input_ended = (b.flags & batch_last) == batch_end;
    got.in = input_of(p.fill, b);
    got.out = b.data.data();
    got.out_len = b.out_len.data();
    got.chunk = p.fixed.chunk_size;
    got.whole = b.placed / got.chunk;
    // A short chunk is the last record only where the input ended; after a
    // failed read it is dropped with the rest.
    got.tail = got.input_ended ? b.placed % got.chunk : 0;
    got.stride = record_room;
    got.packed = p.fixed.packed;
    return got;
}

void io_batch_done(const io_batch &done, bool last)
{
    pipeline &p = the_pipeline;
    cipher_part &c = p.cipher;
    batch &b = *c.held;
    c.held = nullptr;
    b.records_out = static_cast<std::size_t>(done.out_len - b.out_len.data());
    if (last)
        b.flags |= batch_end;
    c.last_handed = (b.flags & batch_last) != 0;
    p.shared.counts.hand_on(stage_cipher, b.flags != batch_full);
    write_on_cipher_thread(p, !c.last_handed);
}

io_status io_finish()
{
    pipeline &p = the_pipeline;
    if (!p.cipher.running)
        return io_status::write_error;
    // A writer still waiting for a last batch would wait for ever.
    if (!p.cipher.last_handed)
        stop_all(p.fixed, p.shared);
    join_all(p);
    return p.shared.write_failed || !p.cipher.last_handed ? io_status::write_error : io_status::ok;
}

void io_abort()
{
    pipeline &p = the_pipeline;
    if (!p.cipher.running)
        return;
    stop_all(p.fixed, p.shared);
    join_all(p);
}
