// A mode of the fault shim: when the process exits, after the tool's own
// exit path and every atexit handler, it scans the process's writable memory
// for markers and reports where it found them.
//
//   MORVANE_SCAN=HEX[,HEX...]    the markers, in hexadecimal
//   MORVANE_SCAN_REPORT=PATH     the report, written at exit
//   MORVANE_SCAN_WHOLE=1         read every page of each mapping (below)
//
// A report line is "found M ADDRESS MAPPING" for a copy of marker M (from 0)
// at ADDRESS, at most one per page and a few per marker and mapping, then "scanned BYTES
// MAPPINGS".
//
// Only pages the kernel holds for the process are read (present or swapped
// out, as /proc/self/pagemap tells): a page never touched holds nothing,
// and reading it would only make the kernel map it. Under qemu-user the page
// map is the emulator's own, which tells of the guest's pages only now and
// then: there every page of each writable mapping is read. The markers are held
// complemented, so that the scan never finds its own copy; and the scan
// calls the kernel directly, past this shim's wrappers and anyone else's.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

constexpr std::size_t max_markers = 4;
constexpr std::size_t max_marker_size = 256;
constexpr int max_reported = 8; // copies per marker and mapping
// /proc/self/maps of the tool runs to a few kilobytes.
constexpr std::size_t maps_size = 256 * 1024;
constexpr std::size_t pagemap_entries = 4096;
constexpr std::uint64_t page_present = std::uint64_t{1} << 63;
constexpr std::uint64_t page_swapped = std::uint64_t{1} << 62;
constexpr std::size_t report_line_size = 512;
constexpr int hex_base = 16;
constexpr int offset_half_bits = 32;

struct marker {
    std::array<unsigned char, max_marker_size> complement;
    std::size_t size;
    int reported;
    // One copy a page is reported, so that copies in places the emulator
    // shows as one mapping (static storage and the heap after it) are each
    // seen.
    std::uintptr_t last_page;
};
std::array<marker, max_markers> markers;
std::size_t marker_count;
int report_fd = -1;
int scan_whole;
std::uintptr_t page_size;

std::array<char, maps_size> maps;
std::array<std::uint64_t, pagemap_entries> pagemap;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A setting the scan cannot read would make every scan pass vacuously.
void parse_markers(const char *spec)
{
    for (const char *p = spec; *p != 0;) {
        if (marker_count == max_markers)
            std::abort();
        marker &m = markers[marker_count++];
        m.size = 0;
        while (*p != 0 && *p != ',') {
            const int hi = hex_digit(p[0]);
            const int lo = p[1] != 0 ? hex_digit(p[1]) : -1;
            if (hi < 0 || lo < 0 || m.size == max_marker_size)
                std::abort();
            m.complement[m.size++] = static_cast<unsigned char>(~(hi * hex_base + lo));
            p += 2;
        }
        if (m.size == 0)
            std::abort();
        if (*p == ',')
            p++;
    }
}

void report(const char *line, std::size_t n)
{
    syscall(SYS_write, report_fd, line, n);
}

const char *mapping_name(const char *line)
{
    // The name, if any, follows the five fields before it.
    const char *p = line;
    for (int field = 0; field < 5 && *p != 0 && *p != '\n'; field++) {
        while (*p != ' ' && *p != 0 && *p != '\n')
            p++;
        while (*p == ' ')
            p++;
    }
    return p;
}

void scan_range(const unsigned char *begin, const unsigned char *end, const char *name,
                std::size_t name_len)
{
    for (std::size_t k = 0; k < marker_count; k++) {
        marker &m = markers[k];
        if (static_cast<std::size_t>(end - begin) < m.size)
            continue;
        const auto first = static_cast<unsigned char>(~m.complement[0]);
        for (const unsigned char *p = begin; p + m.size <= end; p++) {
            if (*p != first)
                continue;
            std::size_t i = 1;
            while (i < m.size && p[i] == static_cast<unsigned char>(~m.complement[i]))
                i++;
            const auto page = reinterpret_cast<std::uintptr_t>(p) / page_size;
            if (i < m.size || (m.reported > 0 && page == m.last_page) ||
                m.reported++ >= max_reported)
                continue;
            m.last_page = page;
            std::array<char, report_line_size> line;
            const int n =
                std::snprintf(line.data(), line.size(), "found %zu %p %.*s\n", k,
                              static_cast<const void *>(p), static_cast<int>(name_len), name);
            if (n > 0)
                report(line.data(), static_cast<std::size_t>(n));
        }
    }
}

