// The memory scan's control: a program that leaves what it read on standard
// input in each kind of place the scan must look at (static storage, the
// heap, the stack) and its arguments where the runtime put them, wipes
// nothing, and says on standard error where each copy lies.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace
{

constexpr std::size_t probe_size = 4096;
std::array<char, probe_size> in_static;

} // namespace

// Never freed, and visible outside, so the copy cannot be optimised away.
char *probe_on_heap;

int main(int argc, char **argv)
{
    std::array<char, probe_size> on_stack;
    probe_on_heap = new char[probe_size];
    const ssize_t n = read(STDIN_FILENO, in_static.data(), in_static.size());
    if (n <= 0)
        return 1;
    std::memcpy(on_stack.data(), in_static.data(), static_cast<std::size_t>(n));
    std::memcpy(probe_on_heap, in_static.data(), static_cast<std::size_t>(n));
    // Where each copy lies, for the scan's findings to be judged by address:
    // an emulator's map of the process may label no heap.
    std::fprintf(stderr, "static %p %zu\nheap %p %zu\nstack %p %zu\n",
                 static_cast<void *>(in_static.data()), probe_size,
                 static_cast<void *>(probe_on_heap), probe_size,
                 static_cast<void *>(on_stack.data()), probe_size);
    if (argc > 1)
        std::fprintf(stderr, "argument %p %zu\n", static_cast<void *>(argv[1]),
                     std::strlen(argv[1]));
    // Handing the stack copy to the kernel keeps it from being optimised away.
    return write(STDOUT_FILENO, on_stack.data(), static_cast<std::size_t>(n)) == n ? 0 : 1;
}
