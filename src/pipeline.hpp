// Reading and writing beside the thread making the cipher calls. The records
// pass through one ring of batches (ring.hpp): a reader places each chunk at
// its record's place, the cipher thread ciphers it where it lies
// (decrypting, from an input slot of its own into the batch), and a writer
// writes the records as they stand. A run of less than one batch has no
// thread at all, and decrypting reads on the cipher thread (see
// doc/threads.md).
#pragma once

#include "format.hpp"

#include <cstddef>
#include <cstdint>

struct output_sink;

// The longest chunk io_start takes: each record has room for this many
// bytes, before and after ciphering.
constexpr std::size_t io_max_chunk = record_size;

// Which way a run ciphers. io_start derives from it the chunk size, how
// the chunks are read and how the writer waits.
enum class direction { encrypting, decrypting };

// How a step of the run went.
enum class io_status { ok, read_error, write_error, thread_error };

// A batch handed to the cipher loop. status: ok, read_error (after the whole
// chunks before it), or write_error with no batch at all.
struct io_batch {
    io_status status;
    // The input ended with this batch.
    bool input_ended;
    // The cursor over the records, which only the functions below read and
    // move. in is where the next record's bytes lie, out is where they go
    // once ciphered, and out_len is where their ciphered length goes. whole
    // counts the whole chunks left, each chunk bytes long. tail is the
    // length of the short record that ends the stream, or 0 when there is
    // none.
    const unsigned char *in;
    unsigned char *out;
    std::uint16_t *out_len;
    std::size_t whole;
    std::size_t tail;
    std::size_t chunk;
    // The distance from one record to the next in the batch, which is also
    // the room each record has.
    std::size_t stride;
    // Decrypting, each record's bytes follow the one before, from out on.
    bool packed;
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
    bool last;
};

// Starts the run from in_fd into out. The input comes in chunks, each short
// of io_max_chunk by the padding block when encrypting, but for a short
// last one. ok, or thread_error when the system refused the eventfd that
// stops whoever waits on an input that can block, or the writer thread of
// a regular input of one batch or more; either way nothing has been written.
// The sink is the writer's until io_finish or io_abort.
//
// A regular input of less than one batch runs with no thread at all. Any
// other input runs without threads until it has given one batch, and only
// then are they started: whether they start depends on its length alone.
// A thread that cannot be started then leaves its work to the cipher
// thread, as a reader that cannot be started always does.
io_status io_start(int in_fd, output_sink &out, direction dir);

// The next batch to cipher; its records are the cipher loop's until
// io_batch_done.
io_batch io_next_batch();

// The batch's next record, in order: false once none is left.
inline bool io_next_record(const io_batch &b, io_record &r)
{
    if (b.whole == 0 && b.tail == 0)
        return false;
    r.last = b.whole == 0;
    r.in = b.in;
    r.out = b.out;
    r.len = r.last ? b.tail : b.chunk;
    r.room = b.stride;
    return true;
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
void io_batch_done(const io_batch &done, bool last);

// Waits until the writer has written every record handed on and ends the
// threads: ok, or write_error when a write failed or the last batch never
// went.
io_status io_finish();

// Ends the threads without writing what is left; any time, any number of
// times. Like io_finish, it wipes every byte placed in a batch: they held
// plaintext one way.
void io_abort();
