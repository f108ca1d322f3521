// The tool end to end: command lines as a user types them, judged by the exit
// status, the exact text on each stream and the files left behind, with the
// ciphertext recomputed independently by the openssl and sha1sum commands.
#include "environment.hpp"
#include "oracle.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using morvane_test::chunks;
using morvane_test::decrypt_chunk;
using morvane_test::encrypt_chunk;
using morvane_test::key_buffer;
using morvane_test::key_size;
using morvane_test::openssl_ciphertext;
using morvane_test::padded_records;
using morvane_test::pattern_bytes;
using morvane_test::running_tool;

// Expected on standard output, with nothing on standard error unless getopt adds its own words,
// and with exit status 1. The other refusals in the tables go to standard error. It is compared
// whole, line feed included, so a change in the tool's option list has to be made here too.
const std::string usage_line = "morvane: [d] [-l keylen] [-k keyfile] [-p passwd] infile\n";
// Printed on standard error when the key length is refused. Both the command-line table and the
// InvalidLength test compare against it, so the refused values share this one wording.
const std::string invalid_length = "invalid key length (128, 192, 256)\n";
// Each command-line case starts in a fresh directory holding `in` with this text.
const std::string plain_text = "attack at dawn\n";
// The "blocks" counted here are records of up to encrypt_chunk (1008) input bytes, not 16-byte AES
// blocks. The 15 bytes of plain_text fit in one record, which padding brings to 16 bytes; that is
// the 16 which the rows using `wc -c` expect.
const std::string one_record = "1 blocks encrypted\n";
// Standard error of an encrypting run followed by a decrypting one. Joined by && in one command
// line, the two summaries come in this order, and the second appears only if the first run
// succeeded.
const std::string both_ways = "1 blocks encrypted\n1 blocks decrypted\n";

// Ten digits, 26 small letters and four capitals, so longer than the 32-byte key buffer. The
// command lines below spell the same characters out literally; changing them here alone would make
// the expected buffers disagree with what the tool is given.
const std::string forty_chars = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A scratch directory of its own for each case, removed afterwards.
using scratch = morvane_test::scratch_dir;

// One command line and everything it must leave behind.
struct cli_case {
    const char *name;
    const char *setup = ""; // run first, in the same directory
    const char *line;       // the command line under test
    std::string input = {}; // its standard input
    std::vector<std::string> env = {};
    int status = 1;
    std::string out = {};
    // No value: getopt's own diagnostic, whose wording is the platform's.
    std::optional<std::string> err = std::string();
    const char *after = ""; // run afterwards; its standard output must be after_out
    std::string after_out = {};
    // The scratch directory holds the device nodes `null` and `full`.
    bool devices = false;
    // The line names a descriptor through /proc (/dev/stdin, /dev/fd/N).
    bool proc = false;
    // Its output may lead to /dev/null: as root it gets a /dev of its own.
    bool own_dev = false;
};

// An optional without a value, which is not the same as the default of err. The default holds an
// empty string and demands an empty standard error; this one demands that something was written
// there, whatever the words.
const std::optional<std::string> getopt_words;

// Failures name the case rather than dumping its bytes.
void PrintTo(const cli_case &c, std::ostream *os)
{
    *os << c.name;
}

