/*
 * Starts child processes with posix_spawn and, for shell command lines, carries their input and
 * output over pipes. Each start goes through spawn, which builds the environment from the tests'
 * own plus the caller's settings; a later setting of a name wins, and scratch_dir relies on this
 * by placing its defaults first. run_shell stays with its child until the output ends and then
 * reaps it, while running_tool leaves the child running and keeps its pid for a later wait or for
 * its destructor.
 */
#include "shell.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program that uses it.
extern char **environ;

namespace morvane_test
{

const char *const tool_path = MORVANE_PATH;
const char *const fault_shim_path = FAULT_SHIM_PATH;

namespace
{

// Reads errno, so call it before anything else can change that value.
void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// $MORVANE and $SHIM, then env.
std::vector<std::string> with_programs(const std::vector<std::string> &env)
{
    std::vector<std::string> all = {std::string("MORVANE=") + tool_path,
                                    std::string("SHIM=") + fault_shim_path};
    // The caller's settings go last because child_environment lets the later of two equal names
    // win.
    all.insert(all.end(), env.begin(), env.end());
    return all;
}

} // namespace

std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    // A setting without '=' counts whole as its name, since find then gives npos.
    const auto name_of = [](const std::string &setting) {
        return setting.substr(0, setting.find('='));
    };
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        env.emplace_back(*e);
    std::erase_if(env, [&](const std::string &e) { return name_of(e) == "POSIXLY_CORRECT"; });
    for (const auto &setting : extra) {
        // Erasing before adding leaves one entry per name set here: with A=1 inherited and A=2,
        // A=3 in extra, only A=3 remains.
        std::erase_if(env, [&](const std::string &e) { return name_of(e) == name_of(setting); });
        env.push_back(setting);
    }
    return env;
}

