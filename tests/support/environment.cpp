#include "environment.hpp"

#include "shell.hpp"

#include <cstdlib>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace morvane_test
{

bool under_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && *ci != 0;
}

bool unprivileged_run()
{
    const char *unprivileged = std::getenv("MORVANE_UNPRIVILEGED");
    return unprivileged != nullptr && *unprivileged != 0;
}

std::string needs_root()
{
    return geteuid() == 0 ? std::string() : "needs root";
}

std::string needs_proc()
{
    struct statfs fs;
    if (statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
        return {};
    return "needs /proc (no procfs mounted here)";
}

std::string private_mounts()
{
    const shell_result r = run_shell("unshare -m --propagation private true", "/");
    if (r.status != 0)
        return "needs a private mount namespace (" + r.err.substr(0, r.err.find('\n')) + ")";
    return {};
}

std::string make_device_nodes(const std::string &dir)
{
    // `: >null` opens the new node, since mknod can succeed on a nodev mount where opening is
    // refused.
    const shell_result r = run_shell("mknod null c 1 3 && mknod full c 1 7 && : >null", dir);
    if (r.status != 0)
        return "cannot make or open device nodes in " + dir + ": " + r.err;
    return {};
}

std::string with_own_dev(const std::string &line)
{
    if (geteuid() != 0)
        return line;
    std::string quoted = "'";
    for (const char c : line)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return "unshare -m --propagation private sh -c '"
           "mount -t tmpfs -o mode=755 morvane-dev /dev && mknod -m 666 /dev/null c 1 3 && "
           "ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin && "
           "ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr && "
           "exec sh -c \"$0\"' " +
           quoted;
}

} // namespace morvane_test