const cli_case cli_cases[] = {
    // The usage line, on standard output.
    {.name = "no_arguments", .line = "$MORVANE", .out = usage_line},
    {.name = "no_key", .line = "$MORVANE in", .out = usage_line},
    {.name = "no_key_reported_before_invalid_length",
     .line = "$MORVANE -l 64 in",
     .out = usage_line},
    {.name = "no_key_reported_before_word_length",
     .line = "$MORVANE -l word in",
     .out = usage_line},
    {.name = "no_operand", .line = "$MORVANE -p secret", .out = usage_line},
    {.name = "two_operands", .line = "$MORVANE -p secret in in", .out = usage_line},
    {.name = "two_standard_inputs", .line = "$MORVANE -p secret - -", .out = usage_line},
    {.name = "unknown_option",
     .line = "$MORVANE -x -p secret in",
     .out = usage_line,
     .err = getopt_words},
    {.name = "password_without_argument",
     .line = "$MORVANE in -p",
     .out = usage_line,
     .err = getopt_words},
    {.name = "key_file_without_argument",
     .line = "$MORVANE -p secret in -k",
     .out = usage_line,
     .err = getopt_words},
    {.name = "length_without_argument",
     .line = "$MORVANE -p secret in -l",
     .out = usage_line,
     .err = getopt_words},
    {.name = "output_without_argument",
     .line = "$MORVANE -p secret in -o",
     .out = usage_line,
     .err = getopt_words},

    // The checks in their order; -k and -o end the run where they stand.
    {.name = "missing_input_reported_before_missing_key",
     .line = "$MORVANE nosuch",
     .err = "morvane: file open error nosuch\n"},
    {.name = "missing_input_reported_before_invalid_length",
     .line = "$MORVANE -p secret -l 64 nosuch",
     .err = "morvane: file open error nosuch\n"},
    {.name = "missing_key_file",
     .line = "$MORVANE -k nokey in",
     .err = "morvane: key file open error nokey\n"},
    {.name = "missing_key_file_ends_run_before_later_options",
     .line = "$MORVANE -k nokey -o out -x in",
     .err = "morvane: key file open error nokey\n",
     .after = "test -e out || echo absent",
     .after_out = "absent\n"},
    {.name = "key_file_read_error_ends_run_before_later_options",
     .setup = "mkdir keydir",
     .line = "$MORVANE -k keydir -o out in",
     .err = "morvane: key file read error keydir\n",
     .after = "test -e out || echo absent",
     .after_out = "absent\n"},
    {.name = "unopenable_output",
     .line = "$MORVANE -p secret -o nodir/out in",
     .err = "morvane: file open error nodir/out\n"},
    {.name = "unopenable_output_ends_run_before_later_options",
     .line = "$MORVANE -o nodir/out -k nokey -x nosuch",
     .err = "morvane: file open error nodir/out\n"},
    {.name = "invalid_length", .line = "$MORVANE -p secret -l 64 in", .err = invalid_length},
    {.name = "word_length_once_key_given",
     .line = "$MORVANE -l word -p secret in",
     .err = invalid_length},
    {.name = "decrypt_flag_takes_no_argument",
     .line = "$MORVANE -d in -p secret",
     .err = "unrecoverable error 15:-1\n"},
    {.name = "double_dash_ends_options",
     .line = "$MORVANE -p secret -- -d",
     .err = "morvane: file open error -d\n"},

    // Options after the operand, and the parser that stops at it.
    {.name = "options_after_operand",
     .line = "$MORVANE -o ct in -p secret && $MORVANE -d -p secret ct",
     .status = 0,
     .out = plain_text,
     .err = both_ways},
    {.name = "posixly_correct_options_after_operand",
     .line = "$MORVANE -o ct in -p secret && $MORVANE -d -p secret ct",
     .env = {"POSIXLY_CORRECT=1"},
     .out = usage_line},
    {.name = "posixly_correct_options_before_operand",
     .line = "$MORVANE -p secret -o ct in && $MORVANE -d -p secret ct",
     .env = {"POSIXLY_CORRECT=1"},
     .status = 0,
     .out = plain_text,
     .err = both_ways},

    // "-" is standard input only as the operand.
    {.name = "dash_operand_reads_standard_input",
     .setup = "printf 'from the file' >./-",
     .line = "$MORVANE -p secret -o ct - && $MORVANE -d -p secret ct",
     .input = "from standard input",
     .status = 0,
     .out = "from standard input",
     .err = both_ways},
    {.name = "dash_output_names_a_file",
     .line = "$MORVANE -p secret -o - in && $MORVANE -d -p secret ./-",
     .status = 0,
     .out = plain_text,
     .err = both_ways},
    {.name = "pipeline",
     .line = "$MORVANE -p secret - 2>enc.err | $MORVANE -d -p secret - 2>dec.err",
     .input = plain_text,
     .status = 0,
     .out = plain_text,
     .after = "cat enc.err dec.err",
     .after_out = both_ways},

    // Empty input: no record, yet a completed run.
    {.name = "empty_input_encrypt",
     .line = "$MORVANE -p secret -",
     .status = 0,
     .err = "0 blocks encrypted\n"},
    {.name = "empty_input_decrypt",
     .line = "$MORVANE -d -p secret -",
     .status = 0,
     .err = "0 blocks decrypted\n"},

    // A wrong key or a damaged ciphertext is refused, not turned into garbage.
    {.name = "wrong_password",
     .setup = "$MORVANE -p right -o ct in 2>/dev/null",
     .line = "$MORVANE -d -p wrong ct",
     .err = "unrecoverable error 16:-1\n"},
    {.name = "wrong_key_length",
     .setup = "$MORVANE -p right -o ct in 2>/dev/null",
     .line = "$MORVANE -d -p right -l 256 ct",
     .err = "unrecoverable error 16:-1\n"},
    {.name = "ciphertext_not_whole_blocks",
     .line = "$MORVANE -d -p secret -",
     .input = "abcde",
     .err = "unrecoverable error 5:-1\n"},

    // The -o file: checked at once, replaced only by a run that succeeded.
    {.name = "existing_output_kept_when_length_invalid",
     .setup = "printf keep >old",
     .line = "$MORVANE -p secret -l 64 -o old in",
     .err = invalid_length,
     .after = "cat old",
     .after_out = "keep"},
    {.name = "existing_output_kept_on_usage",
     .setup = "printf keep >old",
     .line = "$MORVANE -p secret -o old in in",
     .out = usage_line,
     .after = "cat old",
     .after_out = "keep"},
    {.name = "existing_output_kept_when_key_missing",
     .setup = "printf keep >old",
     .line = "$MORVANE -o old in",
     .out = usage_line,
     .after = "cat old",
     .after_out = "keep"},
    {.name = "existing_output_kept_when_input_missing",
     .setup = "printf keep >old",
     .line = "$MORVANE -p secret -o old nosuch",
     .err = "morvane: file open error nosuch\n",
     .after = "cat old",
     .after_out = "keep"},
    {.name = "missing_output_not_created_when_length_invalid",
     .line = "$MORVANE -p secret -l 64 -o new in",
     .err = invalid_length,
     .after = "ls -A",
     .after_out = "in\n"},
    {.name = "existing_output_replaced_when_run_succeeds",
     .setup = "head -c 5000 /dev/zero >old",
     .line = "$MORVANE -p secret -o old in",
     .status = 0,
     .err = one_record,
     .after = "wc -c <old; ls -A",
     .after_out = "16\nin\nold\n"},
    {.name = "second_output_leaves_missing_first_missing",
     .line = "$MORVANE -p secret -o first -o second in",
     .status = 0,
     .err = one_record,
     .after = "wc -c <second; ls -A",
     .after_out = "16\nin\nsecond\n"},
    {.name = "second_output_leaves_existing_first_as_it_was",
     .setup = "printf keep >first",
     .line = "$MORVANE -p secret -o first -o second in",
     .status = 0,
     .err = one_record,
     .after = "cat first; echo; wc -c <second",
     .after_out = "keep\n16\n"},
    {.name = "replaced_output_keeps_its_mode",
     .setup = "printf keep >old && chmod 600 old",
     .line = "$MORVANE -p secret -o old in",
     .status = 0,
     .err = one_record,
     .after = "stat -c %a old; wc -c <old",
     .after_out = "600\n16\n"},
    {.name = "new_output_made_with_the_umask",
     .line = "umask 027 && $MORVANE -p secret -o new in",
     .status = 0,
     .err = one_record,
     .after = "stat -c %a new",
     .after_out = "640\n"},
    {.name = "symbolic_link_kept_and_its_target_replaced",
     .setup = "mkdir d && printf keep >d/target && ln -s d/target link",
     .line = "$MORVANE -p secret -o link in",
     .status = 0,
     .err = one_record,
     .after = "readlink link; wc -c <d/target; ls -A d",
     .after_out = "d/target\n16\ntarget\n"},
    {.name = "chain_of_relative_links_followed",
     .setup = "mkdir d && printf keep >d/target && ln -s target d/l1 && ln -s d/l1 l2",
     .line = "$MORVANE -p secret -o l2 in",
     .status = 0,
     .err = one_record,
     .after = "readlink l2 d/l1; wc -c <d/target",
     .after_out = "d/l1\ntarget\n16\n"},
    {.name = "dangling_link_creates_its_target",
     .setup = "ln -s made link",
     .line = "$MORVANE -p secret -o link in",
     .status = 0,
     .err = one_record,
     .after = "readlink link; wc -c <made",
     .after_out = "made\n16\n"},
    {.name = "hard_linked_output_written_in_place",
     .setup = "printf keep >old && ln old twin",
     .line = "$MORVANE -p secret -o old in",
     .status = 0,
     .err = one_record,
     .after = "wc -c <twin; stat -c %h old",
     .after_out = "16\n2\n"},
    // Written in place, a longer file loses the tail beyond the output.
    {.name = "hard_linked_longer_output_keeps_no_old_tail",
     .setup = "head -c 5000 /dev/zero >old && ln old twin",
     .line = "$MORVANE -p secret -o old in",
     .status = 0,
     .err = one_record,
     .after = "wc -c <twin; $MORVANE -d -p secret twin 2>/dev/null",
     .after_out = "16\n" + plain_text},
    {.name = "fifo_as_output",
     .setup = "mkfifo fifo",
     .line = "cat fifo >got & $MORVANE -p secret -o fifo in; s=$?; wait; exit $s",
     .status = 0,
     .err = one_record,
     .after = "wc -c <got; test -p fifo && echo fifo",
     .after_out = "16\nfifo\n"},
    {.name = "null_device_as_output",
     .line = "$MORVANE -p secret -o null in",
     .status = 0,
     .err = one_record,
     .after = "test -c null && echo device",
     .after_out = "device\n",
     .devices = true},
    // A link into /proc, as /dev/stdout is, stands for a descriptor: the file
    // behind it is written in place, and the link stays a link.
    {.name = "link_to_standard_output_written_in_place",
     .setup = "printf keep >old && ls -i old >inode && ln -s /proc/self/fd/1 so",
     .line = "$MORVANE -p secret -o so in >old",
     .status = 0,
     .err = one_record,
     .after = "ls -i old | cmp - inode && wc -c <old && readlink so",
     .after_out = "16\n/proc/self/fd/1\n",
     .proc = true},
    {.name = "failed_decrypt_leaves_the_output_as_it_was",
     .setup = "printf keep >restored && $MORVANE -p right -o ct in 2>/dev/null",
     .line = "$MORVANE -d -p wrong -o restored ct",
     .err = "unrecoverable error 16:-1\n",
     .after = "cat restored; echo; ls -A",
     .after_out = "keep\nct\nin\nrestored\n"},
    {.name = "read_error_leaves_the_output_as_it_was",
     .setup = "printf keep >old && mkdir dir",
     .line = "$MORVANE -p secret -o old dir",
     .err = "morvane: read error dir\n",
     .after = "cat old; echo; ls -A",
     .after_out = "keep\ndir\nin\nold\n"},
    {.name = "read_error_leaves_a_missing_output_missing",
     .setup = "mkdir dir",
     .line = "$MORVANE -p secret -o new dir",
     .err = "morvane: read error dir\n",
     .after = "ls -A",
     .after_out = "dir\nin\n"},

    // Input and output one file: refused, and the file left as it was.
    {.name = "same_path",
     .line = "$MORVANE -p secret -o in in",
     .err = "morvane: input and output are the same file in\n",
     .after = "cat in",
     .after_out = plain_text},
    {.name = "same_file_by_hard_link",
     .setup = "ln in link",
     .line = "$MORVANE -p secret -o link in",
     .err = "morvane: input and output are the same file in\n",
     .after = "cat in",
     .after_out = plain_text},
    {.name = "same_file_by_symbolic_link",
     .setup = "ln -s in sym",
     .line = "$MORVANE -p secret -o in sym",
     .err = "morvane: input and output are the same file sym\n",
     .after = "cat in",
     .after_out = plain_text},
    {.name = "same_file_by_appending_standard_output",
     .line = "$MORVANE -p secret in >>in",
     .err = "morvane: input and output are the same file in\n",
     .after = "cat in",
     .after_out = plain_text},
    {.name = "same_file_as_standard_input",
     .line = "$MORVANE -p secret -o in - <in",
     .err = "morvane: input and output are the same file -\n",
     .after = "cat in",
     .after_out = plain_text},
    {.name = "same_file_emptied_by_the_shell",
     .line = "$MORVANE -p secret in >in",
     .err = "morvane: input and output are the same file in\n"},
    {.name = "same_file_without_key_is_usage",
     .line = "$MORVANE -o in in",
     .out = usage_line,
     .after = "cat in",
     .after_out = plain_text},
    // An input that never ends, or stalls, must not keep a run alive once its
    // output has failed; the timeout is only there to turn a hang into a
    // failure. The stalled inputs are a few batches long, so that the tool
    // waits on the input itself, not on room for it.
    {.name = "endless_input_into_a_full_output",
     .line = "yes | timeout 60 $MORVANE -p secret - >/dev/full",
     .err = "morvane: write error -\n"},
    {.name = "endless_ciphertext_into_a_full_output",
     .line =
         "yes | $MORVANE -p secret - 2>/dev/null | timeout 60 $MORVANE -d -p secret - >/dev/full",
     .err = "morvane: write error -\n"},
    {.name = "stalled_input_into_a_full_output",
     .setup = "head -c 300000 /dev/zero >big && mkfifo fifo",
     .line = "{ cat big; exec sleep 120; } >fifo 2>/dev/null & "
             "timeout 60 $MORVANE -p secret -o full fifo; s=$?; kill $!; exit $s",
     .err = "morvane: write error full\n",
     .devices = true},
    {.name = "stalled_ciphertext_into_a_full_output",
     .setup = "head -c 300000 /dev/zero | $MORVANE -p secret - >ct 2>/dev/null && mkfifo fifo",
     .line = "{ cat ct; exec sleep 120; } >fifo 2>/dev/null & "
             "timeout 60 $MORVANE -d -p secret -o full fifo; s=$?; kill $!; exit $s",
     .err = "morvane: write error full\n",
     .devices = true},
    // Between one batch and two: when the input stalls, the records ciphered
    // so far fill less than the output's next batch, which only the pass's
    // flush before it waits hands to the writer.
    {.name = "stalled_input_of_one_batch_and_a_half_into_a_full_output",
     .setup = "head -c 200000 /dev/zero >big && mkfifo fifo",
     .line = "{ cat big; exec sleep 120; } >fifo 2>/dev/null & "
             "timeout 60 $MORVANE -p secret -o full fifo; s=$?; kill $!; exit $s",
     .err = "morvane: write error full\n",
     .devices = true},
    {.name = "stalled_ciphertext_of_one_batch_and_a_half_into_a_full_output",
     .setup = "head -c 200000 /dev/zero | $MORVANE -p secret - >ct 2>/dev/null && mkfifo fifo",
     .line = "{ cat ct; exec sleep 120; } >fifo 2>/dev/null & "
             "timeout 60 $MORVANE -d -p secret -o full fifo; s=$?; kill $!; exit $s",
     .err = "morvane: write error full\n",
     .devices = true},

    // The output over a key file would lose the one key that decrypts it.
    {.name = "output_is_the_key_file",
     .setup = "printf 'my key\\n' >key",
     .line = "$MORVANE -k key -o key in",
     .err = "morvane: key file and output are the same file key\n",
     .after = "cat key",
     .after_out = "my key\n"},
    {.name = "output_is_a_hard_link_to_the_key_file",
     .setup = "printf 'my key\\n' >key && ln key link",
     .line = "$MORVANE -o link -k key in",
     .err = "morvane: key file and output are the same file key\n",
     .after = "cat key",
     .after_out = "my key\n"},
    {.name = "standard_output_appended_to_the_key_file",
     .setup = "printf 'my key\\n' >key",
     .line = "$MORVANE -k key in >>key",
     .err = "morvane: key file and output are the same file key\n",
     .after = "cat key",
     .after_out = "my key\n"},
    {.name = "output_is_an_earlier_of_two_key_files",
     .setup = "printf 'first\\n' >k1 && printf 'second\\n' >k2",
     .line = "$MORVANE -k k1 -k k2 -o k1 in",
     .err = "morvane: key file and output are the same file k1\n",
     .after = "cat k1",
     .after_out = "first\n"},
    // The man page's limit of 64 key files: each of them is still checked
    // against the output, and one more is the usage line, never a run whose
    // output went unchecked against it.
    {.name = "output_is_the_last_of_64_key_files",
     .setup = "i=1; while [ $i -le 64 ]; do echo key$i >k$i; i=$((i+1)); done",
     .line = "set --; i=1; while [ $i -le 64 ]; do set -- \"$@\" -k k$i; i=$((i+1)); done; "
             "$MORVANE \"$@\" -o k64 in",
     .err = "morvane: key file and output are the same file k64\n",
     .after = "cat k64; ls -A | wc -l",
     .after_out = "key64\n65\n"},
    {.name = "key_file_beyond_the_64th_is_usage",
     .setup = "i=1; while [ $i -le 65 ]; do echo key$i >k$i; i=$((i+1)); done",
     .line = "set --; i=1; while [ $i -le 65 ]; do set -- \"$@\" -k k$i; i=$((i+1)); done; "
             "$MORVANE \"$@\" -o out in",
     .out = usage_line,
     .after = "test -e out || echo absent",
     .after_out = "absent\n"},

    // The key taken from the data itself: the same regular file, pipe or
    // FIFO read as key file and input. A character device may be both.
    {.name = "input_is_its_own_key_file",
     .line = "$MORVANE -k in -o ct in",
     .err = "morvane: key file and input are the same file in\n",
     .after = "ls -A",
     .after_out = "in\n"},
    {.name = "input_is_a_hard_link_to_the_key_file",
     .setup = "ln in link",
     .line = "$MORVANE -k link -d in",
     .err = "morvane: key file and input are the same file link\n"},
    {.name = "key_file_is_the_input_pipe",
     .line = "cat in | $MORVANE -k /dev/stdin -",
     .err = "morvane: key file and input are the same file /dev/stdin\n",
     .proc = true},
    {.name = "key_file_is_the_input_fifo",
     .setup = "mkfifo fifo",
     .line = "{ printf %040d 7; exec sleep 120; } >fifo & "
             "$MORVANE -k fifo -o ct fifo; s=$?; kill $!; exit $s",
     .err = "morvane: key file and input are the same file fifo\n",
     .after = "ls -A",
     .after_out = "fifo\nin\n"},
    {.name = "later_key_file_is_the_input",
     .setup = "printf 'a key\n' >key",
     .line = "$MORVANE -k key -k in in",
     .err = "morvane: key file and input are the same file in\n"},
    {.name = "key_from_another_pipe_than_the_input",
     .line = "printf 'pipe key\n' | { cat in | $MORVANE -k /dev/fd/3 - >ct; } 3<&0 && "
             "printf 'pipe key\n' >key && $MORVANE -d -k key ct",
     .status = 0,
     .out = plain_text,
     .err = both_ways,
     .proc = true},
    {.name = "character_device_as_key_file_and_input",
     .line = "$MORVANE -d -k /dev/null /dev/null",
     .status = 0,
     .err = "0 blocks decrypted\n"},
    {.name = "key_and_output_checked_before_key_and_input",
     .setup = "printf 'my key\n' >key",
     .line = "$MORVANE -k key -o key key",
     .err = "morvane: input and output are the same file key\n",
     .after = "cat key",
     .after_out = "my key\n"},

    // An all-zero key buffer when encrypting: what a failed key step leaves,
    // refused before the output is touched; decrypting under it still works.
    {.name = "empty_password",
     .setup = "printf keep >old",
     .line = "$MORVANE -p '' -o old in",
     .err = "morvane: empty key\n",
     .after = "cat old; echo; ls -A",
     .after_out = "keep\nin\nold\n"},
    {.name = "unset_variable_as_password",
     .line = "$MORVANE -p \"$UNSET\" -o new in",
     .err = "morvane: empty key\n",
     .after = "ls -A",
     .after_out = "in\n"},
    {.name = "empty_key_file",
     .setup = ": >key",
     .line = "$MORVANE -k key -l 256 in",
     .err = "morvane: empty key\n"},
    {.name = "dev_null_as_key_file",
     .line = "$MORVANE -k /dev/null -o new in",
     .err = "morvane: empty key\n",
     .after = "ls -A",
     .after_out = "in\n"},
    {.name = "failed_process_substitution_as_key_file",
     .line = "bash -c '\"$MORVANE\" -k <(cat missing.key 2>/dev/null) -o new in'",
     .err = "morvane: empty key\n",
     .after = "ls -A",
     .after_out = "in\n",
     .proc = true},
    {.name = "empty_pipe_as_key_file",
     .line = "true | $MORVANE -k /dev/stdin in",
     .err = "morvane: empty key\n",
     .proc = true},
    {.name = "key_file_of_a_line_feed",
     .setup = "printf '\\n' >key",
     .line = "$MORVANE -k key in",
     .err = "morvane: empty key\n"},
    {.name = "key_file_of_one_byte",
     .setup = "printf Z >key",
     .line = "$MORVANE -k key in",
     .err = "morvane: empty key\n"},
    {.name = "key_file_of_32_zero_bytes",
     .setup = "head -c 32 /dev/zero >key",
     .line = "$MORVANE -k key -l 256 in",
     .err = "morvane: empty key\n"},
    {.name = "empty_key_file_after_a_password_keeps_it",
     .setup = ": >key",
     .line = "$MORVANE -p secret -k key -o ct in && $MORVANE -d -p secret ct",
     .status = 0,
     .out = plain_text,
     .err = both_ways},
    {.name = "empty_key_reported_after_invalid_length",
     .line = "$MORVANE -p '' -l 64 in",
     .err = invalid_length},
    {.name = "empty_key_reported_before_same_file",
     .line = "$MORVANE -p '' -o in in",
     .err = "morvane: empty key\n",
     .after = "cat in",
     .after_out = plain_text},
    {.name = "empty_key_decrypting_empty_input",
     .line = "$MORVANE -d -p '' -",
     .status = 0,
     .err = "0 blocks decrypted\n"},

    // A standard descriptor the tool starts without is never taken by a file
    // it opens: no message lands in the output, and no closed stream passes
    // for an empty input or a finished output.
    {.name = "closed_standard_error_leaves_the_output_alone",
     .setup = "printf 'precious data' >keepme",
     .line = "$MORVANE -p secret -l 64 -o keepme in 2>&-",
     .err = "",
     .after = "cat keepme",
     .after_out = "precious data"},
    {.name = "closed_standard_error_during_a_run",
     .line = "$MORVANE -p secret -o ct in 2>&- && $MORVANE -d -p secret ct",
     .status = 0,
     .out = plain_text,
     .err = "1 blocks decrypted\n"},
    {.name = "closed_standard_output",
     .line = "$MORVANE -p secret in >&-",
     .err = "morvane: write error -\n"},
    {.name = "closed_standard_input",
     .line = "$MORVANE -p secret - <&-",
     .err = "morvane: read error -\n"},
    {.name = "closed_standard_input_decrypting",
     .line = "$MORVANE -d -p secret - <&-",
     .err = "morvane: read error -\n"},
    {.name = "same_device_is_not_a_same_file",
     .line = "$MORVANE -p secret -o null null",
     .status = 0,
     .err = "0 blocks encrypted\n",
     .devices = true},

    // Failed reads and writes end the run with no summary.
    {.name = "input_is_a_directory",
     .setup = "mkdir dir",
     .line = "$MORVANE -p secret dir",
     .err = "morvane: read error dir\n"},
    {.name = "standard_input_is_a_directory",
     .setup = "mkdir dir",
     .line = "$MORVANE -p secret - <dir",
     .err = "morvane: read error -\n"},
    {.name = "output_full_at_the_end",
     .line = "$MORVANE -p secret -o full in",
     .err = "morvane: write error full\n",
     .devices = true},
    {.name = "standard_output_full_at_the_end",
     .line = "$MORVANE -p secret in >/dev/full",
     .err = "morvane: write error -\n"},
    {.name = "output_full_during_the_pass",
     .setup = "head -c 1000000 /dev/zero >big",
     .line = "$MORVANE -p secret -o full big",
     .err = "morvane: write error full\n",
     .devices = true},
    {.name = "standard_output_full_during_the_pass",
     .setup = "head -c 1000000 /dev/zero >big",
     .line = "$MORVANE -p secret big >/dev/full",
     .err = "morvane: write error -\n"},

    // OpenSSL's configuration is not the tool's: one that leaves only the
    // base provider, which has no AES (as openssl itself shows here), changes
    // nothing in what the tool writes.
    {.name = "openssl_configuration_ignored",
     .setup = "printf 'openssl_conf = init\\n[init]\\nproviders = providers\\n"
              "[providers]\\nbase = base_only\\n[base_only]\\nactivate = 1\\n' >base.cnf && "
              "! OPENSSL_CONF=./base.cnf openssl enc -aes-128-cbc -in in -out /dev/null "
              "-K 000102030405060708090a0b0c0d0e0f -iv 000102030405060708090a0b0c0d0e0f "
              "2>/dev/null && $MORVANE -p secret -o plain.ct in 2>/dev/null",
     .line = "$MORVANE -p secret -o ct in && $MORVANE -d -p secret ct",
     .env = {"OPENSSL_CONF=./base.cnf"},
     .status = 0,
     .out = plain_text,
     .err = both_ways,
     .after = "cmp ct plain.ct && echo same",
     .after_out = "same\n"},
};

