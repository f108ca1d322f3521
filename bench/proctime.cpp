// Runs a command and prints its wall time, the CPU time of its whole process
// tree (every thread, and every child it waited for) and its peak resident
// set size. The shell's clock gives wall time alone and GNU time counts in
// hundredths of a second, too coarse for a short run or for telling the cost
// of a thread apart.
//
// usage: proctime [-n runs] [-i infile] [-o outfile] [-u path] command [argument...]
//   -n  run the command this many times, one after the other; the figures
//       are per run (the peak memory is the largest of any run)
//   -i  the command's standard input comes from infile; default /dev/null
//   -o  its standard output goes to outfile, created or emptied; default /dev/null
//   -u  remove path before each run, outside the timing, so that a run never
//       writes over the pages of an earlier run's output
//
// Prints one line: wall, user and system seconds, then the peak resident set
// size in KiB. Exits 1 when the command cannot be started or does not exit
// with status 0, 2 on a wrong command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char **environ;

namespace
{

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int decimal = 10;
constexpr mode_t output_mode = 0666;
constexpr double ns_per_second = 1e9;
constexpr double us_per_second = 1e6;

struct options {
    long runs = 1;
    const char *input = "/dev/null";
    const char *output = "/dev/null";
    const char *remove = nullptr;
    char **command = nullptr;
};

struct figures {
    double wall = 0;
    double user = 0;
    double sys = 0;
    long peak_kib = 0;
};

[[noreturn]] void usage()
{
    std::fputs(
        "usage: proctime [-n runs] [-i infile] [-o outfile] [-u path] command [argument...]\n",
        stderr);
    std::exit(exit_usage);
}

double seconds(const timespec &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / ns_per_second;
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / us_per_second;
}

options parse(int argc, char **argv)
{
    options o;
    int opt;
    // The leading '+' stops at the command, whose own options are its own.
    while ((opt = getopt(argc, argv, "+n:i:o:u:")) != -1) {
        switch (opt) {
        case 'n': {
            char *end = nullptr;
            errno = 0;
            o.runs = std::strtol(optarg, &end, decimal);
            if (errno != 0 || end == optarg || *end != '\0' || o.runs < 1)
                usage();
            break;
        }
        case 'i': o.input = optarg; break;
        case 'o': o.output = optarg; break;
        case 'u': o.remove = optarg; break;
        default: usage();
        }
    }
    if (optind >= argc)
        usage();
    o.command = argv + optind;
    return o;
}

// One run, its figures added to the totals; false, with a message, when it
// failed.
bool run_once(const options &o, figures &total)
{
    if (o.remove != nullptr && unlink(o.remove) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "proctime: cannot remove %s: %s\n", o.remove, std::strerror(errno));
        return false;
    }
    // Opened here, outside the timing, as a shell opens a redirection before
    // the command starts.
    const int in = open(o.input, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "proctime: cannot open %s: %s\n", o.input, std::strerror(errno));
        return false;
    }
    const int out = open(o.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, output_mode);
    if (out < 0) {
        std::fprintf(stderr, "proctime: cannot open %s: %s\n", o.output, std::strerror(errno));
        close(in);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

    timespec start{};
    timespec stop{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, o.command[0], &actions, nullptr, o.command, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    close(out);
    if (error != 0) {
        std::fprintf(stderr, "proctime: cannot run %s: %s\n", o.command[0], std::strerror(error));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "proctime: wait4: %s\n", std::strerror(errno));
            return false;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &stop);

    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "proctime: %s killed by signal %d\n", o.command[0], WTERMSIG(status));
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "proctime: %s exited with status %d\n", o.command[0],
                     WEXITSTATUS(status));
        return false;
    }
    total.wall += seconds(stop) - seconds(start);
    total.user += seconds(usage.ru_utime);
    total.sys += seconds(usage.ru_stime);
    total.peak_kib = std::max(total.peak_kib, usage.ru_maxrss);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    figures total;
    for (long i = 0; i < o.runs; ++i) {
        if (!run_once(o, total))
            return exit_failure;
    }
    const auto runs = static_cast<double>(o.runs);
    std::printf("%.6f %.6f %.6f %ld\n", total.wall / runs, total.user / runs, total.sys / runs,
                total.peak_kib);
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
}
