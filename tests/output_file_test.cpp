// The -o file across a run that is interrupted or fails, on both ways the
// tool makes the new file: anonymous (O_TMPFILE), and under a temporary name
// where the fault shim refuses O_TMPFILE. Whatever happens, the name keeps
// its old bytes and its directory gains nothing.
#include "environment.hpp"
#include "oracle.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using morvane_test::read_file;
using morvane_test::write_file;

const std::string old_bytes = "yesterday's complete backup\n";
// Several of the pipeline's batches, so that records reach the new file
// before the tool waits for more input.
constexpr std::size_t fed_bytes = 3 << 20;
const std::string named_prefix = ".morvane-";

struct way {
    const char *name;
    bool named; // O_TMPFILE refused through the shim
};
const way ways[] = {{"anonymous", false}, {"named", true}};
// The shim's setting that takes the named way.
const std::string refuse_tmpfile = "tmpfile:1:EOPNOTSUPP";

// The tool's environment on the given way.
std::vector<std::string> way_env(const way &w)
{
    if (!w.named)
        return {};
    return {std::string("LD_PRELOAD=") + morvane_test::fault_shim_path,
            "MORVANE_FAULT=" + refuse_tmpfile};
}

void PrintTo(const way &w, std::ostream *os)
{
    *os << w.name;
}

// A scratch directory: the output's own directory d/ holding only `old`,
// the input FIFO and the tool's standard error beside it.
struct scratch : morvane_test::scratch_dir {
    scratch()
    {
        std::filesystem::create_directory(out_dir());
        write_file(out_dir() + "/old", old_bytes);
    }
    std::string out_dir() const
    {
        return path("d");
    }

    // Runs a command line in d/ on the given way. A line that fails a call
    // of its own with $SHIM, the fault shim, keeps the way's beside it with
    // ${MORVANE_FAULT:+$MORVANE_FAULT,}.
    morvane_test::shell_result sh_on(const way &w, const std::string &line) const
    {
        return sh_in("d", line, way_env(w));
    }
};

class Interrupted : public testing::TestWithParam<std::tuple<way, int>>
{
};

TEST_P(Interrupted, LeavesTheOldFileAndNoDebris)
{
    const auto [w, sig] = GetParam();
    if (!w.named)
        MORVANE_NEEDS_PROC("to name an anonymous file");
    const scratch s;
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The tool starts as a user's shell would start it, whatever signals the
    // test runner ignores or blocks.
    morvane_test::running_tool tool;
    tool.start({"-p", "secret", "-o", s.out_dir() + "/old", fifo},
               {.env = way_env(w), .err_file = s.path("err")});

    // The tool opens its input after the -o file, so once a writer gets the
    // FIFO open the new file exists.
    std::string why;
    const int writer = tool.open_input_fifo(fifo, why);
    ASSERT_GE(writer, 0) << why << "; " << read_file(s.path("err"));
    // Every byte is taken by the tool before write returns the last time;
    // the FIFO then stays open, so the tool waits for more.
    const std::string data(fed_bytes, 'x');
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(writer, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }

    const auto during = morvane_test::list_dir(s.out_dir());
    const bool named = std::any_of(during.begin(), during.end(), [](const std::string &n) {
        return n.starts_with(named_prefix);
    });
    EXPECT_EQ(during.size(), named ? 2u : 1u);
    if (named != w.named) {
        close(writer);
        if (!w.named)
            GTEST_SKIP() << "no O_TMPFILE in " << s.dir;
        FAIL() << "the shim did not make the tool take a temporary name";
    }

    ASSERT_EQ(kill(tool.pid, sig), 0);
    const int status = tool.wait_status();
    close(writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "status " << status << "; stderr: " << read_file(s.path("err"));
    EXPECT_EQ(morvane_test::list_dir(s.out_dir()), std::vector<std::string>{"old"});
    EXPECT_EQ(read_file(s.out_dir() + "/old"), old_bytes);
}

// After SIGKILL only the anonymous file leaves nothing behind. Every
// signal that ends a run and can be caught removes the temporary name, not
// only those a user types.
const std::tuple<way, int> interruptions[] = {
    {ways[0], SIGINT},  {ways[0], SIGTERM}, {ways[0], SIGHUP},  {ways[0], SIGKILL},
    {ways[0], SIGUSR1}, {ways[1], SIGINT},  {ways[1], SIGTERM}, {ways[1], SIGHUP},
    {ways[1], SIGUSR1}, {ways[1], SIGALRM},
};

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::ValuesIn(interruptions),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    sigabbrev_np(std::get<1>(info.param));
                         });

// The same run ended by a failure, and run to success: command lines in the
// output's directory, on each way of making the new file.
struct finish_case {
    const char *name;
    const char *setup;
    const char *line;
    int status;
    const char *after; // its standard output must be after_out
    const char *after_out;
    int needs = 0; // needs_* flags
};

// What a case needs of the machine: root, or a file system that takes ACLs
// or user.* attributes (tried on a file of the output's directory).
constexpr int needs_root = 1;
constexpr int needs_acl = 2;
constexpr int needs_attributes = 4;

// The checks after a run that must have replaced `old`: a new inode, whose
// ACL and user attributes print as the old file's did.
#define SAME_ACL_AND_ATTRIBUTES                                                                    \
    "! ls -i old | cmp -s - ../inode && getfacl -cpn old | cmp - ../acl && "                       \
    "getfattr -d old | cmp - ../attr && "
#define SAVE_ACL_AND_ATTRIBUTES                                                                    \
    " && ls -i old >../inode && getfacl -cpn old >../acl && getfattr -d old >../attr"

void PrintTo(const finish_case &c, std::ostream *os)
{
    *os << c.name;
}