// child.argv must hold at least the program's path, which posix_spawn takes as it stands, without
// searching PATH. The caller owns the returned pid and has to reap it.
pid_t spawn(const child_spec &child)
{
    std::vector<std::string> env = child_environment(child.env);
    std::vector<std::string> args = child.argv;
    // The pointers lead into the strings of env and args, so neither vector may change or go away
    // before posix_spawn returns.
    const auto pointers = [](std::vector<std::string> &strings) {
        std::vector<char *> p;
        for (auto &s : strings)
            p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    const std::vector<char *> envp = pointers(env);
    const std::vector<char *> argv = pointers(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input has no file form, hence the null. For the other two a descriptor in fds takes
    // precedence over a file name.
    const std::string *files[3] = {nullptr, &child.out_file, &child.err_file};
    for (int fd = 0; fd < 3; fd++) {
        if (child.fds[fd] >= 0)
            posix_spawn_file_actions_adddup2(&actions, child.fds[fd], fd);
        else if (files[fd] != nullptr && !files[fd]->empty())
            posix_spawn_file_actions_addopen(&actions, fd, files[fd]->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Last, so that the files above are named from where the test runs.
    if (!child.dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, child.dir.c_str());
    // The test runner may ignore or block signals (SIGPIPE, or SIGINT in a
    // background job); a command a user types starts with neither.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        // posix_spawn returns its error number instead of setting errno, where fail looks for it.
        errno = spawned;
        fail(("cannot start " + child.argv[0]).c_str());
    }
    return pid;
}

shell_result run_shell(const std::string &line, const std::string &dir, const std::string &input,
                       const std::vector<std::string> &env)
{
    // Close-on-exec keeps the child from inheriting the test's pipe ends; holding a copy of in[1],
    // it would never see the end of its own input.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    pid_t pid = -1;
    try {
        pid = spawn({.argv = {"/bin/sh", "-c", line},
                     .env = env,
                     .dir = dir,
                     .fds = {in[0], out[1], err[1]}});
    } catch (...) {
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        throw;
    }
    // The child has its own copies now. An out[1] or err[1] left open here would keep the reads
    // below from ever reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed and drain at once, so that neither side blocks on a full pipe.
    shell_result result{0, {}, {}};
    std::size_t fed = 0;
    int to_child = in[1];
    // With nothing to feed, the child sees end of file at once instead of waiting for input.
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    int from_out = out[0], from_err = err[0];
    // Makes a write to a child that has stopped reading fail with EPIPE instead of killing the
    // test. The setting holds for the whole process and stays after return; spawn undoes it for
    // children.
    signal(SIGPIPE, SIG_IGN);
    while (from_out >= 0 || from_err >= 0 || to_child >= 0) {
        // poll skips entries with a negative descriptor and reports no events for them, so a
        // closed stream can keep its place in the array.
        pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (to_child >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(to_child, input.data() + fed, input.size() - fed);
            if (w > 0)
                fed += static_cast<std::size_t>(w);
            if (w < 0 || fed == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
        int *sources[2] = {&from_out, &from_err};
        std::string *sinks[2] = {&result.out, &result.err};
        // Output i sits at fds[i + 1], after the input. POLLHUP counts as readable because data
        // may remain in the pipe after the writer has gone; only a read of 0 or an error closes
        // the stream. A background process that inherited the stream holds the loop open until it
        // ends too.
        for (int i = 0; i < 2; i++) {
            if (*sources[i] < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t r = read(*sources[i], buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            } else {
                close(*sources[i]);
                *sources[i] = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    // A shell ended by SIGKILL, signal 9, gives 137, the same number a shell reports for a command
    // of its own killed that way.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Takes the error_code form, so that a failed removal does not throw out of a destructor and end
// the test program.
scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string scratch_dir::path(const std::string &name) const
{
    return dir + "/" + name;
}

shell_result scratch_dir::sh(const std::string &line, const std::string &input,
                             const std::vector<std::string> &env) const
{
    return run_shell(line, dir, input, with_programs(env));
}

shell_result scratch_dir::sh_in(const std::string &sub, const std::string &line,
                                const std::vector<std::string> &env) const
{
    return run_shell(line, path(sub), {}, with_programs(env));
}

// Replaces $MORVANE with a whole command prefix, so the line must use it unquoted for the shell to
// split it into words. The preload thus reaches the tool and not the shell around it. This setting
// follows the one from with_programs and wins; a MORVANE in env would win in turn.
shell_result scratch_dir::logged(const std::string &line, const std::vector<std::string> &env) const
{
    std::vector<std::string> all = {std::string("MORVANE=env LD_PRELOAD=") + fault_shim_path +
                                    " MORVANE_FAULT_LOG=" + path("log") + " " + tool_path};
    all.insert(all.end(), env.begin(), env.end());
    return sh(line, {}, all);
}

std::vector<shim_call> scratch_dir::log() const
{
    return parse_shim_log(read_file(path("log")));
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // directory_iterator gives names in no set order; sorting lets a test compare the list
    // directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Any argv in io is replaced. Call it once per object, as a second start would overwrite the first
// child's pid.
void running_tool::start(const std::vector<std::string> &args, child_spec io)
{
    io.argv = {tool_path};
    io.argv.insert(io.argv.end(), args.begin(), args.end());
    pid = spawn(io);
}

running_tool::~running_tool()
{
    // The check matters beyond skipping work: kill with pid -1 would signal every process the test
    // may signal.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int running_tool::wait_status()
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgets the reaped pid, which the system may reuse, so that the destructor does not kill a
    // stranger. A second call without a new start would wait for any child, as waitpid reads -1
    // that way.
    pid = -1;
    return status;
}

int running_tool::wait()
{
    const int status = wait_status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int running_tool::open_input_fifo(const std::string &fifo, std::string &why)
{
    constexpr auto poll_interval = std::chrono::milliseconds(10);
    constexpr auto give_up_after = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + give_up_after;
    for (;;) {
        // A FIFO opens for writing without waiting only once it has a reader.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Only the open had to be non-blocking; with the flag cleared, a large write waits for
            // the tool to read.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // ENXIO means no reader yet and is worth another try; another error, such as a missing
        // FIFO, ends the attempt at once.
        if (errno != ENXIO) {
            why = std::string("open: ") + std::strerror(errno);
            return -1;
        }
        if (waitpid(pid, nullptr, WNOHANG) != 0) {
            why = "the tool ended before its input";
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            why = "the tool never opened its input";
            return -1;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string make_temp_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/morvane-test-XXXXXX";
    // mkdtemp writes the name it chose over the X's in pattern, which is then the result.
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    return pattern;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // An empty file sets the fail bit on s, not on f, and still gives an empty string.
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

} // namespace morvane_test
