// Reading and writing beside the thread making the cipher calls. The records
// pass through one ring of batches (ring.hpp): a reader places each chunk at
// its record's place, the pass ciphers it where it lies (decrypting, from an
// input slot of its own into the batch), and a writer writes the records as
// they stand. A small regular input runs with no thread at all, and
// decrypting reads on the pass's own thread (see doc/threads.md).
#pragma once

#include <cstddef>
#include <cstdint>

// The stride of the records in a batch: the most one record can take in the
// output, a chunk and its padding.
constexpr std::size_t io_record_room = 1024;
// Records a batch holds.
constexpr std::size_t io_batch_records = 128;

constexpr int io_ok = 0;
constexpr int io_read_error = 1;
constexpr int io_write_error = 2;
constexpr int io_thread_error = 3;
// The input ended with this batch.
constexpr int io_end = 4;

struct io_batch {
    // Record i at data + i * io_record_room, chunk_size bytes each.
    unsigned char *data;
    // Where the ciphered records go. Packed, each follows the one before,
    // from out on; otherwise record i goes back where it lies (out == data),
    // since the library allows its output on its input, not beside it.
    unsigned char *out;
    int packed;
    // Whole chunks in the batch.
    std::size_t records;
    // Bytes of a short last chunk after them; 0 when there is none.
    std::size_t tail;
    // io_ok, io_end, io_read_error (after the whole chunks before it), or
    // io_write_error with no batch at all.
    int status;
    // The pass sets out_len[i] to the bytes record i holds once ciphered.
    std::uint16_t *out_len;
};

// Starts the run on in_fd and out_fd. read_ahead asks for a reader thread;
// without it, and for a regular input of less than one batch, the pass reads
// for itself. empty_first: out_fd is a file written in place, emptied just
// before its first byte, or at the end of a complete run with no output.
// io_ok, or io_thread_error when the system refused the writer thread; a
// reader that cannot be started leaves the pass reading for itself.
int io_start(int in_fd, int out_fd, std::size_t chunk_size, int read_ahead, int empty_first);

// The next batch to cipher; its bytes are the pass's until io_batch_done.
io_batch io_next_batch();

// The first records_out records of the batch are ciphered and go to the
// output; last: no batch follows, whatever the input held.
void io_batch_done(std::size_t records_out, int last);

// Waits until the writer has written every record handed on, ends the
// threads and closes the output: io_ok or io_write_error. complete: the run
// succeeded, so that an output file written in place is emptied even when
// nothing was written to it.
int io_finish(int complete);

// Ends the threads without writing what is left; any time, any number of
// times. Like io_finish, it wipes every byte placed in a batch: they held
// plaintext one way.
void io_abort();
