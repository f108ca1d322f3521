// The -o file's replacement in process, through the sink as the program
// drives it: which name a path resolves to across links, what is written in
// place, a directory moved and a name changed between the open and the
// commit, and the descriptors a second -o leaves. Each row sets up its
// scratch directory with the shell and looks at it again afterwards.
#include "environment.hpp"
#include "output.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace
{

using morvane_test::read_file;

const std::string written = "the run's whole output\n";
const std::string old_bytes = "old\n";

// prefix followed by n, appended rather than summed: GCC 12's release
// build warns about a string sum it inlines.
std::string numbered(const std::string &prefix, int n)
{
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The descriptors open in this process, found without /proc.
std::vector<int> open_fds()
{
    constexpr int highest = 1024;
    std::vector<int> fds;
    for (int fd = 0; fd < highest; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            fds.push_back(fd);
    return fds;
}

// Whether any descriptor of this process refers to the file ino.
bool held_open(ino_t ino)
{
    for (const int fd : open_fds()) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_ino == ino)
            return true;
    }
    return false;
}

// One run's output from the open of -o to its commit, as main drives the
// sink; the commit's signals are given back to the test afterwards.
class Replace : public testing::Test
{
  protected:
    morvane_test::scratch_dir scratch;
    output_sink sink{};
    struct stat st {
    };
    sigset_t mask{};

    void SetUp() override
    {
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        output_standard(sink);
    }
    void TearDown() override
    {
        output_discard(sink);
        if (sink.fd >= 0 && sink.fd != STDOUT_FILENO)
            close(sink.fd);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    }

    void setup(const std::string &line)
    {
        const morvane_test::shell_result r = scratch.sh(line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
    }
    std::string look(const std::string &line)
    {
        return scratch.sh(line).out;
    }

    int open(const std::string &path)
    {
        return output_open(path.c_str(), st, sink);
    }
    // The whole output written, the writer's copy closed, the name taken.
    int finish()
    {
        std::string bytes = written;
        iovec v = {bytes.data(), bytes.size()};
        if (output_write(sink, std::span(&v, 1)) != 0 || output_close(sink, true) != 0)
            return -1;
        return output_commit(sink);
    }
};

struct chain_case {
    const char *name;
    const char *setup;  // in the scratch directory
    const char *target; // given to -o
    const char *lands;  // the file that gets the output
    bool replaced;      // a new file takes the name, rather than written in place
    const char *links;  // `find -type l` with targets after the run, as before it
};

void PrintTo(const chain_case &c, std::ostream *os)
{
    *os << c.name;
}

const chain_case chain_cases[] = {
    {"new_name", "", "out", "out", true, ""},
    {"existing_file", "echo old >f", "f", "f", true, ""},
    {"relative_link", "echo old >f && ln -s f l", "l", "f", true, "./l f\n"},
    {"chain_of_three", "echo old >f && ln -s f a && ln -s a b && ln -s b c", "c", "f", true,
     "./a f\n./b a\n./c b\n"},
    {"link_into_a_directory", "mkdir d && echo old >d/f && ln -s d/f l", "l", "d/f", true,
     "./l d/f\n"},
    // A link's text is read from the link's own directory, not the caller's.
    {"link_relative_to_its_own_directory", "mkdir d e && echo old >e/f && ln -s ../e/f d/l", "d/l",
     "e/f", true, "./d/l ../e/f\n"},
    {"link_up_a_directory", "mkdir d && echo old >f && ln -s ../f d/l", "d/l", "f", true,
     "./d/l ../f\n"},
    {"absolute_link", "echo old >f && ln -s \"$PWD/f\" l", "l", "f", true, "ABS"},
    {"link_through_a_linked_directory",
     "mkdir real && echo old >real/f && ln -s real d && ln -s d/f l", "l", "real/f", true,
     "./d real\n./l d/f\n"},
    {"dangling_link_makes_its_target", "ln -s new l", "l", "new", true, "./l new\n"},
    {"dangling_chain_into_a_directory", "mkdir d && ln -s d/m l && ln -s n d/m", "l", "d/n", true,
     "./d/m n\n./l d/m\n"},
    // Replacing a file with other names would split them: written in place.
    {"hard_linked_file_in_place", "echo old >f && ln f g", "f", "f", false, ""},
    {"link_to_a_hard_linked_file_in_place", "echo old >f && ln f g && ln -s g l", "l", "g", false,
     "./l g\n"},
};

class ReplaceChain : public Replace, public testing::WithParamInterface<chain_case>
{
};

TEST_P(ReplaceChain, OutputLandsAtTheEndOfTheLinks)
{
    const chain_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(setup(c.setup));
    const std::string links_before = look("find . -type l -printf '%p %l\\n' | sort");
    const std::string lands = scratch.path(c.lands);
    const ino_t before = inode_of(lands);
    ASSERT_EQ(open(scratch.path(c.target)), 0) << std::strerror(errno);
    EXPECT_EQ(sink.replacement.way != output_way::in_place, c.replaced);
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(read_file(lands), written);
    if (before != 0) {
        EXPECT_EQ(inode_of(lands) != before, c.replaced);
    }
    if (std::string(c.links) != "ABS") {
        EXPECT_EQ(links_before, c.links);
    }
    EXPECT_EQ(look("find . -type l -printf '%p %l\\n' | sort"), links_before);
    EXPECT_EQ(look("find . -name '.morvane-*'"), "");
    if (std::string(c.setup).find("ln f g") != std::string::npos) {
        EXPECT_EQ(read_file(scratch.path("g")), written);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceChain, testing::ValuesIn(chain_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The kernel follows at most 40 links in one path. Resolved one link at a
// time, a chain of 39 still names a file, which is replaced; one of 40 is
// left to open, which follows them all and writes the file in place; one
// of 41 cannot be opened at all.
struct hops_case {
    int links;
    int opened;
    bool replaced;
};

class ReplaceHops : public Replace, public testing::WithParamInterface<hops_case>
{
};

TEST_P(ReplaceHops, LinkLimit)
{
    const hops_case &c = GetParam();
    std::string line = numbered("echo old >l0 && i=0; while [ $i -lt ", c.links);
    line += " ]; do n=$((i + 1)); ln -s l$i l$n; i=$n; done";
    ASSERT_NO_FATAL_FAILURE(setup(line));
    const ino_t before = inode_of(scratch.path("l0"));
    ASSERT_EQ(open(scratch.path(numbered("l", c.links))), c.opened);
    if (c.opened != 0) {
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(read_file(scratch.path("l0")), old_bytes);
        return;
    }
    EXPECT_EQ(sink.replacement.way != output_way::in_place, c.replaced);
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(read_file(scratch.path("l0")), written);
    EXPECT_EQ(inode_of(scratch.path("l0")) != before, c.replaced);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceHops,
                         testing::Values(hops_case{39, 0, true}, hops_case{40, 0, false},
                                         hops_case{41, -1, false}),
                         [](const auto &info) { return numbered("links_", info.param.links); });

// Whether dir leads into /proc. Where it does not, the row's link would
// dangle, and the tool would make the file it names: never outside the
// scratch directory.
bool on_procfs(const char *dir)
{
    struct statfs fs;
    return statfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A link into /proc stands for a descriptor, not a name: the file the
// descriptor holds is written in place, whatever name it has.
class ReplaceProc : public Replace, public testing::WithParamInterface<const char *>
{
};

TEST_P(ReplaceProc, LinkToADescriptorIsWrittenInPlace)
{
    if (!on_procfs(GetParam()))
        MORVANE_CANNOT_RUN(std::string(GetParam()) + " does not lead into /proc here");
    ASSERT_NO_FATAL_FAILURE(setup("echo old >f"));
    const int fd = ::open(scratch.path("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ino_t before = inode_of(scratch.path("f"));
    ASSERT_EQ(symlink(numbered(GetParam(), fd).c_str(), scratch.path("l").c_str()), 0);
    ASSERT_EQ(open(scratch.path("l")), 0) << std::strerror(errno);
    EXPECT_EQ(sink.replacement.way, output_way::in_place);
    ASSERT_EQ(finish(), 0);
    close(fd);
    EXPECT_EQ(read_file(scratch.path("f")), written);
    EXPECT_EQ(inode_of(scratch.path("f")), before);
    EXPECT_EQ(look("ls -A"), "f\nl\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceProc, testing::Values("/proc/self/fd/", "/dev/fd/"),
                         [](const auto &info) {
                             return std::string(info.param)[1] == 'p' ? "proc_self_fd" : "dev_fd";
                         });

// Removes dir/name and all below it through descriptors, for a tree deeper
// than any path can name.
void remove_tree(int dir, const char *name)
{
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(dir, name, 0);
        return;
    }
    std::vector<std::string> names;
    if (DIR *d = fdopendir(dup(fd))) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    for (const std::string &n : names)
        remove_tree(fd, n.c_str());
    close(fd);
    unlinkat(dir, name, AT_REMOVEDIR);
}

// Two links, each shorter than PATH_MAX, lead to a file whose whole path
// is longer: it is replaced all the same, since every step goes through
// the directory the last one opened.
TEST_F(Replace, TargetPathLongerThanPathMax)
{
    constexpr int depth = 24;
    constexpr int half = depth / 2;
    const std::string part(200, 'p');
    // Removed however the row ends: the scratch directory's own removal
    // goes by paths, which this tree outgrows.
    struct tree_removal {
        const std::string &top;
        std::string name;
        ~tree_removal()
        {
            const int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            remove_tree(fd, name.c_str());
            close(fd);
        }
    } removal{scratch.dir, numbered(part, 0)};
    std::string first;
    std::string second;
    int dir = ::open(scratch.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < depth; i++) {
        const std::string name = numbered(part, i);
        (i < half ? first : second) += name + "/";
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0700), 0) << std::strerror(errno);
        const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        ASSERT_GE(next, 0);
        dir = next;
        if (i == half - 1) {
            ASSERT_EQ(symlink((first + "hop").c_str(), scratch.path("hop").c_str()), 0);
        }
    }
    ASSERT_GT(scratch.dir.size() + first.size() + second.size(), std::size_t{PATH_MAX});
    // The second link sits in the middle of the tree.
    {
        int mid = ::open(scratch.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < half; i++) {
            const int next =
                openat(mid, numbered(part, i).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(mid);
            mid = next;
        }
        ASSERT_EQ(symlinkat((second + "out").c_str(), mid, "hop"), 0);
        close(mid);
    }
    const int old = openat(dir, "out", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(old, 0);
    ASSERT_EQ(write(old, old_bytes.data(), old_bytes.size()),
              static_cast<ssize_t>(old_bytes.size()));
    close(old);
    struct stat before;
    ASSERT_EQ(fstatat(dir, "out", &before, 0), 0);

    EXPECT_EQ(open(scratch.path("hop")), 0) << std::strerror(errno);
    EXPECT_NE(sink.replacement.way, output_way::in_place);
    EXPECT_EQ(finish(), 0);

    std::array<char, 64> got{};
    const int out = openat(dir, "out", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(out, 0);
    const ssize_t n = read(out, got.data(), got.size());
    close(out);
    EXPECT_EQ(std::string(got.data(), n > 0 ? static_cast<std::size_t>(n) : 0), written);
    struct stat after;
    EXPECT_EQ(fstatat(dir, "out", &after, 0), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    close(dir);
}

// The directory is held from the open: moved away and replaced by another
// before the commit, the output still lands in the one that was opened.
struct swap_case {
    const char *name;
    const char *setup;
    const char *swap;
};

void PrintTo(const swap_case &c, std::ostream *os)
{
    *os << c.name;
}

const swap_case swap_cases[] = {
    {"existing_file_directory_renamed", "mkdir d && echo old >d/f", "mv d was && mkdir d"},
    {"new_name_directory_renamed", "mkdir d", "mv d was && mkdir d"},
    {"existing_file_directory_swapped_for_a_link",
     "mkdir d other && echo old >d/f && echo other >other/f", "mv d was && ln -s other d"},
};

class ReplaceSwap : public Replace, public testing::WithParamInterface<swap_case>
{
};

TEST_P(ReplaceSwap, OutputLandsWhereTheDirectoryWas)
{
    ASSERT_NO_FATAL_FAILURE(setup(GetParam().setup));
    const std::string before_d = look("ls -A d; cat other/f 2>/dev/null");
    ASSERT_EQ(open(scratch.path("d/f")), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(setup(GetParam().swap));
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(read_file(scratch.path("was/f")), written);
    EXPECT_EQ(look("ls -A was"), "f\n");
    // What the name d holds now is left as it came.
    EXPECT_EQ(look("ls -A d; cat other/f 2>/dev/null"),
              std::string(GetParam().swap).find("ln -s") != std::string::npos ? before_d : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSwap, testing::ValuesIn(swap_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The name looked up again at the commit: only the file it held at the open
// is replaced, a name taken meanwhile is never overwritten, and one removed
// meanwhile is made anew. A refused commit leaves no trace of the run's
// own file: no name, and no descriptor holding it.
struct identity_case {
    const char *name;
    const char *setup;
    const char *target;
    const char *meanwhile;
    int committed;
    const char *after; // the target's bytes after the commit, "" for the run's
};

void PrintTo(const identity_case &c, std::ostream *os)
{
    *os << c.name;
}

const identity_case identity_cases[] = {
    {"another_file_renamed_over_the_name", "echo old >f", "f", "echo other >g && mv g f", -1,
     "other\n"},
    {"new_name_taken_meanwhile", "", "n", "echo other >n", -1, "other\n"},
    {"link_planted_at_a_new_name", "echo keep >k", "n", "ln -s k n", -1, "keep\n"},
    {"name_removed_meanwhile", "echo old >f", "f", "rm f", 0, ""},
    {"name_unchanged", "echo old >f", "f", "true", 0, ""},
};

class ReplaceIdentity : public Replace, public testing::WithParamInterface<identity_case>
{
};

TEST_P(ReplaceIdentity, OnlyTheFileSeenAtTheOpenIsReplaced)
{
    const identity_case &c = GetParam();
    MORVANE_NEEDS_PROC("to name an anonymous file");
    ASSERT_NO_FATAL_FAILURE(setup(c.setup));
    ASSERT_EQ(open(scratch.path(c.target)), 0) << std::strerror(errno);
    ASSERT_NE(sink.replacement.way, output_way::in_place);
    struct stat own;
    ASSERT_EQ(fstat(sink.fd, &own), 0);
    ASSERT_NO_FATAL_FAILURE(setup(c.meanwhile));
    const std::string names = look("ls -A");
    EXPECT_EQ(finish(), c.committed);
    EXPECT_EQ(read_file(scratch.path(c.target)), *c.after != 0 ? c.after : written);
    EXPECT_EQ(look("ls -A"),
              c.committed == 0 && std::string(c.meanwhile) == "rm f" ? "f\n" : names);
    if (c.committed != 0) {
        EXPECT_FALSE(held_open(own.st_ino)) << "the run's own file is still open";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceIdentity, testing::ValuesIn(identity_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A second -o gives up the first: every descriptor the first opened for its
// output is closed, and nothing it would have made appears.
struct second_case {
    const char *name;
    const char *setup;
    const char *first;
};

void PrintTo(const second_case &c, std::ostream *os)
{
    *os << c.name;
}

const second_case second_cases[] = {
    {"first_a_new_name", "", "a"},
    {"first_written_in_place", "echo old >a && ln a a2", "a"},
};

class ReplaceSecond : public Replace, public testing::WithParamInterface<second_case>
{
};

TEST_P(ReplaceSecond, SecondOutputClosesTheFirstsDescriptors)
{
    ASSERT_NO_FATAL_FAILURE(setup(GetParam().setup));
    const std::string names = look("ls -A");
    const std::size_t before = open_fds().size();
    // The second output alone first, in a sink of its own: what it opens.
    output_sink only{};
    output_standard(only);
    struct stat only_st;
    ASSERT_EQ(output_open(scratch.path("b").c_str(), only_st, only), 0);
    const std::size_t second_alone = open_fds().size() - before;
    output_discard(only);
    close(only.fd);
    ASSERT_EQ(open_fds().size(), before);
    ASSERT_EQ(open(scratch.path(GetParam().first)), 0);
    ASSERT_GT(open_fds().size(), before);
    ASSERT_EQ(open(scratch.path("b")), 0);
    EXPECT_EQ(open_fds().size(), before + second_alone);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(read_file(scratch.path("b")), written);
    EXPECT_EQ(look("ls -A | grep -vx b"), names);
    if (!names.empty()) {
        EXPECT_EQ(read_file(scratch.path("a")), old_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSecond, testing::ValuesIn(second_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