// Turns each row into a test of its own, such as Cases/CommandLine.Run/no_key, so that one row can
// be run with a filter and a failing row does not stop the others.
class CommandLine : public testing::TestWithParam<cli_case>
{
};

TEST_P(CommandLine, Run)
{
    const cli_case &c = GetParam();
    const scratch s;
    morvane_test::write_file(s.path("in"), plain_text);
    if (c.proc)
        MORVANE_NEEDS_PROC("for a descriptor named through it");
    if (c.devices) {
        MORVANE_NEEDS_ROOT("to make device nodes");
        if (const std::string why = morvane_test::make_device_nodes(s.dir); !why.empty())
            MORVANE_CANNOT_RUN(why);
    }
    if (c.own_dev && geteuid() == 0)
        MORVANE_NEEDS_PRIVATE_MOUNTS("for a /dev of its own");
    if (*c.setup != 0) {
        const auto r = s.sh(c.setup);
        ASSERT_EQ(r.status, 0) << c.setup << "\n" << r.err;
    }
    const auto r = s.sh(c.own_dev ? morvane_test::with_own_dev(c.line) : c.line, c.input, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err) {
        EXPECT_EQ(r.err, *c.err);
    } else {
        EXPECT_NE(r.err, "");
    }
    if (*c.after != 0) {
        EXPECT_EQ(s.sh(c.after).out, c.after_out) << c.after;
    }
}