const finish_case finish_cases[] = {
    {"read_error", "mkdir ../dir", "$MORVANE -p secret -o old ../dir", 1, "cat old; ls -A",
     "yesterday's complete backup\nold\n"},
    {"read_error_on_a_missing_output", "mkdir ../dir", "$MORVANE -p secret -o new ../dir", 1,
     "ls -A", "old\n"},
    {"wrong_key", "printf 'attack at dawn\\n' | $MORVANE -p right - >../ct 2>/dev/null",
     "$MORVANE -d -p wrong -o old ../ct", 1, "cat old; ls -A",
     "yesterday's complete backup\nold\n"},
    {"refused_run", "", "$MORVANE -p '' -o old /dev/null", 1, "cat old; ls -A",
     "yesterday's complete backup\nold\n"},
    {"success_keeps_the_mode", "chmod 640 old",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     "stat -c %a old; ls -A", "640\nold\n"},
    {"success_new_file_with_the_umask", "",
     "umask 027; printf 'attack at dawn\\n' | $MORVANE -p secret -o new - && "
     "$MORVANE -d -p secret new",
     0, "stat -c %a new; ls -A", "640\nnew\nold\n"},
    // The ACL's copy drops these bits; the mode is set after it.
    {"success_keeps_set_id_and_sticky_bits", "chmod 7640 old",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     "stat -c %a old; ls -A", "7640\nold\n"},
    // Root replacing another user's file puts a new file in its place, with
    // the old owner and group; a group alone that differs is given back too.
    {"success_keeps_owner_and_group", "chown 1234:5678 old && ls -i old >../inode",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     "! ls -i old | cmp -s - ../inode && stat -c %u:%g old; ls -A", "1234:5678\nold\n", needs_root},
    {"success_keeps_a_group_of_its_own", "chgrp 5678 old && ls -i old >../inode",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     "! ls -i old | cmp -s - ../inode && stat -c %u:%g old; ls -A", "0:5678\nold\n", needs_root},
    // Replaced, another user's file is not written in place: a read error
    // after some batches leaves every old byte.
    {"read_error_on_another_users_file", "chown 1234 old && head -c 3000000 /dev/zero >../big",
     "LD_PRELOAD=$SHIM MORVANE_FAULT=${MORVANE_FAULT:+$MORVANE_FAULT,}read:3:EIO "
     "$MORVANE -p secret -o old ../big",
     1, "cat old; stat -c %u old; ls -A", "yesterday's complete backup\n1234\nold\n", needs_root},
    // An ACL that cannot be given to a new file: the file is written in
    // place, and keeps it.
    {"failed_acl_copy_writes_in_place", "setfacl -m u:1234:r old && ls -i old >../inode",
     "printf 'attack at dawn\\n' | LD_PRELOAD=$SHIM "
     "MORVANE_FAULT=${MORVANE_FAULT:+$MORVANE_FAULT,}xattr:1:EIO $MORVANE -p secret -o old - && "
     "$MORVANE -d -p secret old",
     0, "ls -i old | cmp - ../inode && getfacl -cpn old | grep 1234; ls -A", "user:1234:r--\nold\n",
     needs_acl},
    {"success_keeps_the_acl", "setfacl -m u:1234:r,g:5678:rw old" SAVE_ACL_AND_ATTRIBUTES,
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     SAME_ACL_AND_ATTRIBUTES "getfacl -cpn old | grep 1234; ls -A", "user:1234:r--\nold\n",
     needs_acl},
    {"success_keeps_user_attributes",
     "setfattr -n user.comment -v nightly old && setfattr -n user.empty "
     "old" SAVE_ACL_AND_ATTRIBUTES,
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     SAME_ACL_AND_ATTRIBUTES "getfattr -n user.comment --only-values old; echo; ls -A",
     "nightly\nold\n", needs_attributes},
    // A new file takes the directory's default ACL, with the mask of the
    // mode it was made with; the replaced file's own ACL is what counts.
    {"success_in_a_directory_with_a_default_acl",
     "setfacl -d -m u:1234:rw . && rm old && printf old >old" SAVE_ACL_AND_ATTRIBUTES,
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     SAME_ACL_AND_ATTRIBUTES "getfacl -cpn old | grep -e 1234 -e mask; ls -A",
     "user:1234:rw-\nmask::rw-\nold\n", needs_acl},
    // Without an ACL of its own, the replaced file had only its mode: the
    // ACL the new file took from the directory's default goes.
    {"success_without_an_acl_in_a_directory_with_a_default_acl",
     "setfacl -d -m u:1234:rw ." SAVE_ACL_AND_ATTRIBUTES,
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - && $MORVANE -d -p secret old", 0,
     SAME_ACL_AND_ATTRIBUTES "getfacl -cpn old | grep -e 1234 -e mask; ls -A", "old\n", needs_acl},
    // A run started with hangups ignored, as nohup starts it, outlives one.
    {"success_with_hangups_ignored", "mkfifo ../fifo",
     "{ (trap '' HUP; exec $MORVANE -p secret -o old ../fifo) & } && exec 3>../fifo && "
     "kill -HUP $! && printf 'attack at dawn\\n' >&3 && exec 3>&- && wait $! && "
     "$MORVANE -d -p secret old",
     0, "ls -A", "old\n"},
    // Another file of the temporary names' pattern is someone else's.
    // A signal that comes once the new file has its name waits for the
    // exit: the run has succeeded, and says so.
    {"sigint_at_the_rename_is_held", "",
     "printf 'attack at dawn\\n' | LD_PRELOAD=$SHIM "
     "MORVANE_FAULT=${MORVANE_FAULT:+$MORVANE_FAULT,}rename:1:SIGINT $MORVANE -p secret -o old - "
     "2>../err && grep -qx '1 blocks encrypted' ../err && $MORVANE -d -p secret old 2>/dev/null",
     0, "ls -A", "old\n"},
    {"sigterm_at_the_rename_is_held", "",
     "printf 'attack at dawn\\n' | LD_PRELOAD=$SHIM "
     "MORVANE_FAULT=${MORVANE_FAULT:+$MORVANE_FAULT,}rename:1:SIGTERM $MORVANE -p secret -o old - "
     "2>../err && grep -qx '1 blocks encrypted' ../err && $MORVANE -d -p secret old 2>/dev/null",
     0, "ls -A", "old\n"},
    {"sighup_at_the_rename_is_held", "",
     "printf 'attack at dawn\\n' | LD_PRELOAD=$SHIM "
     "MORVANE_FAULT=${MORVANE_FAULT:+$MORVANE_FAULT,}rename:1:SIGHUP $MORVANE -p secret -o old - "
     "2>../err && grep -qx '1 blocks encrypted' ../err && $MORVANE -d -p secret old 2>/dev/null",
     0, "ls -A", "old\n"},
    {"success_beside_a_stale_temporary_name", "",
     "printf 'attack at dawn\\n' >../plain && "
     "sh -c 'printf stale >.morvane-$$-0 && exec \"$MORVANE\" -p secret -o old ../plain' && "
     "$MORVANE -d -p secret old",
     0, "cat .morvane-*; echo; ls -A | sed 's/-[0-9]*-0$/-PID-0/'", "stale\n.morvane-PID-0\nold\n"},
};

class Finished : public testing::TestWithParam<std::tuple<way, finish_case>>
{
};

