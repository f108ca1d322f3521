// The output, from its opening to its final close: standard output, or the
// -o file, replaced by a new file that takes its name once the run has
// succeeded (replace.hpp), or written where it is. Which, and what a failed
// run leaves, is the man page's description of -o (doc/morvane.1).
#pragma once

#include "replace.hpp"

#include <span>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

// The output from its opening to its final close. The writer's while the
// run goes on; the cipher thread's before and after.
struct output_sink {
    int fd;
    // A file written in place, emptied just before its first byte, or at
    // the end of a complete run that wrote none.
    bool empty_first;
    bool wrote_any;
    output_replacement replacement;
};

// Standard output: written where it is, never emptied.
void output_standard(output_sink &sink);

// Opens the output for path: 0, or -1 when it can be opened neither way (or
// the name is empty). st is the file the name refers to, for the same-file
// checks, or the new file when the name does not exist yet. The target's
// directory is held from here on. Whatever the sink held before, from
// output_standard or an earlier output_open, is discarded and closed first.
int output_open(const char *path, struct stat &st, output_sink &sink);

// Where the next byte lands in a regular file, or -1 for any other output.
off_t output_offset(const output_sink &sink);

// Writes all of v: 0, or -1 once a write failed.
int output_write(output_sink &sink, std::span<iovec> v);

// The final close, whose error a delayed write may surface (as on NFS):
// 0, or -1. complete: the run succeeded, so that a file written in place is
// emptied even when nothing was written to it.
int output_close(output_sink &sink, bool complete);

// The new file takes the name, after the sink was closed: 0, or -1 when it
// could not, or when the name now holds another file than the one it held
// at the open, or a new name was taken meanwhile. From its success on, the
// run has succeeded: the signals that end a run, SIGPIPE among them, are
// held until the exit, for any output.
int output_commit(output_sink &sink);

// Whatever a failed run was writing goes; any time, any number of times.
void output_discard(output_sink &sink);
