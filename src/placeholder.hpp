// The standard descriptors the tool starts without, and the names that lead
// back to them. /dev/null stands in for each, opened the wrong way round;
// /dev/stdin, /dev/fd/N, /proc/self/fd/N and the like open that /dev/null
// anew the right way round, where it would read as an empty input or take
// the whole output. A file opened by name is checked here, so that a closed
// descriptor stays closed under every name. Nothing here writes a message.
#pragma once

#include <sys/stat.h>

// Each closed standard descriptor taken with /dev/null: standard input
// write-only, so that reading it fails, standard output and error read-only,
// so that writing them fails. 0, or -1 when /dev/null cannot be opened.
int placeholders_hold();

// Whether the file that path opened, as fstat saw it in st, is a placeholder
// reached again through a descriptor's link, rather than /dev/null itself.
bool placeholder_reached(const char *path, const struct stat &st);

// fd now fails as the closed descriptor does: every read with reading set,
// else every write. 0, or -1 when no such descriptor could be made.
int placeholder_refuse(int fd, bool reading);