TEST_P(Finished, LeavesOnlyWhatItShould)
{
    const auto [w, c] = GetParam();
    if (!w.named)
        MORVANE_NEEDS_PROC("to name an anonymous file");
    const scratch s;
    if ((c.needs & needs_root) != 0)
        MORVANE_NEEDS_ROOT("to give a file another owner or group");
    // A file system that refuses them cannot be asked to keep them.
    if ((c.needs & needs_acl) != 0 && s.sh(": >probe && setfacl -m u:1234:r probe").status != 0)
        GTEST_SKIP() << "the file system of " << s.dir << " takes no ACL";
    if ((c.needs & needs_attributes) != 0 &&
        s.sh(": >probe && setfattr -n user.probe probe").status != 0)
        GTEST_SKIP() << "the file system of " << s.dir << " takes no user attributes";
    if (*c.setup != 0) {
        const auto r = s.sh_on(w, c.setup);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto r = s.sh_on(w, c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.status == 0 ? "attack at dawn\n" : "");
    EXPECT_EQ(s.sh_on(w, c.after).out, c.after_out);
}

INSTANTIATE_TEST_SUITE_P(Runs, Finished,
                         testing::Combine(testing::ValuesIn(ways), testing::ValuesIn(finish_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Run in a mount namespace of the run's own: /proc an ordinary directory
// after it, as it is already where none was mounted.
#define UNMOUNT_PROC "{ test ! -e /proc/self || umount -l /proc; }"

// A new -o file gets what the shell's > gives a new file there: the
// directory's default ACL applied to 0666 where it has one, else 0666 less
// the umask. touch makes the file it is judged against, in the same place
// under the same umask. Without /proc the tool takes a temporary name.
struct new_file_way {
    const char *name;
    way taken;
    bool without_proc;
};
const new_file_way new_file_ways[] = {
    {"anonymous", ways[0], false}, {"named", ways[1], false}, {"without_proc", ways[0], true}};
const char *const umasks[] = {"022", "000", "077"};

void PrintTo(const new_file_way &w, std::ostream *os)
{
    *os << w.name;
}

class NewFile : public testing::TestWithParam<std::tuple<new_file_way, const char *, bool>>
{
};

TEST_P(NewFile, GetsWhatTouchGives)
{
    const auto [w, mask, default_acl] = GetParam();
    const scratch s;
    if (w.without_proc) {
#ifdef MORVANE_SANITIZED
        // The sanitizers' runtime reads /proc/self/maps as the process starts.
        GTEST_SKIP() << "runs only on a tool built without sanitizers";
#endif
        MORVANE_NEEDS_PRIVATE_MOUNTS("to hide /proc");
    } else if (!w.taken.named) {
        MORVANE_NEEDS_PROC("to name an anonymous file");
    }
    // The named user may read and write, the group read, others nothing.
    if (default_acl && s.sh_in("d", "setfacl -d -m u:1234:rw,g::r,o::- .").status != 0)
        GTEST_SKIP() << "the file system of " << s.dir << " takes no ACL";
    const auto setup = s.sh_on(w.taken, "printf 'attack at dawn\\n' >../plain && (umask " +
                                            std::string(mask) + " && touch touched)");
    ASSERT_EQ(setup.status, 0) << setup.err;
    const std::string run = std::string(w.without_proc ? "unshare -m --propagation private sh -c "
                                                         "'" UNMOUNT_PROC " && test ! -e "
                                                         "/proc/self/fd/0 && umask "
                                                       : "sh -c 'umask ") +
                            mask + " && exec \"$0\" \"$@\"' $MORVANE -p secret -o new ../plain";
    const auto r = s.sh_on(w.taken, run);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto made = s.sh_on(
        w.taken, "stat -c %A new && getfacl -cpn new && ls -A && $MORVANE -d -p secret new");
    const auto touched = s.sh_on(w.taken, "stat -c %A touched && getfacl -cpn touched");
    ASSERT_EQ(touched.status, 0) << touched.err;
    EXPECT_EQ(made.out, touched.out + "new\nold\ntouched\nattack at dawn\n");
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewFile,
                         testing::Combine(testing::ValuesIn(new_file_ways),
                                          testing::ValuesIn(umasks), testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_umask_" +
                                    std::get<1>(info.param) +
                                    (std::get<2>(info.param) ? "_default_acl" : "");
                         });

// An ordinary user replacing a set-id file of its own keeps its mode, which
// the kernel would clear at the first write if the new file had it then;
// the same file written in place (hard-linked) keeps what the shell's >
// leaves, judged on a twin written by cat. The user is uid 1234 with its own
// group where the tests run as root, else the one running them; it runs
// copies of the tool and the shim, since the build may lie where no one
// else can reach it.
struct set_id_way {
    const char *name;
    way taken;
    bool in_place;
};
const set_id_way set_id_ways[] = {
    {"anonymous", ways[0], false}, {"named", ways[1], false}, {"in_place", ways[0], true}};
const char *const set_id_modes[] = {"4750", "2750", "6750"};

void PrintTo(const set_id_way &w, std::ostream *os)
{
    *os << w.name;
}

class OrdinaryOwner : public testing::TestWithParam<std::tuple<set_id_way, const char *>>
{
};

TEST_P(OrdinaryOwner, KeepsSetIdBits)
{
    const auto [w, mode] = GetParam();
    if (!w.in_place && !w.taken.named)
        MORVANE_NEEDS_PROC("to name an anonymous file");
    const scratch s;
    const bool root = morvane_test::needs_root().empty();
    const auto setup = s.sh_in(
        "d",
        "mkdir ../bin && cp \"$MORVANE\" ../bin/morvane && cp \"$SHIM\" ../bin/shim.so && "
        "printf 'attack at dawn\\n' >../plain && chmod 644 ../plain" +
            std::string(root ? " && chmod 755 .. && chown 1234:1234 . && command -v setpriv" : ""));
    ASSERT_EQ(setup.status, 0) << setup.err;
    const std::string as_owner =
        root ? "env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS setpriv --reuid=1234 "
               "--regid=1234 --clear-groups "
             : "";
    const std::string way_env =
        w.taken.named ? "LD_PRELOAD=\"$PWD/../bin/shim.so\" MORVANE_FAULT=" + refuse_tmpfile + " "
                      : "";
    const std::string twins = w.in_place ? " && ln f f.twin && ln ref ref.twin" : "";
    const auto r = s.sh_in("d", as_owner + "sh -c 'printf old >f && printf old >ref && chmod " +
                                    mode + " f ref" + twins + " && cat ../plain >ref && " +
                                    way_env + "exec ../bin/morvane -p secret -o f ../plain'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "1 blocks encrypted\n");
    const auto after = s.sh_in("d", "stat -c '%a %u' f ref && ls -A && $MORVANE -d -p secret f");
    const std::string owner = std::to_string(root ? 1234 : geteuid());
    std::string by_cat = s.sh_in("d", "stat -c %a ref").out;
    by_cat.pop_back();
    const std::string names = w.in_place ? "f\nf.twin\nold\nref\nref.twin\n" : "f\nold\nref\n";
    EXPECT_EQ(after.out, (w.in_place ? by_cat : mode) + " " + owner + "\n" + by_cat + " " + owner +
                             "\n" + names + "attack at dawn\n")
        << after.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, OrdinaryOwner,
                         testing::Combine(testing::ValuesIn(set_id_ways),
                                          testing::ValuesIn(set_id_modes)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param);
                         });

// A file written in place (here a hard-linked one, whose twin shows what it
// holds) is emptied only when the first byte goes to it, or when a run with
// no output succeeds: a run that fails before its first byte leaves every
// byte of it, and one that succeeds leaves the output alone, the old file's
// longer tail gone.
struct in_place_case {
    const char *name;
    // $SHIM is the fault shim; $WRITER and $READER count the tool's
    // writer and reader among the threads started (a sanitizer may start
    // one of its own first).
    const char *line;
    int status;
    const char *err;
    const char *twin; // the file twin must hold afterwards
};

void PrintTo(const in_place_case &c, std::ostream *os)
{
    *os << c.name;
}

const in_place_case in_place_cases[] = {
    {"a_shorter_output_leaves_no_old_tail", "$MORVANE -p secret -o old small", 0,
     "1 blocks encrypted\n", "small.ct"},
    {"a_decrypted_output_leaves_no_old_tail", "$MORVANE -d -p secret -o old small.ct", 0,
     "1 blocks decrypted\n", "small"},
    {"an_empty_output_empties_it", ": >empty && $MORVANE -p secret -o old empty", 0,
     "0 blocks encrypted\n", "empty"},
    {"a_run_of_many_batches_writes_it_whole", "$MORVANE -p secret -o old large", 0,
     "2977 blocks encrypted\n", "large.ct"},
    {"a_wrong_key_keeps_it", "$MORVANE -d -p wrong -o old small.ct", 1,
     "unrecoverable error 16:-1\n", "old.was"},
    {"a_wrong_key_on_many_batches_keeps_it", "$MORVANE -d -p wrong -o old large.ct", 1,
     "unrecoverable error 1024:-1\n", "old.was"},
    {"a_read_error_at_the_start_keeps_it",
     "MORVANE_FAULT=read:1:EIO LD_PRELOAD=$SHIM $MORVANE -p secret -o old small", 1,
     "morvane: read error small\n", "old.was"},
    {"a_read_error_at_the_start_of_many_batches_keeps_it",
     "MORVANE_FAULT=read:1:EIO LD_PRELOAD=$SHIM $MORVANE -p secret -o old large", 1,
     "morvane: read error large\n", "old.was"},
    {"a_refused_writer_thread_keeps_it",
     "MORVANE_FAULT=thread:$WRITER+:EAGAIN LD_PRELOAD=$SHIM $MORVANE -p secret -o old large", 1,
     "morvane: cannot start a thread\n", "old.was"},
    {"a_refused_reader_thread_still_writes_it_whole",
     "MORVANE_FAULT=thread:$READER:EAGAIN LD_PRELOAD=$SHIM $MORVANE -p secret -o old large", 0,
     "2977 blocks encrypted\n", "large.ct"},
};

class WrittenInPlace : public testing::TestWithParam<in_place_case>,
                       protected morvane_test::scratch_dir
{
};

TEST_P(WrittenInPlace, EmptiedOnlyAtItsFirstByte)
{
    const in_place_case &c = GetParam();
    constexpr std::size_t large_size = 3000000;
    // The key buffer of -p secret.
    const std::string key = morvane_test::key_buffer("secret");
    const std::string small = "ten bytes\n";
    const std::string large = morvane_test::pattern_bytes(large_size);
    write_file(path("small"), small);
    write_file(path("large"), large);
    write_file(path("small.ct"), morvane_test::openssl_ciphertext(dir, key, 128, small));
    write_file(path("large.ct"), morvane_test::openssl_ciphertext(dir, key, 128, large));
    // Longer than any output but the large one's, which it is not a prefix of.
    const std::string old(5000, '\0');
    write_file(path("old"), old);
    write_file(path("old.was"), old);
    const auto probe = sh(
        "MORVANE_FAULT_LOG=probe.log LD_PRELOAD=$SHIM $MORVANE -p secret -o probe large "
        "2>/dev/null && n=$(grep -c '^thread ' probe.log) && echo \"WRITER=$((n - 1)) READER=$n\"");
    ASSERT_EQ(probe.status, 0) << probe.err;
    const auto r = sh(probe.out + " ln old twin && " + c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const std::string twin = read_file(path("twin"));
    EXPECT_TRUE(twin == read_file(path(c.twin))) << "twin holds " << twin.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Runs, WrittenInPlace, testing::ValuesIn(in_place_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Another user's file in a sticky directory, where only its owner could put
// a new file in its place: written in place, and kept its owner's. Its group
// is one the user could give a new file, so that only the owner tells. The
// other user runs a copy of the tool, since the build may lie where no one
// else can reach it.
TEST(OtherUsersFile, WrittenInPlace)
{
    const scratch s;
    MORVANE_NEEDS_ROOT("to run as another user");
    const auto setup = s.sh_in(
        "d",
        "chmod 755 .. && mkdir ../bin ../pub && chmod 1777 ../pub && cp \"$MORVANE\" ../bin/ && "
        "printf 'attack at dawn\\n' >../plain && chmod 644 ../plain && cp old ../pub/old && "
        "chmod 666 ../pub/old && chown 0:65534 ../pub/old && stat -c %i ../pub/old >../inode && "
        "command -v setpriv");
    ASSERT_EQ(setup.status, 0) << setup.err;
    // A sanitizer's log would go to a folder this user cannot write to; its
    // findings then show on standard error, which is checked.
    const auto r =
        s.sh_in("pub", "env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS setpriv --reuid=65534 "
                       "--regid=65534 --clear-groups ../bin/" +
                           std::filesystem::path(morvane_test::tool_path).filename().string() +
                           " -p secret -o old ../plain");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "1 blocks encrypted\n");
    const auto after =
        s.sh_in("pub", "stat -c %i old | cmp - ../inode && stat -c '%u:%g %a' old && "
                       "ls -A && $MORVANE -d -p secret old");
    EXPECT_EQ(after.out, "0:65534 666\nold\nattack at dawn\n") << after.err;
}

// Where /proc is no procfs: a rescue system or a chroot that never mounted
// it (an ordinary directory, on the same device as the files, which is what
// a scratch directory mounted over it gives for sure), or another file
// system mounted there. A regular file is replaced all the same, through a
// temporary name, since no anonymous file can be named without /proc.
struct hidden_proc {
    const char *name;
    const char *hide; // run as root in a mount namespace of the run's own
};
const hidden_proc hidden_procs[] = {
    {"unmounted", UNMOUNT_PROC},
    {"scratch_directory_over_it", "mount --bind ../empty /proc"},
    {"tmpfs_over_it", "mount -t tmpfs none /proc"},
};

void PrintTo(const hidden_proc &h, std::ostream *os)
{
    *os << h.name;
}

const finish_case without_proc_cases[] = {
    {"failed_decrypt_keeps_the_file", "", "$MORVANE -d -p wrong -o old ../ct", 1, "cat old; ls -A",
     "yesterday's complete backup\nold\n"},
    {"encrypt_replaces_the_file", "", "$MORVANE -p right -o old ../plain", 0,
     "$MORVANE -d -p right old; ls -A", "attack at dawn\nold\n"},
};

class WithoutProc : public testing::TestWithParam<std::tuple<hidden_proc, finish_case>>
{
};

TEST_P(WithoutProc, RegularFileStillReplaced)
{
#ifdef MORVANE_SANITIZED
    // The sanitizers' runtime reads /proc/self/maps as the process starts.
    GTEST_SKIP() << "runs only on a tool built without sanitizers";
#endif
    const auto [h, c] = GetParam();
    const scratch s;
    MORVANE_NEEDS_PRIVATE_MOUNTS("to hide /proc");
    const auto setup = s.sh_in("d", "mkdir ../empty && printf 'attack at dawn\\n' >../plain && "
                                    "$MORVANE -p right -o ../ct ../plain 2>/dev/null");
    ASSERT_EQ(setup.status, 0) << setup.err;
    const auto r =
        s.sh_in("d", std::string("unshare -m --propagation private sh -c '") + h.hide +
                         " && test ! -e /proc/self/fd/0 && exec \"$0\" \"$@\"' " + c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(s.sh_in("d", c.after).out, c.after_out);
}

INSTANTIATE_TEST_SUITE_P(Proc, WithoutProc,
                         testing::Combine(testing::ValuesIn(hidden_procs),
                                          testing::ValuesIn(without_proc_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The surroundings a run cannot trust: its directory swapped, signals that
// users and limits send, an append-only directory, a mount point, odd names.
// Each row runs in d/ on one way of making the new file.
constexpr int needs_chattr = 8;     // root, and a file system that takes chattr +a
constexpr int needs_namespace = 16; // root and a mount namespace
// The sanitizers' runtime reads /proc/self/maps as the process starts.
constexpr int needs_proc_unsanitized = 32;

struct hostile_case {
    const char *name;
    way taken;
    const char *setup;
    const char *line;
    int status;
    const char *after; // its standard output must be after_out
    const char *after_out;
    int needs = 0;
};

void PrintTo(const hostile_case &c, std::ostream *os)
{
    *os << c.name;
}

// Runs the tool without /proc, in a mount namespace of its own.
#define WITHOUT_PROC                                                                               \
    "unshare -m --propagation private sh -c '" UNMOUNT_PROC " && test ! -e /proc/self/fd/0 && "
#define DECRYPTS_OLD "$MORVANE -d -p secret old 2>/dev/null; "

const hostile_case hostile_cases[] = {
    // A file size limit sends SIGXFSZ to the writer, which ends the run as
    // any other signal would.
    {"sigxfsz_anonymous", ways[0], "head -c 3000000 /dev/zero >../big",
     "sh -c 'ulimit -c 0 && ulimit -f 8 && exec \"$0\" \"$@\"' $MORVANE -p secret -o old ../big",
     128 + SIGXFSZ, "cat old; ls -A", "yesterday's complete backup\nold\n"},
    {"sigxfsz_named", ways[1], "head -c 3000000 /dev/zero >../big",
     "sh -c 'ulimit -c 0 && ulimit -f 8 && exec \"$0\" \"$@\"' $MORVANE -p secret -o old ../big",
     128 + SIGXFSZ, "cat old; ls -A", "yesterday's complete backup\nold\n"},
    {"sigxfsz_without_proc", ways[0], "head -c 3000000 /dev/zero >../big",
     WITHOUT_PROC "ulimit -c 0 && ulimit -f 8 && exec \"$0\" \"$@\"' $MORVANE -p secret -o old "
                  "../big",
     128 + SIGXFSZ, "cat old; ls -A", "yesterday's complete backup\nold\n",
     needs_namespace | needs_proc_unsanitized},
    // SIGKILL between the link to a temporary name and the rename leaves the
    // whole new file under that name, with the old file's mode; a new
    // output is linked straight to its name, and is there whole.
    {"sigkill_after_the_link_of_a_replacement", ways[0], "chmod 640 old",
     "printf 'attack at dawn\\n' | LD_PRELOAD=$SHIM MORVANE_FAULT=linkat:1:SIGKILL "
     "$MORVANE -p secret -o old -",
     128 + SIGKILL,
     "cat old; ls -A | sed 's/-[0-9]*-0$/-PID-0/'; stat -c %a .morvane-*-0; "
     "$MORVANE -d -p secret .morvane-*-0 2>/dev/null",
     "yesterday's complete backup\n.morvane-PID-0\nold\n640\nattack at dawn\n"},
    {"sigkill_after_the_link_of_a_new_output", ways[0], "",
     "printf 'attack at dawn\\n' | LD_PRELOAD=$SHIM MORVANE_FAULT=linkat:1:SIGKILL "
     "$MORVANE -p secret -o new -",
     128 + SIGKILL, "ls -A; $MORVANE -d -p secret new 2>/dev/null", "new\nold\nattack at dawn\n"},
    // An append-only directory keeps every name it is given: its files are
    // written in place, and a new output is linked straight to its name on
    // the anonymous way, or else made there in place.
    {"append_only_directory_existing_name_anonymous", ways[0], "ls -i old >../inode && chattr +a .",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - 2>/dev/null && " DECRYPTS_OLD, 0,
     "ls -i old | cmp - ../inode && ls -A", "old\n", needs_chattr},
    {"append_only_directory_existing_name_named", ways[1], "ls -i old >../inode && chattr +a .",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o old - 2>/dev/null && " DECRYPTS_OLD, 0,
     "ls -i old | cmp - ../inode && ls -A", "old\n", needs_chattr},
    {"append_only_directory_wrong_key_keeps_the_file", ways[0],
     "printf 'attack at dawn\\n' | $MORVANE -p right - >../ct 2>/dev/null && chattr +a .",
     "$MORVANE -d -p wrong -o old ../ct 2>/dev/null", 1, "cat old; ls -A",
     "yesterday's complete backup\nold\n", needs_chattr},
    {"append_only_directory_new_name_anonymous", ways[0], "chattr +a .",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o new - 2>/dev/null && "
     "$MORVANE -d -p secret new 2>/dev/null",
     0, "ls -A", "new\nold\n", needs_chattr},
    {"append_only_directory_new_name_named", ways[1], "chattr +a .",
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o new - 2>/dev/null && "
     "$MORVANE -d -p secret new 2>/dev/null",
     0, "ls -A", "new\nold\n", needs_chattr},
    {"append_only_directory_wrong_key_leaves_no_new_file", ways[0],
     "printf 'attack at dawn\\n' | $MORVANE -p right - >../ct 2>/dev/null && chattr +a .",
     "$MORVANE -d -p wrong -o new ../ct 2>/dev/null", 1, "ls -A", "old\n", needs_chattr},
    // A file bind-mounted over the target cannot be renamed over: it is
    // written in place, as the shell's > writes it.
    {"bind_mounted_target_anonymous", ways[0], "printf mounted >../src",
     "unshare -m --propagation private sh -c 'mount --bind ../src old && exec \"$0\" \"$@\"' "
     "$MORVANE -p secret -o old ../plain 2>/dev/null && $MORVANE -d -p secret ../src 2>/dev/null",
     0, "cat old; ls -A", "yesterday's complete backup\nold\n", needs_namespace},
    {"bind_mounted_target_named", ways[1], "printf mounted >../src",
     "unshare -m --propagation private sh -c 'mount --bind ../src old && exec \"$0\" \"$@\"' "
     "$MORVANE -p secret -o old ../plain 2>/dev/null && $MORVANE -d -p secret ../src 2>/dev/null",
     0, "cat old; ls -A", "yesterday's complete backup\nold\n", needs_namespace},
    // An empty name, as an unset variable gives, fails when the option is
    // read, as the shell's > "" fails.
    {"empty_name", ways[0], "", "$MORVANE -p secret -o '' ../plain 2>../err", 1,
     "cat ../err; ls -A", "morvane: file open error \nold\n"},
};

class Hostile : public testing::TestWithParam<hostile_case>
{
};

// Takes the append-only flag off again, whatever the row left, so that the
// scratch directory can go.
struct append_only_guard {
    const std::string dir;
    ~append_only_guard()
    {
        morvane_test::run_shell("chattr -a d 2>/dev/null || true", dir);
    }
};

TEST_P(Hostile, LeavesOnlyWhatItShould)
{
    const hostile_case &c = GetParam();
    if (!c.taken.named && (c.needs & needs_namespace) == 0)
        MORVANE_NEEDS_PROC("to name an anonymous file");
    const scratch s;
    const append_only_guard guard{s.dir};
    if ((c.needs & (needs_chattr | needs_namespace)) != 0)
        MORVANE_NEEDS_ROOT("for chattr or a mount namespace");
#ifdef MORVANE_SANITIZED
    if ((c.needs & needs_proc_unsanitized) != 0)
        GTEST_SKIP() << "runs only on a tool built without sanitizers";
#endif
    if ((c.needs & needs_namespace) != 0) {
        const auto ns = s.sh("unshare -m --propagation private true");
        if (ns.status != 0)
            MORVANE_CANNOT_RUN("no private mount namespace here: " + ns.err);
    }
    // tmpfs takes chattr +a from Linux 6.0 on, overlayfs not at all.
    if ((c.needs & needs_chattr) != 0 &&
        s.sh("mkdir probe && chattr +a probe && chattr -a probe").status != 0)
        GTEST_SKIP() << "the file system of " << s.dir << " refuses chattr +a";
    const auto plain = s.sh("printf 'attack at dawn\\n' >plain");
    ASSERT_EQ(plain.status, 0) << plain.err;
    if (*c.setup != 0) {
        const auto r = s.sh_on(c.taken, c.setup);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto r = s.sh_on(c.taken, c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.status == 0 ? "attack at dawn\n" : "");
    EXPECT_EQ(s.sh_on(c.taken, c.after).out, c.after_out);
}

INSTANTIATE_TEST_SUITE_P(Surroundings, Hostile, testing::ValuesIn(hostile_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Another user who owns a directory on the -o path swaps it for a link to
// a directory of the run's user while the run waits for its input: the
// output still lands in the directory the name led to when -o was read, as
// with the shell's >, and the victim's directory is left as it was. The
// swapped directory is the target's own, or one two levels up. Where the
// tests run as root the other user is uid 2345; else the user running them
// plays both parts.
struct swap_case {
    const char *name;
    way taken;
    bool two_up;
    bool existing; // the target's name exists, or the run makes it
};
const swap_case swap_cases[] = {
    {"anonymous_own_directory", ways[0], false, true},
    {"named_own_directory", ways[1], false, true},
    {"anonymous_two_up", ways[0], true, true},
    {"named_two_up", ways[1], true, true},
    {"anonymous_own_directory_new_name", ways[0], false, false},
    {"named_own_directory_new_name", ways[1], false, false},
};

void PrintTo(const swap_case &c, std::ostream *os)
{
    *os << c.name;
}

class SwappedDirectory : public testing::TestWithParam<swap_case>
{
};

TEST_P(SwappedDirectory, OutputStaysWhereTheNameLed)
{
    const swap_case &c = GetParam();
    const scratch s;
    const bool root = morvane_test::needs_root().empty();
    const std::string other =
        root ? "env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS setpriv --reuid=2345 "
               "--regid=2345 --clear-groups "
             : "";
    // vic/ (or vic/sub/) is the victim's: its secret must stay. u/ is the
    // other user's, with the same tree the run writes into.
    const std::string swapped = c.two_up ? "u/a" : "u/sub";
    const std::string leaf = c.two_up ? "u/a/sub" : "u/sub";
    const std::string victim = c.two_up ? "vic/sub" : "vic";
    const auto setup = s.sh(
        "mkfifo fifo && mkdir -p u " + victim + " && printf ROOT >" + victim +
        "/secret && chmod 600 " + victim + "/secret" +
        (root ? " && chmod 755 . && chown 2345:2345 u && command -v setpriv" : "") + " && " +
        other + "sh -c 'mkdir -p " + leaf +
        (c.existing ? " && printf x >" + leaf + "/secret && chmod 666 " + leaf + "/secret" : "") +
        "'");
    ASSERT_EQ(setup.status, 0) << setup.err;
    const std::string target = s.path(leaf + (c.existing ? "/secret" : "/fresh"));

    morvane_test::running_tool tool;
    tool.start({"-p", "secret", "-o", target, s.path("fifo")},
               {.env = way_env(c.taken), .err_file = s.path("err")});
    std::string why;
    const int writer = tool.open_input_fifo(s.path("fifo"), why);
    ASSERT_GE(writer, 0) << why << "; " << read_file(s.path("err"));
    const auto swap =
        s.sh(other + "sh -c 'mv " + swapped + " " + swapped + ".old && ln -s \"$PWD/" +
             (c.two_up ? std::string("vic") : victim) + "\" " + swapped + "'");
    EXPECT_EQ(swap.status, 0) << swap.err;
    const std::string data = "attack at dawn\n";
    EXPECT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(writer);
    EXPECT_EQ(tool.wait(), 0) << read_file(s.path("err"));

    const std::string held = (c.two_up ? "u/a.old/sub" : "u/sub.old");
    const auto after =
        s.sh("ls -A " + victim + " && cat " + victim + "/secret && echo && ls -A " + held +
             " && $MORVANE -d -p secret " + held + "/" + (c.existing ? "secret" : "fresh"));
    EXPECT_EQ(after.out, std::string("secret\nROOT\n") + (c.existing ? "secret\n" : "fresh\n") +
                             "attack at dawn\n")
        << after.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, SwappedDirectory, testing::ValuesIn(swap_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The name itself changed while the run waits for its input: another file
// renamed over the old one, a file made at a name the run is to create, or
// the old file removed. Only the file the name held when -o was read is
// replaced; a name that is taken now stays as it is, and the run fails with
// its own new file gone; a name that went is made anew.
struct name_change {
    const char *name;
    bool existing; // the target's name exists when the run starts
    const char *change;
    int status;
    const char *after; // of d/: the names, then what the target holds
};
const name_change name_changes[] = {
    {"another_file_renamed_over_it", true, "printf planted >planted && mv planted old", 1,
     "old\nplanted"},
    {"a_file_made_at_a_new_name", false, "printf planted >old", 1, "old\nplanted"},
    {"the_old_file_removed", true, "rm old", 0, "old\nattack at dawn\n"},
};

void PrintTo(const name_change &c, std::ostream *os)
{
    *os << c.name;
}

class NameChanged : public testing::TestWithParam<std::tuple<way, name_change>>
{
};

TEST_P(NameChanged, OnlyTheFileOpenedIsReplaced)
{
    const auto [w, c] = GetParam();
    const scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    if (!c.existing)
        std::filesystem::remove(s.out_dir() + "/old");
    morvane_test::running_tool tool;
    tool.start({"-p", "secret", "-o", s.out_dir() + "/old", s.path("fifo")},
               {.env = way_env(w), .err_file = s.path("err")});
    std::string why;
    const int writer = tool.open_input_fifo(s.path("fifo"), why);
    ASSERT_GE(writer, 0) << why << "; " << read_file(s.path("err"));
    const auto change = s.sh_in("d", c.change);
    EXPECT_EQ(change.status, 0) << change.err;
    const std::string data = "attack at dawn\n";
    EXPECT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(writer);
    EXPECT_EQ(tool.wait(), c.status);
    EXPECT_EQ(read_file(s.path("err")), c.status == 0
                                            ? "1 blocks encrypted\n"
                                            : "morvane: write error " + s.out_dir() + "/old\n");
    const auto after =
        s.sh_in("d", c.status == 0 ? "ls -A && $MORVANE -d -p secret old" : "ls -A && cat old");
    EXPECT_EQ(after.out, c.after) << after.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, NameChanged,
                         testing::Combine(testing::ValuesIn(ways), testing::ValuesIn(name_changes)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A path of 4,094 bytes, two short of the kernel's limit: every step after
// -o is read goes through the directory's descriptor, so none of them puts a
// longer path together.
class LongPath : public testing::TestWithParam<std::tuple<way, bool>>
{
};

TEST_P(LongPath, ReplacedOrMade)
{
    const auto [w, existing] = GetParam();
    const scratch s;
    constexpr std::size_t path_bytes = 4094;
    const std::string leaf = "/abcdefgh";
    std::string dir = s.path("long");
    // Names of up to 200 bytes, the last one what is left.
    constexpr std::size_t name_bytes = 200;
    while (dir.size() < path_bytes - leaf.size()) {
        const std::size_t n = std::min(name_bytes, path_bytes - leaf.size() - dir.size() - 1);
        dir.push_back('/');
        dir.append(n, 'd');
    }
    ASSERT_EQ(dir.size() + leaf.size(), path_bytes);
    std::filesystem::create_directories(dir);
    const std::string target = dir + leaf;
    if (existing)
        write_file(target, old_bytes);
    struct stat before = {};
    ASSERT_TRUE(!existing || stat(target.c_str(), &before) == 0);
    write_file(s.path("plain"), "attack at dawn\n");

    morvane_test::running_tool tool;
    tool.start({"-p", "secret", "-o", target, s.path("plain")},
               {.env = way_env(w), .err_file = s.path("err")});
    EXPECT_EQ(tool.wait(), 0) << read_file(s.path("err"));
    struct stat after = {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_TRUE(!existing || after.st_ino != before.st_ino) << "written in place";
    EXPECT_EQ(morvane_test::list_dir(dir), std::vector<std::string>{"abcdefgh"});
    morvane_test::running_tool check;
    check.start({"-d", "-p", "secret", target},
                {.out_file = s.path("back"), .err_file = s.path("err")});
    EXPECT_EQ(check.wait(), 0);
    EXPECT_EQ(read_file(s.path("back")), "attack at dawn\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, LongPath, testing::Combine(testing::ValuesIn(ways), testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_replaced" : "_made");
                         });

// A pipe whose reader has gone. The summary line comes once the -o file has
// its name, so an unread one ends nothing and leaves the status 0; the data
// itself going nowhere still ends the run as SIGPIPE ends a filter.
TEST(GoneReader, OfTheSummaryLineEndsNothing)
{
    const scratch s;
    write_file(s.path("plain"), "attack at dawn\n");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    morvane_test::running_tool tool;
    tool.start({"-p", "secret", "-o", s.out_dir() + "/old", s.path("plain")},
               {.fds = {-1, -1, p[1]}});
    close(p[1]);
    const int status = tool.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(s.sh_in("d", "ls -A && $MORVANE -d -p secret old 2>/dev/null").out,
              "old\nattack at dawn\n");
}

TEST(GoneReader, OfTheDataEndsTheRunBySigpipe)
{
    const scratch s;
    write_file(s.path("plain"), std::string(fed_bytes, 'x'));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    morvane_test::running_tool tool;
    tool.start({"-p", "secret", s.path("plain")},
               {.fds = {-1, p[1], -1}, .err_file = s.path("err")});
    close(p[1]);
    const int status = tool.wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
        << "status " << status << "; " << read_file(s.path("err"));
}

} // namespace

// Names the output goes through that are not the tool's to write: the ACL a
// new file takes from its directory, a name already taken where the tool
// draws a temporary name, and a symbolic link with an absolute target.

// The tool under the fault shim on the given way, with a call of its own
// failed (or none) and other settings before it. The shim goes into the
// tool alone: a 32-bit build's shim cannot load into the shell's programs,
// which would say so on standard error.
std::string tool_under_shim(const way &w, const std::string &fault, const std::string &env = {})
{
    std::string setting = w.named ? refuse_tmpfile : "";
    if (!fault.empty())
        setting += (setting.empty() ? "" : ",") + fault;
    return "LD_PRELOAD=$SHIM MORVANE_FAULT=" + setting + " " + env + "$MORVANE";
}

// A replaced file without an ACL of its own had only its mode, so the new
// file in its place loses the ACL it took from the directory's default
// one. Where that cannot be done, the file is written in place or the run
// fails: the named user never gains a way in (here to the plaintext). Each
// attribute call of the run is failed in turn. A new output there keeps
// what it took, as the shell's > gives it.
class DefaultAcl : public testing::TestWithParam<way>, protected morvane_test::scratch_dir
{
  protected:
    // A directory holding `old`, made before the directory gets its default
    // ACL and readable by its owner and group alone: the old file's inode and
    // its ACL as getfacl prints it, or an empty inode where ACLs are refused.
    std::pair<std::string, std::string> fresh(const std::string &sub) const
    {
        std::filesystem::create_directory(path(sub));
        write_file(path(sub + "/old"), old_bytes);
        const auto r = sh_in(sub, "chmod 640 old && setfacl -d -m u:1234:rw . && stat -c %i old");
        if (r.status != 0)
            return {};
        return {r.out, acl(sub)};
    }
    std::string acl(const std::string &sub) const
    {
        return sh_in(sub, "getfacl -n -c old").out;
    }
};

TEST_P(DefaultAcl, NeverGivenToAFileThatReplacesOneWithout)
{
    const way &w = GetParam();
    if (!w.named)
        MORVANE_NEEDS_PROC("to name an anonymous file");
    const std::string plain = "attack at dawn\n";
    write_file(path("plain"), plain);
    ASSERT_EQ(sh("$MORVANE -p secret -o ct plain 2>/dev/null").status, 0);
    const auto [first_inode, acl_before] = fresh("first");
    if (first_inode.empty())
        GTEST_SKIP() << "the file system of " << dir << " takes no ACL";
    ASSERT_EQ(acl_before.find("1234"), std::string::npos) << acl_before;

    // The undisturbed run, logged, and a new output beside it.
    const auto logged = sh_in("first", tool_under_shim(w, "", "MORVANE_FAULT_LOG=../log ") +
                                           " -d -p secret -o old ../ct");
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(acl("first"), acl_before);
    const auto created =
        sh_in("first", tool_under_shim(w, "") +
                           " -d -p secret -o new ../ct && getfacl -n -c new | grep 1234");
    EXPECT_EQ(created.out, "user:1234:rw-\n") << created.err;
    const std::size_t calls = morvane_test::shim_call_counts(log())["xattr"];
    ASSERT_GT(calls, 0u) << "the shim saw no attribute call";

    for (std::size_t k = 1; k <= calls; k++) {
        const std::string fault = "xattr:" + std::to_string(k) + ":EIO";
        SCOPED_TRACE(fault);
        const std::string sub = "run" + std::to_string(k);
        const std::string inode = fresh(sub).first;
        ASSERT_FALSE(inode.empty());
        const auto r = sh_in(sub, tool_under_shim(w, fault) + " -d -p secret -o old ../ct");
        EXPECT_EQ(acl(sub), acl_before) << "status " << r.status;
        EXPECT_EQ(morvane_test::list_dir(path(sub)), std::vector<std::string>{"old"});
        if (r.status == 0) {
            EXPECT_EQ(read_file(path(sub + "/old")), plain);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err == "morvane: write error old\n" ||
                        r.err == "morvane: file open error old\n")
                << r.err;
            EXPECT_EQ(read_file(path(sub + "/old")), old_bytes);
            EXPECT_EQ(sh_in(sub, "stat -c %i old").out, inode);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, DefaultAcl, testing::ValuesIn(ways),
                         [](const auto &info) { return std::string(info.param.name); });

// The random name a new output's temporary file is to take, already taken
// by another file or by a symbolic link: the tool draws another and leaves
// what is there as it was. A collision is made sure of by the shim, which
// gives the tool's first draw as zero bytes: a first run shows the name
// that draw gives, which is taken before the second.
struct planted_case {
    const char *name;
    const char *plant; // in the output's directory, the name in $NAME
    const char *after; // what it prints after the run
    const char *after_out;
};
const planted_case planted_cases[] = {
    {"file", "printf planted >\"$NAME\"", "cat \"$NAME\"", "planted"},
    {"symlink", "printf victim >../victim && ln -s ../victim \"$NAME\"",
     "readlink \"$NAME\"; cat ../victim", "../victim\nvictim"},
};

void PrintTo(const planted_case &c, std::ostream *os)
{
    *os << c.name;
}

class TakenName : public testing::TestWithParam<planted_case>
{
};

TEST_P(TakenName, LeftAsItWas)
{
    const planted_case &c = GetParam();
    const scratch s;
    const auto steered = [](const std::string &log) {
        return tool_under_shim(ways[1], "",
                               "MORVANE_RANDOM_ZEROS=1 MORVANE_FAULT_LOG=" + log + " ") +
               " -p secret -o new ../plain";
    };
    const auto probe = s.sh("printf 'attack at dawn\\n' >plain && mkdir probe && cd probe && " +
                            steered("../probe.log"));
    ASSERT_EQ(probe.status, 0) << probe.err;
    std::string name;
    for (const auto &call : morvane_test::parse_shim_log(read_file(s.path("probe.log"))))
        if (call.kind == "open" && call.path.find(named_prefix) != std::string::npos)
            name = call.path.substr(call.path.rfind('/') + 1);
    ASSERT_FALSE(name.empty()) << "the tool opened no temporary name for a new output";

    const std::vector<std::string> env = {"NAME=" + name};
    const auto planted = s.sh_in("d", c.plant, env);
    ASSERT_EQ(planted.status, 0) << planted.err;
    const auto r = s.sh_in("d", steered("../run.log"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "1 blocks encrypted\n");
    const auto after = s.sh_in("d", std::string(c.after), env);
    EXPECT_EQ(after.out, c.after_out) << after.err;
    std::vector<std::string> names = {name, "new", "old"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(morvane_test::list_dir(s.out_dir()), names);
    EXPECT_EQ(s.sh_in("d", "test -f new && ! test -L new && $MORVANE -d -p secret new").out,
              "attack at dawn\n");
    // Else the name was never tried, and nothing shown.
    bool tried = false;
    for (const auto &call : morvane_test::parse_shim_log(read_file(s.path("run.log"))))
        tried = tried || (call.kind == "open" && call.path.ends_with(name));
    EXPECT_TRUE(tried) << "the run never tried the name " << name;
}

INSTANTIATE_TEST_SUITE_P(Planted, TakenName, testing::ValuesIn(planted_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// -o through a symbolic link with an absolute target, given with a
// directory part (sub/out): the target is replaced by a new file, the link
// left as it is, and a run that fails after writing most of its output
// leaves the target's bytes. The damaged ciphertext is one whose last byte
// is changed, so that the run fails at its end.
#define LINK_TO_OLD                                                                                \
    "cp old ../old.was && mkdir sub && ln -s \"$PWD/old\" sub/out && ls -i old >../inode"
#define LINK_LEFT "readlink sub/out | sed \"s|^$PWD/||\"; ls -A; ls -A sub"
const finish_case absolute_link_cases[] = {
    {"success_replaces_the_target", LINK_TO_OLD,
     "printf 'attack at dawn\\n' | $MORVANE -p secret -o sub/out - && $MORVANE -d -p secret old", 0,
     "! ls -i old | cmp -s - ../inode && " LINK_LEFT, "old\nold\nsub\nout\n"},
    {"failed_decrypt_keeps_the_target",
     LINK_TO_OLD " && head -c 3000000 /dev/zero | $MORVANE -p secret -o ../ct - 2>/dev/null && "
                 "n=$(stat -c %s ../ct) && b=$(tail -c 1 ../ct | od -An -tu1) && "
                 "printf \"$(printf '\\\\%03o' $((b ^ 1)))\" | "
                 "dd of=../ct bs=1 seek=$((n - 1)) conv=notrunc status=none",
     "$MORVANE -d -p secret -o sub/out ../ct", 1,
     "cmp -s old ../old.was && ls -i old | cmp - ../inode && echo kept; " LINK_LEFT,
     "kept\nold\nold\nsub\nout\n"},
};

INSTANTIATE_TEST_SUITE_P(AbsoluteLink, Finished,
                         testing::Combine(testing::ValuesIn(ways),
                                          testing::ValuesIn(absolute_link_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });
