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
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace morvane_test
{

namespace
{

void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

shell_result run_shell(const std::string &line, const std::string &dir, const std::string &input,
                       const std::vector<std::string> &env)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "POSIXLY_CORRECT=", 16) != 0)
            envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        const char *argv[] = {"sh", "-c", line.c_str(), nullptr};
        execve("/bin/sh", const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed and drain at once, so that neither side blocks on a full pipe.
    shell_result result{0, {}, {}};
    std::size_t fed = 0;
    int to_child = in[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    int from_out = out[0], from_err = err[0];
    signal(SIGPIPE, SIG_IGN);
    while (from_out >= 0 || from_err >= 0 || to_child >= 0) {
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
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string scratch_dir::path(const std::string &name) const
{
    return dir + "/" + name;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

running_tool::~running_tool()
{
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
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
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
