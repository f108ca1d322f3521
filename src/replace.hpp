// The -o file's replacement, from the open to the commit: the name resolved
// once and its directory held, the new file beside the target with the old
// one's owner, ACL and attributes, the signals that would leave a temporary
// name behind, and the commit that gives the new file the name. Which file
// is replaced and which written in place is the man page's description of
// -o (doc/morvane.1). Nothing here writes a message.
#pragma once

#include <array>
#include <climits>

#include <sys/stat.h>
#include <sys/types.h>

// How the -o file is written. A regular file, or a name not there yet, gets
// a new file in the same directory, which takes the name only when the run
// has succeeded: anonymous (O_TMPFILE) while it is written, else under a
// temporary name. Anything else is written where it is.
enum class output_way { in_place, anonymous, named };

// The new file that replaces the -o file, from the open to the commit. Its
// directory and temporary name are replace.cpp's own, where a signal handler
// finds them.
struct output_replacement {
    output_way way;
    // The new file, kept open here (the writer closes its own copy); an
    // anonymous one also through an O_PATH descriptor, for its link at the
    // end once the file is closed.
    int file_fd;
    int path_fd;
    // The target's last name in the held directory.
    std::array<char, NAME_MAX + 1> target_name;
    // The file the name held when -o was read: only that file is replaced.
    bool replacing;
    dev_t replaced_dev;
    ino_t replaced_ino;
    // The replaced file's mode, given to the new file after its last write:
    // a write by anyone without CAP_FSETID clears the set-id bits.
    mode_t replaced_mode;
    bool mode_pending;
};

// Nothing to replace: an output written where it is.
constexpr output_replacement no_replacement = {
    output_way::in_place, -1, -1, {}, false, 0, 0, 0, false};

// The descriptor to write the output for path to, or -1 when it can be
// opened neither way (or the name is empty). A new file that is to take the
// name is described in r, whose directory is held from here on; r stays
// no_replacement for an output written in place. st is the file the name
// refers to, for the same-file checks, or the new file when the name does
// not exist yet. r must hold nothing (no_replacement, or after
// replace_discard).
int replace_open(const char *path, struct stat &st, output_replacement &r);

// The new file takes the name, once the writer's copy was closed: 0, or -1
// when it could not, or when the name now holds another file than the one
// it held at the open, or a new name was taken meanwhile. From its success
// on, the run has succeeded: the signals that end a run, SIGPIPE among
// them, are held until the exit, for any output.
int replace_commit(output_replacement &r);

// Whatever a failed run was writing goes, and the directory is let go; any
// time, any number of times.
void replace_discard(output_replacement &r);
