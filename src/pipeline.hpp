// Reading and writing beside the thread making the cipher calls: a writer
// drains the records behind the pass, a reader (when asked for) fills
// batches of whole chunks ahead of it, and a bounded ring of fixed batches
// lies between each of them and the pass.
#pragma once

#include <cstddef>

// The most one record can take in the output: a chunk and its padding.
constexpr std::size_t io_record_room = 1024;

constexpr int io_ok = 0;
constexpr int io_read_error = 1;
constexpr int io_write_error = 2;
constexpr int io_thread_error = 3;

struct io_chunk {
    const unsigned char *data;
    // chunk_size bytes, or fewer for the last chunk of the input (0 at its end).
    std::size_t len;
    // io_ok, or the failure that ended the stream before a whole chunk.
    int status;
};

// Starts the writer on out_fd, and with read_ahead a reader on in_fd;
// without it the pass reads for itself. chunk_size is at most io_record_room.
// io_ok, or io_thread_error when the system refused the writer thread; a
// reader that cannot be started leaves the pass reading for itself.
int io_start(int in_fd, int out_fd, std::size_t chunk_size, int read_ahead);

// The next chunk of the input. Its bytes stay valid until the next call.
io_chunk io_next_chunk();

// Room for the next record, io_record_room bytes; null once writing failed.
unsigned char *io_out_room();

// The record just placed in the room holds len bytes.
void io_commit(std::size_t len);

// Hands over the last records, waits until the writer has written them all,
// ends both threads and closes the output: io_ok or io_write_error.
int io_finish();

// Ends both threads without writing what is left; any time, any number of
// times. Like io_finish, it wipes every batch: they held plaintext one way.
void io_abort();
