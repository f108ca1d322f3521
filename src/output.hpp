// The -o file: replaced by a new file that takes its name once the run has
// succeeded, or written where it is. Which, and what a failed run leaves, is
// the man page's description of -o (doc/morvane.1).
#pragma once

#include <sys/stat.h>

// Opens the output for path: the descriptor the writer gets, or -1 when it
// can be opened neither way. st is the file the name refers to, for the
// same-file checks, or the new file when the name does not exist yet.
int output_open(const char *path, struct stat &st);

// Whether the output is written where it is, and so must be emptied first.
int output_in_place();

// The new file takes the name, after the writer closed its copy: 0, or -1
// when it could not.
int output_commit();

// Whatever a failed run was writing goes; any time, any number of times.
void output_discard();