// The prefix Cases and the row's name make up the test's full name. Without the name function the
// tests would be numbered, and inserting a row would renumber the ones after it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(cli_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A standard descriptor the tool starts without stays closed under each of
// its names: the /dev links, the /proc links of the process and of its
// thread, and a link of the user's own. The /dev/null in its place, opened
// anew, would read as an empty input, take the whole output, or give an
// all-zero key that decrypts; each name is refused as the closed descriptor
// is. The tool is exec'ed, so that $$ is its own process.
struct closed_descriptor {
    const char *name;
    int fd;
    const char *dev_name;
    const char *closing;
};
const closed_descriptor closed_descriptors[] = {
    {"stdin", 0, "/dev/stdin", "<&-"},
    {"stdout", 1, "/dev/stdout", ">&-"},
    {"stderr", 2, "/dev/stderr", "2>&-"},
};

// A name in shell code: $S the /dev name, $D the number.
struct descriptor_name {
    const char *name;
    const char *word;
};
const descriptor_name descriptor_names[] = {
    {"dev", "$S"},
    {"dev_fd", "/dev/fd/$D"},
    {"proc_self", "/proc/self/fd/$D"},
    {"proc_pid", "/proc/$$/fd/$D"},
    {"proc_thread_self", "/proc/thread-self/fd/$D"},
    {"link_to_dev_fd", "$(ln -s /dev/fd/$D lnk && echo lnk)"},
};

