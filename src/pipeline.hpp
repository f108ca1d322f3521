// Reading and writing beside the thread making the cipher calls. The records
// pass through one ring of batches (ring.hpp): a reader places each chunk at
// its record's place, the cipher thread ciphers it where it lies
// (decrypting, from an input slot of its own into the batch), and a writer
// writes the records as they stand. A small regular input runs with no
// thread at all, and decrypting reads on the cipher thread (see
// doc/threads.md).
#pragma once

#include <cstddef>
#include <cstdint>

struct output_sink;

// The longest chunk io_start takes: each record has room for this many
// bytes, before and after ciphering.
constexpr std::size_t io_max_chunk = 1024;

constexpr int io_ok = 0;
constexpr int io_read_error = 1;
constexpr int io_write_error = 2;
constexpr int io_thread_error = 3;

// A batch handed to the cipher loop. status: io_ok, io_read_error (after
// the whole chunks before it), or io_write_error with no batch at all.
struct io_batch {
    int status;
    // The input ended with this batch.
    int input_ended;
    // Where the records stand, for the functions below alone: the next
    // record's bytes, where they go once ciphered and where their length
    // goes, whole chunks left, then the bytes of a short last record (or 0).
    const unsigned char *in;
    unsigned char *out;
    std::uint16_t *out_len;
    std::size_t whole;
    std::size_t tail;
    std::size_t chunk;
    // From one record to the next in the batch: the room each has.
    std::size_t stride;
    // Decrypting, each record's bytes follow the one before, from out on.
    int packed;
};

// One record of a batch, for the cipher loop.
struct io_record {
    const unsigned char *in;
    // Where its ciphered bytes go: in itself, since the library allows its
    // output on its input, or a place of their own right after the record
    // before, never overlapping in.
    unsigned char *out;
    std::size_t len;
    // The most bytes out may take.
    std::size_t room;
    // The short record that ends the stream, for the library's finishing
    // call.
    int last;
};

// Starts the run from in_fd into out, the input in chunks of chunk_size
// bytes (io_max_chunk at most) but for a short last one. read_ahead asks
// for a reader thread; without it, and for a regular input of less than one
// batch, the cipher thread reads for itself. io_ok, or io_thread_error when
// the system refused the writer thread, or the eventfd that stops whoever
// waits on an input that can block; a reader that cannot be started
// leaves the cipher thread reading for itself. The sink is the writer's
// until io_finish or io_abort.
int io_start(int in_fd, output_sink &out, std::size_t chunk_size, int read_ahead);

// The next batch to cipher; its records are the cipher loop's until
// io_batch_done.
io_batch io_next_batch();

// The batch's next record, in order: 1, or 0 once none is left.
inline int io_next_record(const io_batch &b, io_record &r)
{
    if (b.whole == 0 && b.tail == 0)
        return 0;
    r.last = b.whole == 0;
    r.in = b.in;
    r.out = b.out;
    r.len = r.last ? b.tail : b.chunk;
    r.room = b.stride;
    return 1;
}

// The record io_next_record gave is ciphered into out_len bytes. Inline: it
// runs once a record, beside a cipher call of a few hundred cycles.
inline void io_record_done(io_batch &b, std::size_t out_len)
{
    *b.out_len++ = static_cast<std::uint16_t>(out_len);
    b.in += b.stride;
    b.out += b.packed ? out_len : b.stride;
    if (b.whole > 0)
        b.whole--;
    else
        b.tail = 0;
}

// The records done so far go to the output; last: no batch follows,
// whatever the input held.
void io_batch_done(const io_batch &b, int last);

// Waits until the writer has written every record handed on and ends the
// threads: io_ok, or io_write_error when a write failed or the last batch
// never went.
int io_finish();

// Ends the threads without writing what is left; any time, any number of
// times. Like io_finish, it wipes every byte placed in a batch: they held
// plaintext one way.
void io_abort();