// The runs of pages the process holds in one mapping, each scanned whole so
// that a copy across two pages is found.
std::size_t scan_mapping(int pagemap_fd, std::uintptr_t start, std::uintptr_t end, const char *name,
                         std::size_t name_len)
{
    for (std::size_t k = 0; k < marker_count; k++)
        markers[k].reported = 0;
    if (scan_whole) {
        scan_range(reinterpret_cast<const unsigned char *>(start),
                   reinterpret_cast<const unsigned char *>(end), name, name_len);
        return end - start;
    }
    std::size_t scanned = 0;
    std::uintptr_t run = 0;
    bool in_run = false;
    for (std::uintptr_t page = start; page < end;) {
        const std::size_t want = std::min<std::size_t>(
            pagemap_entries, static_cast<std::size_t>((end - page) / page_size));
        const std::uint64_t offset = page / page_size * sizeof(std::uint64_t);
        // preadv takes the offset as two words on every architecture (a
        // 64-bit kernel ignores the high one), where pread64's 64-bit
        // argument goes in a register pair on some 32-bit ones and not on
        // others.
        iovec into{pagemap.data(), want * sizeof(std::uint64_t)};
        const long got =
            syscall(SYS_preadv, pagemap_fd, &into, 1, static_cast<unsigned long>(offset),
                    static_cast<unsigned long>(offset >> offset_half_bits));
        if (got <= 0)
            break;
        const std::size_t entries = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
        for (std::size_t i = 0; i < entries; i++, page += page_size) {
            const bool held = (pagemap[i] & (page_present | page_swapped)) != 0;
            if (held && !in_run) {
                run = page;
                in_run = true;
            } else if (!held && in_run) {
                scan_range(reinterpret_cast<const unsigned char *>(run),
                           reinterpret_cast<const unsigned char *>(page), name, name_len);
                scanned += page - run;
                in_run = false;
            }
        }
    }
    if (in_run) {
        scan_range(reinterpret_cast<const unsigned char *>(run),
                   reinterpret_cast<const unsigned char *>(end), name, name_len);
        scanned += end - run;
    }
    return scanned;
}

void scan()
{
    page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const long maps_fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    const long pagemap_fd =
        syscall(SYS_openat, AT_FDCWD, "/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (maps_fd < 0 || pagemap_fd < 0)
        std::abort();
    // Read whole before the scan starts: the scan itself maps nothing.
    std::size_t len = 0;
    for (long r; (r = syscall(SYS_read, maps_fd, maps.data() + len, maps.size() - 1 - len)) > 0;)
        len += static_cast<std::size_t>(r);
    if (len == maps.size() - 1)
        std::abort();
    maps[len] = 0;

    std::size_t scanned = 0;
    int mappings = 0;
    for (char *line = maps.data(); *line != 0;) {
        char *eol = std::strchr(line, '\n');
        if (eol == nullptr)
            eol = line + std::strlen(line);
        unsigned long start = 0, end = 0;
        std::array<char, 5> perms{};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms.data()) == 3 && perms[0] == 'r' &&
            perms[1] == 'w') {
            const char *name = mapping_name(line);
            scanned += scan_mapping(static_cast<int>(pagemap_fd), start, end, name,
                                    static_cast<std::size_t>(eol - name));
            mappings++;
        }
        line = *eol == 0 ? eol : eol + 1;
    }
    std::array<char, report_line_size> line;
    const int n = std::snprintf(line.data(), line.size(), "scanned %zu %d\n", scanned, mappings);
    if (n > 0)
        report(line.data(), static_cast<std::size_t>(n));
    syscall(SYS_close, maps_fd);
    syscall(SYS_close, pagemap_fd);
}

// Read at start, while the environment is there as the tool found it.
__attribute__((constructor)) void scan_setup()
{
    const char *spec = std::getenv("MORVANE_SCAN");
    const char *path = std::getenv("MORVANE_SCAN_REPORT");
    if (spec == nullptr || *spec == 0)
        return;
    if (path == nullptr || *path == 0)
        std::abort();
    parse_markers(spec);
    const char *whole = std::getenv("MORVANE_SCAN_WHOLE");
    scan_whole = whole != nullptr && *whole == '1';
    constexpr mode_t report_mode = 0644;
    report_fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, report_mode));
    if (report_fd < 0)
        std::abort();
    // Above the descriptors a run opens, as the shim's log is.
    constexpr int report_fd_floor = 101;
    const long fd = syscall(SYS_fcntl, report_fd, F_DUPFD_CLOEXEC, report_fd_floor);
    syscall(SYS_close, report_fd);
    report_fd = static_cast<int>(fd);
    if (report_fd < 0)
        std::abort();
}

__attribute__((destructor)) void scan_at_exit()
{
    if (report_fd >= 0)
        scan();
}

} // namespace