// Where the name $N is given, and the message before it: with /proc, the
// closed descriptor's; without, the name leads nowhere.
struct name_use {
    const char *name;
    const char *line;
    const char *refused;
    const char *missing;
};
const name_use name_uses[] = {
    {"input", "$MORVANE -k key -o old \"$N\"", "morvane: read error ", "morvane: file open error "},
    {"output", "$MORVANE -k key -o \"$N\" in", "morvane: write error ",
     "morvane: file open error "},
    // zct is the ciphertext of `in` under the all-zero key buffer.
    {"key", "$MORVANE -d -k \"$N\" -o old zct", "morvane: key file read error ",
     "morvane: key file open error "},
};

void PrintTo(const closed_descriptor &d, std::ostream *os)
{
    *os << d.name;
}

void PrintTo(const descriptor_name &n, std::ostream *os)
{
    *os << n.name;
}

void PrintTo(const name_use &u, std::ostream *os)
{
    *os << u.name;
}

using closed_name = std::tuple<closed_descriptor, descriptor_name, name_use>;

// Shell code run as it is, or in a mount namespace of its own with /proc
// unmounted.
std::string closed_run(const std::string &line, bool with_proc)
{
    EXPECT_EQ(line.find('\''), std::string::npos) << line;
    return with_proc
               ? line
               : "unshare -m --propagation private sh -c "
                 "'{ test ! -e /proc/self || umount -l /proc; } && test ! -e /proc/self/fd/0 && " +
                     line + "'";
}

// Runs the row in a fresh directory: it fails, says so as the closed
// descriptor would, and leaves every file as it was.
void check_closed_name(const closed_name &row, bool with_proc)
{
    const auto &[d, n, u] = row;
    const scratch s;
    morvane_test::write_file(s.path("in"), plain_text);
    morvane_test::write_file(s.path("key"), "my key\n");
    morvane_test::write_file(s.path("old"), "OLD\n");
    if (std::string(u.name) == "key")
        morvane_test::write_file(s.path("zct"),
                                 openssl_ciphertext(s.dir, key_buffer(""), 128, plain_text));
    auto before = morvane_test::list_dir(s.dir);
    // The name as the shell expanded it goes to the file `name`.
    const std::string line = std::string("S=") + d.dev_name + " D=" + std::to_string(d.fd) +
                             " && N=" + n.word + " && printf %s \"$N\" >name && exec " + u.line +
                             " " + d.closing;
    const auto r = s.sh(morvane_test::with_own_dev(closed_run(line, with_proc)));
    const std::string name = morvane_test::read_file(s.path("name"));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              d.fd == STDERR_FILENO ? "" : (with_proc ? u.refused : u.missing) + name + "\n");
    EXPECT_EQ(morvane_test::read_file(s.path("old")), "OLD\n");
    before.push_back("name");
    if (std::string(n.name) == "link_to_dev_fd")
        before.push_back("lnk");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(morvane_test::list_dir(s.dir), before);
}

class ClosedDescriptorName : public testing::TestWithParam<closed_name>
{
};

TEST_P(ClosedDescriptorName, RefusedAsTheDescriptorIs)
{
    MORVANE_NEEDS_PROC("for the names that lead back to a descriptor");
    if (geteuid() == 0)
        MORVANE_NEEDS_PRIVATE_MOUNTS("for a /dev of its own");
    check_closed_name(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Names, ClosedDescriptorName,
                         testing::Combine(testing::ValuesIn(closed_descriptors),
                                          testing::ValuesIn(descriptor_names),
                                          testing::ValuesIn(name_uses)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_as_" +
                                    std::get<2>(info.param).name;
                         });

// What must still work with a standard descriptor closed: /dev/null itself,
// by its name or a link of the user's own, and key files that are no
// placeholder. The last row needs /proc.
const cli_case closed_guards[] = {
    {.name = "dev_null_as_output_with_standard_output_closed",
     .line = "$MORVANE -p secret -o /dev/null in >&-",
     .status = 0,
     .err = one_record,
     .own_dev = true},
    {.name = "link_to_dev_null_as_output_with_standard_output_closed",
     .setup = "ln -s /dev/null nl",
     .line = "$MORVANE -p secret -o nl in >&-",
     .status = 0,
     .err = one_record,
     .after = "readlink nl",
     .after_out = "/dev/null\n",
     .own_dev = true},
    {.name = "dev_null_as_input_with_standard_input_closed",
     .setup = "printf keep >old",
     .line = "$MORVANE -p secret -o old /dev/null <&-",
     .status = 0,
     .err = "0 blocks encrypted\n",
     .after = "wc -c <old",
     .after_out = "0\n",
     .own_dev = true},
    {.name = "dev_null_as_key_file_with_standard_input_and_output_closed",
     .line = "$MORVANE -d -k /dev/null -o new /dev/null <&- >&-",
     .status = 0,
     .err = "0 blocks decrypted\n",
     .after = "wc -c <new",
     .after_out = "0\n",
     .own_dev = true},
    {.name = "key_file_with_standard_input_and_output_closed",
     .setup = "printf 'my key\\n' >key",
     .line = "$MORVANE -k key -o ct in <&- >&- && $MORVANE -d -k key ct <&-",
     .status = 0,
     .out = plain_text,
     .err = both_ways,
     .own_dev = true},
    {.name = "key_from_another_descriptor_with_standard_input_closed",
     .setup = "printf 'my key\\n' >key",
     .line = "$MORVANE -k /dev/fd/3 -o ct in 3<key <&- && $MORVANE -d -k key ct",
     .status = 0,
     .out = plain_text,
     .err = both_ways,
     .proc = true,
     .own_dev = true},
};

INSTANTIATE_TEST_SUITE_P(ClosedGuards, CommandLine, testing::ValuesIn(closed_guards),
                         [](const auto &info) { return std::string(info.param.name); });

// A kernel without openat2 (before Linux 5.6, or behind a seccomp filter
// that refuses it), as strace's fault injection makes one: the name
// /dev/null itself still works, and every other name that opened a
// placeholder is refused, a link to /dev/null too, since nothing then tells
// it from a descriptor's. The descriptor is closed in the shell that strace
// runs, so that strace's own handling of its descriptors plays no part.
// LeakSanitizer cannot work under ptrace.
#define MORVANE_STRACE_WITHOUT_OPENAT2                                                             \
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o trace "           \
    "-e trace=openat2 -e inject=openat2:error=ENOSYS "
const cli_case without_openat2[] = {
    {.name = "dev_null_as_output_without_openat2",
     .line =
         MORVANE_STRACE_WITHOUT_OPENAT2 "sh -c 'exec \"$MORVANE\" -p secret -o /dev/null in >&-'",
     .status = 0,
     .err = one_record,
     .after = "grep -c INJECTED trace",
     .after_out = "1\n",
     .own_dev = true},
    {.name = "dev_stdout_as_output_without_openat2",
     .line =
         MORVANE_STRACE_WITHOUT_OPENAT2 "sh -c 'exec \"$MORVANE\" -p secret -o /dev/stdout in >&-'",
     .err = "morvane: write error /dev/stdout\n",
     .after = "grep -c INJECTED trace",
     .after_out = "1\n",
     .proc = true,
     .own_dev = true},
    {.name = "link_to_dev_null_as_input_without_openat2",
     .setup = "ln -s /dev/null nl && printf keep >old",
     .line = MORVANE_STRACE_WITHOUT_OPENAT2 "sh -c 'exec \"$MORVANE\" -p secret -o old nl <&-'",
     .err = "morvane: read error nl\n",
     .after = "cat old; grep -c INJECTED trace",
     .after_out = "keep1\n",
     .own_dev = true},
};

INSTANTIATE_TEST_SUITE_P(WithoutOpenat2, CommandLine, testing::ValuesIn(without_openat2),
                         [](const auto &info) { return std::string(info.param.name); });

// Without /proc its names do not exist: each row is a name that cannot be
// opened, and /dev/null itself still works.
TEST(ClosedDescriptorNames, WithoutProc)
{
#ifdef MORVANE_SANITIZED
    // The sanitizers' runtime reads /proc/self/maps as the process starts.
    GTEST_SKIP() << "runs only on a tool built without sanitizers";
#endif
    MORVANE_NEEDS_PRIVATE_MOUNTS("to hide /proc");
    for (const auto &d : closed_descriptors)
        for (const auto &n : descriptor_names)
            for (const auto &u : name_uses) {
                SCOPED_TRACE(std::string(d.name) + " " + n.name + " as " + u.name);
                check_closed_name({d, n, u}, false);
            }
    for (const cli_case &g : closed_guards) {
        if (std::string(g.name) == "key_from_another_descriptor_with_standard_input_closed")
            continue;
        SCOPED_TRACE(g.name);
        const scratch s;
        morvane_test::write_file(s.path("in"), plain_text);
        if (*g.setup != 0) {
            ASSERT_EQ(s.sh(g.setup).status, 0);
        }
        const auto r = s.sh(morvane_test::with_own_dev(closed_run(g.line, false)));
        EXPECT_EQ(r.status, g.status);
        EXPECT_EQ(r.out, g.out);
        EXPECT_EQ(r.err, *g.err);
        if (*g.after != 0) {
            EXPECT_EQ(s.sh(g.after).out, g.after_out);
        }
    }
}

// Key lengths refused once a key is given: -l reads a decimal number the way
// atoi does, and a number beyond int is no length at all (2^32 + 128 would
// become 128 if it wrapped).
const char *const invalid_lengths[] = {
    "64",   "0",          "",           "word",        "0x100",      "-128",
    "12 8", "2147483647", "2147483648", "-2147483649", "4294967424", "99999999999999999999999",
};

// The parameter is the bare option text, kept as a pointer to a string literal, which lives as
// long as the program.
class InvalidLength : public testing::TestWithParam<const char *>
{
};

// The password and the input are both good here, so the length is the one thing left to refuse.
// Read as decimal numbers, \"0x100\" gives 0 and \"12 8\" gives 12, as reading stops at the first
// character that is not a digit; neither is one of the three lengths.
TEST_P(InvalidLength, RefusedBeforeReading)
{
    const scratch s;
    morvane_test::write_file(s.path("in"), plain_text);
    // The single quotes carry the empty value and the one with a blank to the tool as one argument
    // each. A value holding a single quote itself would break the command line.
    const auto r = s.sh(std::string("$MORVANE -p secret -l '") + GetParam() + "' -o out in");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, invalid_length);
    // The -o option comes after the bad length and names a file that does not exist yet, so
    // finding it afterwards would mean that the output was created before the length was checked.
    EXPECT_FALSE(std::filesystem::exists(s.path("out")));
}

// No name function here: values such as the empty string or "-128" are not valid in test names, so
// googletest numbers these tests by their place in the list.
INSTANTIATE_TEST_SUITE_P(Values, InvalidLength, testing::ValuesIn(invalid_lengths));

// The key options judged by the ciphertext they lead to: the tool must write
// exactly what openssl computes from the key buffer the rules describe.
struct key_case {
    const char *name;
    const char *setup;
    const char *line; // encrypts `in` into `ct`
    std::string buffer;
    int bits;
    std::string input = {};
    bool proc = false; // the key file is /dev/stdin, a link into /proc
};

// What remains of the 40 characters: 0 to 9 and a to u, 31 in all, with the buffer's last byte
// left zero. A password, a key file and a pipe of that text must all lead to this one buffer.
const std::string first_31 = key_buffer(forty_chars.substr(0, key_size - 1));
// Exactly as long as the key buffer. As a key file it still gives just 31 characters, because the
// last byte read is replaced by a zero even when it is not a line feed.
const std::string thirty_two = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// The longest password that is kept whole. The same 31 characters in a key file without a line
// feed give one fewer, since the last byte read is lost: the row for it expects key_size - 2, that
// is 30.
const std::string password_31 = "abcdefghijklmnopqrstuvwxyz01234";

constexpr bool through_proc = true;

const key_case key_cases[] = {
    {"password_of_40_chars", "", "$MORVANE -p 0123456789abcdefghijklmnopqrstuvwxyzABCD -o ct in",
     first_31, 128},
    {"password_of_40_chars_256_bits", "",
     "$MORVANE -l 256 -p 0123456789abcdefghijklmnopqrstuvwxyzABCD -o ct in", first_31, 256},
    {"password_of_31_chars_256_bits", "",
     "$MORVANE -l 256 -p abcdefghijklmnopqrstuvwxyz01234 -o ct in", key_buffer(password_31), 256},
    {"password_of_17_chars", "", "$MORVANE -p 0123456789abcdefg -o ct in",
     key_buffer("0123456789abcdefg"), 128},
    {"short_password_192_bits", "", "$MORVANE -p secret -l 192 -o ct in", key_buffer("secret"),
     192},
    {"key_file_of_40_bytes", "printf 0123456789abcdefghijklmnopqrstuvwxyzABCD >key",
     "$MORVANE -k key -l 256 -o ct in", first_31, 256},
    {"key_file_of_32_bytes", "printf ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 >key",
     "$MORVANE -k key -l 256 -o ct in", key_buffer(thirty_two.substr(0, key_size - 1)), 256},
    {"key_file_of_31_bytes", "printf abcdefghijklmnopqrstuvwxyz01234 >key",
     "$MORVANE -k key -l 256 -o ct in", key_buffer(password_31.substr(0, key_size - 2)), 256},
    {"key_file_with_line_feed", "printf 'secret\\n' >key", "$MORVANE -k key -o ct in",
     key_buffer("secret"), 128},
    {"key_file_with_carriage_return", "printf 'secret\\r\\n' >key", "$MORVANE -k key -o ct in",
     key_buffer("secret\r"), 128},
    {"key_file_without_line_end", "printf secret >key", "$MORVANE -k key -o ct in",
     key_buffer("secre"), 128},
    {"key_file_of_raw_bytes", "printf '\\377\\000\\200abc\\n' >key", "$MORVANE -k key -o ct in",
     key_buffer(std::string("\xff\0\x80"
                            "abc",
                            6)),
     128},
    {"password_then_shorter_key_file", "printf 'KEY\\n' >key",
     "$MORVANE -p abcdefghijklmnopqrstuvwxyz01234 -k key -l 256 -o ct in",
     key_buffer(std::string("KEY\0", 4) + password_31.substr(4)), 256},
    {"password_then_one_byte_key_file", "printf Z >key",
     "$MORVANE -p abcdefghijklmnopqrstuvwxyz01234 -k key -o ct in",
     key_buffer(std::string(1, '\0') + password_31.substr(1)), 128},
    {"password_then_empty_key_file", ": >key",
     "$MORVANE -p abcdefghijklmnopqrstuvwxyz01234 -k key -o ct in", key_buffer(password_31), 128},
    {"long_key_file_then_short_key_file",
     "printf 0123456789abcdefghijklmnopqrstuvwxyzABCD >long; printf 'KEY\\n' >short",
     "$MORVANE -k long -k short -l 256 -o ct in",
     key_buffer(std::string("KEY\0", 4) + forty_chars.substr(4, key_size - 1 - 4)), 256},
    {"key_file_then_password", "printf 0123456789abcdefghijklmnopqrstuvwxyzABCD >key",
     "$MORVANE -k key -p pw -l 256 -o ct in", key_buffer("pw"), 256},
    {"long_password_then_short_password", "",
     "$MORVANE -p 0123456789abcdefghijklmnopqrstuvwxyzABCD -p pw -l 256 -o ct in", key_buffer("pw"),
     256},
    {"key_file_named_dash", "printf 'dashkey\\n' >./-", "$MORVANE -k - -o ct in",
     key_buffer("dashkey"), 128, "not the key\n"},
    {"key_file_from_a_pipe", "", "printf 'secret\\n' | $MORVANE -k /dev/stdin -o ct in",
     key_buffer("secret"), 128, "", through_proc},
    {"long_key_file_from_a_pipe", "",
     "printf 0123456789abcdefghijklmnopqrstuvwxyzABCD | $MORVANE -k /dev/stdin -l 256 -o ct in",
     first_31, 256, "", through_proc},
    {"length_with_trailing_letters", "", "$MORVANE -p secret -l 192abc -o ct in",
     key_buffer("secret"), 192},
    {"length_with_blank_and_sign", "", "$MORVANE -p secret -l ' +256' -o ct in",
     key_buffer("secret"), 256},
    {"length_with_leading_zero_is_decimal", "", "$MORVANE -p secret -l 0192 -o ct in",
     key_buffer("secret"), 192},
    {"last_length_counts", "", "$MORVANE -l 64 -p secret -l 256 -o ct in", key_buffer("secret"),
     256},
    {"options_after_operand", "", "$MORVANE -o ct in -l 192 -p secret", key_buffer("secret"), 192},
    // Only a buffer of all zero bytes is an empty key, not one whose AES-128
    // half is zero.
    {"key_file_whose_first_half_is_zero", "{ head -c 16 /dev/zero; printf 'tail\\n'; } >key",
     "$MORVANE -k key -l 256 -o ct in", key_buffer(std::string(16, '\0') + "tail"), 256},
};

// Googletest finds this through the namespace of its argument, so it has to stay in the same
// namespace as key_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const key_case &c, std::ostream *os)
{
    *os << c.name;
}

// Each row becomes Rules/KeyBuffer.CiphertextMatchesOpenssl/ followed by its name, which is what a
// filter has to match.
class KeyBuffer : public testing::TestWithParam<key_case>
{
};

TEST_P(KeyBuffer, CiphertextMatchesOpenssl)
{
    const key_case &c = GetParam();
    if (c.proc)
        MORVANE_NEEDS_PROC("for /dev/stdin");
    const scratch s;
    // Three records, so that the chaining across calls is checked as well.
    const std::string plain = pattern_bytes(2 * encrypt_chunk + plain_text.size());
    morvane_test::write_file(s.path("in"), plain);
    if (*c.setup != 0) {
        ASSERT_EQ(s.sh(c.setup).status, 0) << c.setup;
    }
    const auto r = s.sh(c.line, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "3 blocks encrypted\n");
    EXPECT_EQ(morvane_test::read_file(s.path("ct")),
              openssl_ciphertext(s.dir, c.buffer, c.bits, plain));
}

INSTANTIATE_TEST_SUITE_P(Rules, KeyBuffer, testing::ValuesIn(key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Round trips over the lengths around the record boundaries, encrypting from
// standard input to standard output and decrypting from a file into a file.
const std::size_t round_trip_lengths[] = {
    0,
    1,
    15,
    16,
    17,
    1007,
    1008,
    1009,
    1023,
    1024,
    1025,
    2016,
    64 * encrypt_chunk,
    64 * decrypt_chunk,
};
// Shared by the round trips and the plain cipher code test, so a length added here is tried in
// both.
const int key_lengths[] = {128, 192, 256};
// Has 31 characters, the most a password keeps, so all but the last byte of the buffer is in use.
// Its blanks are the reason the command lines put it in single quotes.
const std::string round_trip_password = "correct horse battery staple 42";

// The parameter is a pair of input length and key length in bits, in that order; the structured
// binding in the test and std::get in the name function rely on it.
class RoundTrip : public testing::TestWithParam<std::tuple<std::size_t, int>>
{
};

// Follows the data both ways: the ciphertext captured from standard output is checked first, then
// written to a file and decrypted. Checking it against openssl before decrypting matters, since a
// mistake made alike in both directions would still give back the plain text.
TEST_P(RoundTrip, CountsLengthsAndBytes)
{
    const auto [n, bits] = GetParam();
    const scratch s;
    const std::string plain = pattern_bytes(n);
    const std::string options = "-l " + std::to_string(bits) + " -p '" + round_trip_password + "'";

    const auto enc = s.sh("$MORVANE " + options + " -", plain);
    ASSERT_EQ(enc.status, 0) << enc.err;
    // The count is rounded up: 1008 bytes make one record and 1009 make two, while empty input
    // makes none and so reports 0.
    EXPECT_EQ(enc.err, std::to_string(chunks(n, encrypt_chunk)) + " blocks encrypted\n");
    // Compares the sizes on their own first, so that a padding mistake shows as two numbers. For
    // 1009 bytes the records are 1008 and 1, padded to 1024 and 16, which makes 1040. A full
    // record grows by a whole 16-byte block because its length is already a multiple of 16.
    EXPECT_EQ(enc.out.size(), padded_records(plain).size());
    EXPECT_EQ(enc.out, openssl_ciphertext(s.dir, key_buffer(round_trip_password), bits, plain));

    morvane_test::write_file(s.path("ct"), enc.out);
    // Writes through -o this time, so the round trip covers both kinds of output as well as both
    // kinds of input.
    const auto dec = s.sh("$MORVANE -d " + options + " -o back ct");
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "");
    // Counted over the ciphertext in pieces of 1024, the size a full record has after padding. The
    // 1040 bytes from the example above give two, the same number as when encrypting.
    EXPECT_EQ(dec.err,
              std::to_string(chunks(enc.out.size(), decrypt_chunk)) + " blocks decrypted\n");
    EXPECT_EQ(morvane_test::read_file(s.path("back")), plain);
}

// Combine pairs each of the 14 input lengths with each of the 3 key lengths, 42 tests in all, so a
// new input length adds three runs of the tool in each direction.
INSTANTIATE_TEST_SUITE_P(Lengths, RoundTrip,
                         testing::Combine(testing::ValuesIn(round_trip_lengths),
                                          testing::ValuesIn(key_lengths)),
                         [](const auto &info) {
                             // Holds both numbers, as in bytes_1009_aes_256, because either one
                             // alone would repeat across the pairs and googletest refuses
                             // duplicate names.
                             return "bytes_" + std::to_string(std::get<0>(info.param)) + "_aes_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Nettle picks its AES code for the processor at start, or as
// NETTLE_FAT_OVERRIDE says: its plain code, without the AES instructions,
// writes and reads the same bytes, only more slowly.
class PlainCipherCode : public testing::TestWithParam<int>
{
};

// Compares with openssl rather than with a second run of the tool, so the test does not depend on
// which code Nettle would pick by itself on this processor.
TEST_P(PlainCipherCode, SameBytesBothWays)
{
    const int bits = GetParam();
    const scratch s;
    // Nettle reads this when the process starts, so it has to be passed to both the encrypting and
    // the decrypting run; the openssl command is run without it.
    const std::vector<std::string> env = {"NETTLE_FAT_OVERRIDE=none"};
    // 3 * 1008 + 17 = 3041 bytes: three full records and one of 17 bytes, which takes two AES
    // blocks once padded. Both the long and the short path of the cipher code are used.
    const std::string plain = pattern_bytes(3 * encrypt_chunk + 17);
    const std::string options = "-l " + std::to_string(bits) + " -p '" + round_trip_password + "'";

    const auto enc = s.sh("$MORVANE " + options + " -", plain, env);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err, "4 blocks encrypted\n");
    EXPECT_EQ(enc.out, openssl_ciphertext(s.dir, key_buffer(round_trip_password), bits, plain));

    morvane_test::write_file(s.path("ct"), enc.out);
    // The empty string stands in the place of standard input, to reach the environment argument
    // after it; the data comes from the file ct.
    const auto dec = s.sh("$MORVANE -d " + options + " ct", "", env);
    ASSERT_EQ(dec.status, 0) << dec.err;
    // The ciphertext is 3 * 1024 + 32 = 3104 bytes, which again makes four pieces of at most 1024.
    EXPECT_EQ(dec.err, "4 blocks decrypted\n");
    // Compares inside EXPECT_TRUE, where a failure reports the size given here instead of printing
    // some 3000 bytes of both strings.
    EXPECT_TRUE(dec.out == plain) << "decrypted " << dec.out.size() << " bytes differ";
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, PlainCipherCode, testing::ValuesIn(key_lengths),
                         [](const auto &info) { return "aes_" + std::to_string(info.param); });

TEST(Password, GoneFromTheArgumentVectorWhileRunning)
{
    MORVANE_NEEDS_PROC("to read the tool's argument vector");
    const std::string password = "hunter2-is-not-a-secret";
    const scratch s;
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    running_tool tool;
    tool.start({"-p", password, "-o", s.path("ct"), fifo}, {.err_file = s.path("err")});

    // The tool opens its input only after every option has been handled.
    std::string why;
    const int writer = tool.open_input_fifo(fifo, why);
    ASSERT_GE(writer, 0) << why;

    const std::string cmdline =
        morvane_test::read_file("/proc/" + std::to_string(tool.pid) + "/cmdline");
    EXPECT_NE(cmdline.find(fifo), std::string::npos) << "not the tool's argument vector";
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);

    EXPECT_EQ(write(writer, plain_text.data(), plain_text.size()),
              static_cast<ssize_t>(plain_text.size()));
    close(writer);
    EXPECT_EQ(tool.wait(), 0);
    EXPECT_EQ(morvane_test::read_file(s.path("err")), one_record);

    // The password was taken as the key before it was wiped.
    const auto back = s.sh("$MORVANE -d -p " + password + " ct");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, plain_text);
}

} // namespace
