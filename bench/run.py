#!/usr/bin/env python3
"""Times morvane against `openssl enc`, against the limit its AES library's
CBC calls set and, when given one, against another build of itself, and
prints one table of wall and CPU figures, ratios and targets. The table also
goes to bench.txt, each comparison's rounds to rounds/, the file-to-file
throughputs to throughput.dat and a chart of them, drawn by gnuplot, to
throughput.svg.

Every run of a command is paired with a run of the command it is compared
to, one straight after the other, and the order of the pair alternates from
round to round. A ratio is the median of the per-round ratios, so a slow
spell on a shared machine falls on both sides of a pair. Each command runs
under bench/proctime, which gives its wall time, the CPU time (user and
system) of its whole process tree and its peak memory.

The commands are generated from what they vary (the program, the direction,
the key length, the input, how it arrives and where the output goes); the
table, ROWS and REFERENCE_ROWS, names which of them each row sets against
which, and its target.

Python's standard library only: the machines that run this have nothing else.
"""

import argparse
import dataclasses
import datetime
import itertools
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

MIN_RUNS = 5
KIB = 1024
MIB = 1024 * KIB
# The memory rows compare the whole input against this much of it: several
# times the buffers the tool has, so that both runs touch every page of them
# and what is left is growth with the input.
MEMORY_SIZE = 16 * MIB
# The idle rows' input: ciphering it costs little beside the stall.
IDLE_SIZE = MIB
# Below one batch of input: a small run, the kind backup scripts make by the
# thousand.
PAGE_SIZE = 4096
# A run of a few milliseconds is timed this many times in a row in each
# round, and the figure is per run.
TINY_RUNS = 100
# Seconds `openssl speed` spends on each measurement of the limit.
SPEED_SECONDS = 1
# Seconds Google Benchmark spends on each microbenchmark in each round.
MICRO_SECONDS = 0.3
# The bytes of each of Nettle's bare CBC calls in bench/quenrel_bench.
NETTLE_CALL = 1024
# How long the idle rows keep their input waiting, and where in the stream.
STALL_SECONDS = 3
STALL_OFFSET = 300 * 1024
# Writes that end on a 128 KiB boundary, as ext4's large page-cache folios
# need, the size of a decrypting batch, which does not, and the tool's own
# pieces, which get larger folios still.
ALIGNED_WRITE = 131072
UNALIGNED_WRITE = 131040
PIECE_WRITE = 524288
SUFFIXES = {"": 1, "K": KIB, "M": MIB, "G": 1024 * MIB}

PASSWORD = "benchmark password"
# Any key does for timing; the tool takes a password, openssl the raw key.
KEY = {
    128: "00112233445566778899aabbccddeeff",
    256: "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
}
IV = "0f0e0d0c0b0a09080706050403020100"

# What a ciphering command is made of. A command's name lists them in this
# order, leaving out the whole input and the plain placement:
# "dec256_stdin_to_null", "ref_enc128_tiny_file_to_over",
# "ossl_enc128_file_to_file_pinned".
PROGRAMS = ("", "ref_", "ossl_")  # this build, the reference build, openssl enc
DIRECTIONS = ("enc", "dec")
KEY_BITS = (128, 256)
# The inputs by the scratch file that holds their plaintext: the whole input
# (-s), MEMORY_SIZE and IDLE_SIZE of it, a page and a byte.
SIZES = {"all": "plain", "mid": "mid", "small": "small", "page": "page", "tiny": "tiny"}
SIZE_BYTES = {"mid": MEMORY_SIZE, "small": IDLE_SIZE, "page": PAGE_SIZE, "tiny": 1}
# Timed TINY_RUNS times in a row: a run that is mostly starting and exiting.
SMALL_RUNS = ("page", "tiny")
# How the input arrives: a named file, standard input redirected from it, a
# pipe from cat, and a pipe that stalls for STALL_SECONDS after STALL_OFFSET
# bytes, as a backup whose source pauses: the tool must sleep through it.
# Set beside a pipe for a small run: standard input from /dev/null (no input,
# whatever the size says), and the named file with the same cat writing into
# a pipe beside it, so that both sides start the same processes.
SOURCES = ("file", "stdin", "pipe", "stalled", "devnull", "beside")
NAMED_SOURCES = ("file", "beside")
FEEDERS = {
    "pipe": 'cat "$f"',
    "beside": 'cat "$f"',
    "stalled": f'{{ head -c {STALL_OFFSET} "$f"; sleep {STALL_SECONDS}; tail -c +{STALL_OFFSET + 1} "$f"; }}',
}
# Where the output goes: a new file, removed before each run, outside the
# timing, so that no run writes over the pages of another; standard output
# or -out on /dev/null; a file that is there before every run, as when a
# script encrypts into the same names again: the tool replaces it.
SINKS = ("file", "null", "over")
PLACEMENTS = ("", "_pinned")  # as the shell starts it, or on the two cores of -c

# A virtual machine may hand the memory it frees back to its host soon after
# it is freed; every run that writes a large file after that (its page cache)
# then waits for the host to give the memory back. The order is the smallest
# block handed back; above the largest order the allocator has (10 on
# x86-64), nothing is.
PAGE_REPORTING = "/sys/module/page_reporting/parameters/page_reporting_order"


class BenchError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Cmd:
    """One command as proctime runs it. `out` removes the output file before
    each run, outside the timing; `over` names an output file that is there
    before every run. `made_by` is how the input is made when it is a
    ciphertext: the program, the key length and the plaintext."""

    argv: tuple
    stdin: str | None = None
    stdout: str | None = None
    out: bool = False
    repeat: int = 1
    over: str | None = None
    input: str | None = None
    made_by: tuple | None = None


def fed(source, infile, argv):
    """The command reading `infile` through a pipe. The shell snippet gets
    its operands as $1 and on, never pasted in."""
    return ("sh", "-c", f'f=$1; shift; {FEEDERS[source]} | "$@"', "sh", infile, *argv)


def ciphering(prog, w, cores, direction, bits, size, source, sink, placement):
    """The command `prog` (a morvane binary, or openssl) runs for one choice
    of each dimension."""
    ossl = prog == "openssl"
    plain = f"{w}/{SIZES[size]}"
    infile, made_by = plain, None
    if direction == "dec":
        # Each program decrypts its own ciphertext: openssl's has no records.
        mark = "o" if ossl else "m"
        infile = f"{w}/{mark}{bits}" if size == "all" else f"{w}/{SIZES[size]}{'o' if ossl else ''}{bits}"
        made_by = ("openssl" if ossl else "morvane", bits, plain)
    out = {"file": f"{w}/out", "over": f"{w}/over", "null": None}[sink]
    if ossl:
        argv = ["openssl", "enc", *(["-d"] if direction == "dec" else []), f"-aes-{bits}-cbc",
                "-K", KEY[bits], "-iv", IV]
        argv += ["-in", infile] if source in NAMED_SOURCES else []
        argv += ["-out", out or "/dev/null"]
    else:
        argv = [prog, *(["-d"] if direction == "dec" else []), *(["-l", str(bits)] if bits != 128 else []),
                "-p", PASSWORD, *(["-o", out] if out else []), infile if source in NAMED_SOURCES else "-"]
    if placement:
        argv = ["taskset", "-c", cores, *argv]
    if source in FEEDERS:
        argv = fed(source, infile, argv)
    return Cmd(tuple(argv), stdin={"stdin": infile, "devnull": "/dev/null"}.get(source), out=sink == "file",
               repeat=TINY_RUNS if size in SMALL_RUNS else 1, over=out if sink == "over" else None,
               input=infile, made_by=made_by)


def command_name(prefix, direction, bits, size, source, sink, placement):
    middle = "" if size == "all" else f"_{size}"
    return f"{prefix}{direction}{bits}{middle}_{source}_to_{sink}{placement}"


def commands(tool, ref, w, cores):
    """Every command a row can time, by name: each program's for every
    choice of each dimension (making them costs nothing; only the ones the
    rows name run), and the floors the tool is set against. `w` is the
    scratch directory; the reference's commands are there only with one."""
    progs = {"": tool, "ossl_": "openssl", "ref_": ref}
    cmds = {}
    for prefix, *dims in itertools.product(PROGRAMS, DIRECTIONS, KEY_BITS, SIZES, SOURCES, SINKS,
                                           PLACEMENTS):
        if progs[prefix]:
            cmds[command_name(prefix, *dims)] = ciphering(progs[prefix], w, cores, *dims)
    ct, out = {128: f"{w}/m128", 256: f"{w}/m256"}, f"{w}/out"
    cmds.update(
        {
            # What reading the files costs: the part of the decrypting limit
            # that is not AES.
            "cat_ct128": Cmd(("cat", ct[128])),
            "cat_ct256": Cmd(("cat", ct[256])),
            # Copying the ciphertext into a file, as `cat ct > out`: the floor
            # of any filter that reads one file and writes another of about
            # its size.
            "cat_ct128_file": Cmd(("cat", ct[128]), stdout=out, out=True),
            # A pipe's own cost: the floor for any filter reading one.
            "pipe_ct128": Cmd(fed("pipe", ct[128], ("cat",))),
            # The idle rows' stall with nothing ciphering it: the cost of the
            # shell, head, sleep and tail around the tool.
            "cat_idle": Cmd(fed("stalled", f"{w}/small", ("cat",)), stdout=out, out=True),
        }
    )
    for name, size in (("dd_aligned", ALIGNED_WRITE), ("dd_unaligned", UNALIGNED_WRITE),
                       ("dd_piece", PIECE_WRITE)):
        cmds[name] = Cmd(("dd", f"if={ct[128]}", f"of={out}", f"bs={size}", "status=none"), out=True)
    return cmds


# The figures computed in each round rather than measured by a command:
# AES alone over the ciphertext's bytes, Nettle's (`aes_`) and libcrypto's
# (`ossl_aes_`), and decrypting's limit, that and reading the ciphertext.
LIMITS = {f"{p}{d}{b}" for p in ("aes_", "ossl_aes_") for d in DIRECTIONS for b in KEY_BITS} | {
    f"limit_dec{b}" for b in KEY_BITS
}

# The table, one comparison a row: its label, the command, what it is set
# against (a command, a limit, or for the names with a "/" another of
# bench/quenrel_bench's microbenchmarks) and its target. A target is one or
# more bounds, all of which must hold: "<= x" on the median of the per-round
# ratios of wall time, "cpu <= x" on that of CPU time, "cpu <= x s" on the
# command's median CPU seconds; and for a row of peak memory instead of
# time, "+nK", the growth of the peak over the other command's, round by
# round, and "nM", a ceiling on the peak itself. In the labels {size} is the
# whole input and {mid} MEMORY_SIZE.
#
# The targets against AES alone (Nettle's own CBC calls) and the 1-byte run
# against openssl date from the move to Nettle; the idle rows' from the
# pipeline of one ring; the others against openssl and the floors from the
# threads and aligned writes.
ROWS = [
    ("encrypt 128, file to file / openssl enc", "enc128_file_to_file", "ossl_enc128_file_to_file", "<= 0.70"),
    ("encrypt 128, file to file / AES alone", "enc128_file_to_file", "aes_enc128", "<= 1.02"),
    ("encrypt 128, to /dev/null / AES alone", "enc128_file_to_null", "aes_enc128", "<= 1.02"),
    ("encrypt 128, stdin / openssl enc stdin", "enc128_stdin_to_null", "ossl_enc128_stdin_to_null", "<= 0.90"),
    ("encrypt 128, stdin / file, to /dev/null", "enc128_stdin_to_null", "enc128_file_to_null", "<= 1.10"),
    ("encrypt 128, cat | into a file / openssl", "enc128_pipe_to_file", "ossl_enc128_pipe_to_file", "<= 0.75"),
    ("encrypt 128, 2 cores, file to file / openssl", "enc128_file_to_file_pinned",
     "ossl_enc128_file_to_file_pinned", "<= 0.75"),
    ("encrypt 128, 1 byte, file to file / openssl", "enc128_tiny_file_to_file", "ossl_enc128_tiny_file_to_file",
     "<= 0.30"),
    ("encrypt 128, 4 KiB, file to file / openssl", "enc128_page_file_to_file", "ossl_enc128_page_file_to_file",
     None),
    ("encrypt 128, 1 byte, cat | into a file / the file, cat beside", "enc128_tiny_pipe_to_file",
     "enc128_tiny_beside_to_file", "<= 1.05"),
    ("encrypt 128, no byte, < /dev/null / 1 byte, < a file", "enc128_tiny_devnull_to_file",
     "enc128_tiny_stdin_to_file", "<= 1.05"),
    ("encrypt 256, file to file / openssl enc", "enc256_file_to_file", "ossl_enc256_file_to_file", "<= 0.75"),
    ("encrypt 256, file to file / AES-256 alone", "enc256_file_to_file", "aes_enc256", "<= 1.02"),
    ("encrypt 256, to /dev/null / AES-256 alone", "enc256_file_to_null", "aes_enc256", "<= 1.08"),
    ("decrypt 128, file to file / openssl enc -d", "dec128_file_to_file", "ossl_dec128_file_to_file", "<= 0.55"),
    ("decrypt 128, file to file / cat ct > out", "dec128_file_to_file", "cat_ct128_file", "<= 1.10"),
    ("decrypt 128, to /dev/null / openssl enc -d", "dec128_file_to_null", "ossl_dec128_file_to_null", "<= 0.80"),
    ("decrypt 128, to /dev/null / AES + reading", "dec128_file_to_null", "limit_dec128", "<= 1.30"),
    ("decrypt 128, stdin / openssl enc -d stdin", "dec128_stdin_to_null", "ossl_dec128_stdin_to_null", "<= 0.80"),
    ("decrypt 128, stdin / file, to /dev/null", "dec128_stdin_to_null", "dec128_file_to_null", "<= 1.10"),
    ("decrypt 128, cat | morvane / openssl", "dec128_pipe_to_null", "ossl_dec128_pipe_to_null", None),
    ("decrypt 128, cat | morvane / cat | cat", "dec128_pipe_to_null", "pipe_ct128", None),
    ("decrypt 128, 2 cores, file to file / openssl", "dec128_file_to_file_pinned",
     "ossl_dec128_file_to_file_pinned", "<= 0.70"),
    ("decrypt 256, to /dev/null / openssl enc -d", "dec256_file_to_null", "ossl_dec256_file_to_null", "<= 0.80"),
    ("decrypt 256, to /dev/null / AES + reading", "dec256_file_to_null", "limit_dec256", "<= 1.30"),
    ("AES alone, encrypt 128: Nettle / openssl speed", "aes_enc128", "ossl_aes_enc128", None),
    ("AES alone, decrypt 128: Nettle / openssl speed", "aes_dec128", "ossl_aes_dec128", None),
    ("AES alone, encrypt 256: Nettle / openssl speed", "aes_enc256", "ossl_aes_enc256", None),
    (f"idle encrypt, {STALL_SECONDS} s stall / cat", "enc128_small_stalled_to_file", "cat_idle", "cpu <= 0.05 s"),
    (f"idle decrypt, {STALL_SECONDS} s stall / cat", "dec128_small_stalled_to_file", "cat_idle", "cpu <= 0.05 s"),
    (f"dd, {UNALIGNED_WRITE}-byte / {ALIGNED_WRITE}-byte writes", "dd_unaligned", "dd_aligned", None),
    (f"dd, {PIECE_WRITE}-byte / {ALIGNED_WRITE}-byte writes", "dd_piece", "dd_aligned", None),
    ("peak RSS encrypt, {size} / {mid}", "enc128_file_to_file", "enc128_mid_file_to_file", "+256K, 16M"),
    ("peak RSS decrypt, {size} / {mid}", "dec128_file_to_file", "dec128_mid_file_to_file", "+256K, 16M"),
]

# With a reference build (-r), the same commands run by it. The targets are
# for a change to the tool against the build just before it: no slower, in
# wall or CPU time, file to file and for a small run, within what a quiet
# host's noise allows; no more memory than the few pages by which one build's
# peak moves from run to run (about 150 KiB either way).
REFERENCE_ROWS = [
    ("encrypt 128, file to file / reference", "enc128_file_to_file", "<= 1.02, cpu <= 1.02"),
    ("encrypt 256, file to file / reference", "enc256_file_to_file", "<= 1.02, cpu <= 1.02"),
    ("encrypt 128, to /dev/null / reference", "enc128_file_to_null", None),
    ("decrypt 128, file to file / reference", "dec128_file_to_file", "<= 1.02, cpu <= 1.02"),
    ("decrypt 128, to /dev/null / reference", "dec128_file_to_null", "<= 1.05"),
    ("encrypt 128, 1 byte / reference", "enc128_tiny_file_to_file", "<= 1.02, cpu <= 1.02"),
    ("encrypt 128, 1 byte over a file / reference", "enc128_tiny_file_to_over", "<= 1.02, cpu <= 1.02"),
    ("encrypt 128, 4 KiB / reference", "enc128_page_file_to_file", "<= 1.02, cpu <= 1.02"),
    ("encrypt 128, 1 byte, cat | into a file / reference", "enc128_tiny_pipe_to_file", None),
    ("encrypt 128, cat | into a file / reference", "enc128_pipe_to_file", "<= 1.02, cpu <= 1.02"),
    ("decrypt 128, cat | morvane / reference", "dec128_pipe_to_null", "<= 1.02"),
    (f"idle encrypt, {STALL_SECONDS} s stall / reference", "enc128_small_stalled_to_file", "cpu <= 0.05 s"),
    ("peak RSS encrypt, {size} / reference", "enc128_file_to_file", "+256K"),
    ("peak RSS decrypt, {size} / reference", "dec128_file_to_file", "+256K"),
]

# One library call on the chunk the tool hands it against Nettle's bare CBC
# call on the 1024 bytes that call ciphers, in CPU time.
MICRO_ROWS = [
    (f"one call, {d}crypt {n} B, {b} / Nettle (CPU)", f"library_{d}crypt/{b}", f"nettle_{d}crypt/{b}", "<= 1.10")
    for d, n in (("en", 1008), ("de", 1024))
    for b in KEY_BITS
]

BOUNDS = (
    ("wall", r"<= ([0-9.]+)"),
    ("cpu", r"cpu <= ([0-9.]+)"),
    ("cpu_s", r"cpu <= ([0-9.]+) s"),
    ("rss", r"\+([0-9]+)K"),
    ("ceiling", r"([0-9]+)M"),
)
MEMORY_BOUNDS = ("rss", "ceiling")


@dataclasses.dataclass(frozen=True)
class Target:
    """A row's bounds as (kind, limit) pairs, and the text they were read
    from, which the table prints."""

    bounds: tuple
    source: str

    def text(self):
        return self.source

    def met(self, value):
        """Whether every bound holds, given the row's figures by kind."""
        # A ceiling is written in MiB; peaks are in KiB.
        return all(value[k] <= (x * KIB if k == "ceiling" else x) for k, x in self.bounds)


def parse_target(text):
    bounds = []
    for part in text.split(", "):
        for kind, pattern in BOUNDS:
            m = re.fullmatch(pattern, part)
            if m:
                bounds.append((kind, float(m.group(1))))
                break
        else:
            raise BenchError(f"not a target: {part!r} in {text!r}")
    return Target(tuple(bounds), text)


@dataclasses.dataclass(frozen=True)
class Row:
    """One comparison, as the table prints it: `unit` is the unit of its
    figures, `memory` shows peak memory instead of time."""

    label: str
    cmd: str
    ref: str
    target: Target | None = None
    unit: str = "s"
    memory: bool = False


def rows(size_label, have_ref):
    """The table, in order, as Rows: a small run's figures in milliseconds
    (it is timed many times in a row), the microbenchmarks' in
    nanoseconds."""
    table = ROWS + ([(label, cmd, "ref_" + cmd, t) for label, cmd, t in REFERENCE_ROWS] if have_ref else [])
    result = []
    for label, cmd, ref, text in table + MICRO_ROWS:
        target = parse_target(text) if text else None
        memory = bool(target) and any(k in MEMORY_BOUNDS for k, _ in target.bounds)
        if target and any((k in MEMORY_BOUNDS) != memory for k, _ in target.bounds):
            raise BenchError(f"{label}: a target bounds either time or memory")
        unit = "KiB" if memory else "ns" if "/" in cmd else "s"
        if any(f"_{s}_" in cmd for s in SMALL_RUNS):
            unit = "ms"
        result.append(Row(label.format(size=size_label, mid=mib(MEMORY_SIZE)), cmd, ref, target, unit, memory))
    return result


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text)
    if not m:
        raise BenchError(f"not a size: {text}")
    return int(m.group(1)) * SUFFIXES[m.group(2)]


def mib(n):
    return f"{n / MIB:.1f} MiB"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def reporting():
    try:
        with open(PAGE_REPORTING) as f:
            return f"order {f.read().strip()} (off above 10)"
    except OSError:
        return "not in this kernel"


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def cores_text(pinned):
    allowed = len(os.sched_getaffinity(0))
    return f"{allowed} of {os.cpu_count()} cores, pinned rows on {pinned}"


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.proctime = os.path.join(args.build, "bench", "proctime")
        self.micro = os.path.join(args.build, "bench", "quenrel_bench")
        self.out = f"{work}/out"
        self.cmds = commands(os.path.join(args.build, "morvane"), args.reference, work, args.cores)
        # figures[name] is one (wall, cpu, peak KiB) a round, for commands run
        # alone and for the limits; pairs[(cmd, ref)] one (cmd's, ref's) a round.
        self.figures = {}
        self.pairs = {}
        self.round_loads = []

    def run(self, argv, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        r = subprocess.run(argv, stderr=subprocess.PIPE, **kw)
        if r.returncode != 0:
            err = r.stderr if isinstance(r.stderr, str) else r.stderr.decode(errors="replace")
            sys.stderr.write(err)
            raise BenchError(f"{' '.join(argv[:3])}... failed")
        return r.stdout

    def measure(self, name):
        c = self.cmds[name]
        argv = [self.proctime, "-n", str(c.repeat)]
        if c.stdin:
            argv += ["-i", c.stdin]
        if c.stdout:
            argv += ["-o", c.stdout]
        if c.out:
            argv += ["-u", self.out]
        if c.over and not os.path.exists(c.over):
            with open(c.over, "wb") as f:
                f.write(bytes(16))
        r = subprocess.run(argv + list(c.argv), capture_output=True, text=True)
        if c.out:
            try:
                os.unlink(self.out)
            except FileNotFoundError:
                pass
        if r.returncode != 0:
            sys.stderr.write(r.stderr)
            raise BenchError(f"{name} failed")
        wall, user, system, peak = r.stdout.split()
        return float(wall), float(user) + float(system), int(peak)

    def timed(self, table):
        """The commands a round runs: the rows', and cat reading the
        ciphertexts, which is part of the decrypting limits."""
        names = [n for row in table for n in (row.cmd, row.ref) if n in self.cmds]
        return list(dict.fromkeys(names + ["cat_ct128", "cat_ct256"]))

    def check(self, table):
        """Every name a row gives is a command, a limit or a microbenchmark,
        before an input is made: a slip in the table costs nothing."""
        micro = self.run([self.micro, "--benchmark_list_tests=true"], text=True).split()
        unknown = [n for row in table for n in (row.cmd, row.ref)
                   if n not in self.cmds and n not in LIMITS and n not in micro]
        if unknown:
            raise BenchError(f"the table names what nothing measures: {', '.join(dict.fromkeys(unknown))}")

    def prepare(self, table):
        w, a = self.work, self.args
        tool = os.path.join(a.build, "morvane")
        print(f"making {a.bytes} random bytes and their ciphertexts in {w}", file=sys.stderr)
        with open("/dev/urandom", "rb") as src, open(f"{w}/plain", "wb") as dst:
            left = a.bytes
            while left:
                block = src.read(min(left, 4 * MIB))
                dst.write(block)
                left -= len(block)
        with open(f"{w}/plain", "rb") as f:
            head = f.read(MEMORY_SIZE)
        for size, n in SIZE_BYTES.items():
            with open(f"{w}/{SIZES[size]}", "wb") as f:
                f.write(head[:n])
        pw = PASSWORD
        timed = self.timed(table)
        # The idle rows' pipelines must deliver the whole stream, both ways:
        # what the same command the other way reads.
        idle = {}
        for n in timed:
            if n.startswith(DIRECTIONS) and "_stalled_" in n:
                idle[n] = self.cmds[{"enc": "dec", "dec": "enc"}[n[:3]] + n[3:]]
        # The ciphertexts the timed commands and those checks read, each
        # made by the program that decrypts it, and this build's of the
        # whole input for the round trips below and the floors.
        made = {f"{w}/m{bits}": ("morvane", bits, f"{w}/plain") for bits in KEY_BITS}
        for c in [self.cmds[n] for n in timed] + list(idle.values()):
            if c.made_by:
                made[c.input] = c.made_by
        for path, (prog, bits, plain) in made.items():
            if prog == "openssl":
                self.run(["openssl", "enc", f"-aes-{bits}-cbc", "-K", KEY[bits], "-iv", IV,
                          "-in", plain, "-out", path])
            else:
                self.run([tool, *(["-l", str(bits)] if bits != 128 else []), "-p", pw, "-o", path, plain])
        # Timing a tool that does not do its job would prove nothing: the
        # round trip, to a file of its own and to standard output, and the
        # reference writing the same bytes.
        self.run([tool, "-d", "-p", pw, "-o", self.out, f"{w}/m128"])
        if not same_file(self.out, f"{w}/plain"):
            raise BenchError("morvane does not decrypt its own 128-bit output")
        os.unlink(self.out)
        with open(f"{w}/m256", "rb") as src, open(self.out, "wb") as dst:
            self.run([tool, "-d", "-l", "256", "-p", pw, "-"], stdin=src, stdout=dst)
        if not same_file(self.out, f"{w}/plain"):
            raise BenchError("morvane does not decrypt its own 256-bit output")
        os.unlink(self.out)
        if a.reference:
            self.run([a.reference, "-p", pw, "-o", self.out, f"{w}/plain"])
            if not same_file(self.out, f"{w}/m128"):
                raise BenchError("the reference morvane encrypts to other bytes")
            os.unlink(self.out)
        for name, other in idle.items():
            self.run(list(self.cmds[name].argv))
            if not same_file(self.out, other.input):
                raise BenchError(f"{name} does not write the whole stream")
            os.unlink(self.out)
        self.ct_bytes = os.path.getsize(f"{w}/m128")
        # Written back now, so that no timed run shares the disk with the
        # set-up; then read once, so that no timed run is the first to.
        subprocess.run(["sync"], check=True)
        for path in [f"{w}/plain", *made]:
            with open(path, "rb") as f:
                while f.read(4 * MIB):
                    pass

    def speed(self, *options):
        """The bytes a second `openssl speed` reports for 1024-byte calls. It
        divides by the CPU time of its calls."""
        text = self.run(["openssl", "speed", "-mr", *options, "-bytes", "1024",
                         "-seconds", str(SPEED_SECONDS)], text=True)
        for line in text.splitlines():
            if line.startswith("+F:"):
                return float(line.split(":")[3])
        raise BenchError(f"openssl speed {' '.join(options)} gave no figure")

    def micro_round(self):
        text = self.run([self.micro, f"--benchmark_min_time={MICRO_SECONDS}",
                         "--benchmark_format=csv"], text=True)
        for line in text.splitlines()[1:]:
            fields = line.split(",")
            ns = float(fields[3])
            self.figures.setdefault(fields[0].strip('"'), []).append((ns, ns, 0))

    def one_round(self, i, pairs, solos):
        self.round_loads.append(load())
        for cmd, ref in pairs:
            first, second = (cmd, ref) if i % 2 == 0 else (ref, cmd)
            a = self.measure(first)
            b = self.measure(second)
            self.pairs.setdefault((cmd, ref), []).append((a, b) if i % 2 == 0 else (b, a))
        for name in solos:
            self.figures.setdefault(name, []).append(self.measure(name))
        self.micro_round()
        # AES alone is the library the tool links: Nettle's bare CBC calls
        # on 1024 bytes in cache. openssl speed's figure is kept beside it.
        for k in ("enc128", "dec128", "enc256", "dec256"):
            ns = self.figures[f"nettle_{'encrypt' if k[:3] == 'enc' else 'decrypt'}/{k[3:]}"][-1][0]
            t = self.ct_bytes / NETTLE_CALL * ns / 1e9
            self.figures.setdefault("aes_" + k, []).append((t, t, 0))
        speeds = {
            "enc128": self.speed("-evp", "aes-128-cbc"),
            "dec128": self.speed("-evp", "aes-128-cbc", "-decrypt"),
            "enc256": self.speed("-evp", "aes-256-cbc"),
            "dec256": self.speed("-evp", "aes-256-cbc", "-decrypt"),
        }
        for k, v in speeds.items():
            self.figures.setdefault(k + "_speed", []).append((v, v, 0))
            # The time the ciphertext's bytes take through libcrypto's AES.
            t = self.ct_bytes / v
            self.figures.setdefault("ossl_aes_" + k, []).append((t, t, 0))
        # Decrypting's AES outruns reading the file: its limit adds the time
        # cat takes to read it in this round.
        for bits in (128, 256):
            aes = self.figures[f"aes_dec{bits}"][-1][0]
            cat = self.figures[f"cat_ct{bits}"][-1]
            self.figures.setdefault(f"limit_dec{bits}", []).append((aes + cat[0], aes + cat[1], 0))

    def plan(self, table):
        """A round's pairs and the commands it runs alone. Every row set
        against a command gets a pair of its own, shared by the rows with
        the same two. A row set against a limit takes its command's runs
        from the first pair that has it, or runs it alone."""
        pairs = []
        for row in table:
            if row.ref in self.cmds and (row.cmd, row.ref) not in pairs:
                pairs.append((row.cmd, row.ref))
        paired = {name for p in pairs for name in p}
        # cat reading the ciphertext is part of the decrypting limit.
        solos = ["cat_ct128", "cat_ct256"] + [
            r.cmd for r in table if r.cmd in self.cmds and r.ref not in self.cmds and r.cmd not in paired
        ]
        return pairs, list(dict.fromkeys(solos))

    def rounds(self, table):
        pairs, solos = self.plan(table)
        for i in range(self.args.runs):
            print(f"round {i + 1} of {self.args.runs}", file=sys.stderr)
            self.one_round(i, pairs, solos)

    def runs_of(self, name):
        """A command's or a limit's figures, round by round: its own when it
        ran alone, else its side of the first pair that has it."""
        if name in self.figures:
            return self.figures[name]
        for (cmd, ref), got in self.pairs.items():
            if name in (cmd, ref):
                return [p[0] if name == cmd else p[1] for p in got]
        raise BenchError(f"no figures for {name}")

    def series(self, row):
        """The command's and the reference's figures, round by round."""
        if (row.cmd, row.ref) in self.pairs:
            got = self.pairs[(row.cmd, row.ref)]
            return [a for a, _ in got], [b for _, b in got]
        return self.runs_of(row.cmd), self.runs_of(row.ref)


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MIB), fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def show(value, unit):
    if unit == "ns":
        return f"{value:.1f} ns"
    if unit == "ms":
        return f"{value * 1000:.3f} ms"
    if unit == "KiB":
        return f"{value:.0f} KiB"
    return f"{value:.3f} s"


LINE = "{:<46} {:>11} {:>11} {:>7} {:>13} {:>11} {:>11} {:>7} {:>13}  {:<20} {}"


def table_row(row, mine, theirs):
    """One line of the table: medians of each side, the median of the
    per-round ratios and their range, and whether the target was met."""
    target = row.target.text() if row.target else ""
    if row.memory:
        peak = statistics.median(a[2] for a in mine)
        growth = statistics.median(a[2] - b[2] for a, b in zip(mine, theirs))
        met = ("yes" if row.target.met({"rss": growth, "ceiling": peak}) else "NO") if row.target else ""
        return LINE.format(row.label, show(peak, "KiB"), show(statistics.median(b[2] for b in theirs), "KiB"),
                           f"{growth:+.0f}", "", "", "", "", "", target, met)
    ratio = {c: [a[c] / b[c] for a, b in zip(mine, theirs)] for c in (0, 1)}
    med = {c: statistics.median(ratio[c]) for c in (0, 1)}
    spread = {c: f"{min(ratio[c]):.3f}-{max(ratio[c]):.3f}" for c in (0, 1)}
    cpu_s = statistics.median(a[1] for a in mine)
    cpu = ("", "", "", "")
    # The microbenchmarks' figures are CPU time already.
    if row.unit != "ns":
        cpu = (show(cpu_s, row.unit), show(statistics.median(b[1] for b in theirs), row.unit), f"{med[1]:.3f}",
               spread[1])
    met = ""
    if row.target:
        met = "yes" if row.target.met({"wall": med[0], "cpu": med[1], "cpu_s": cpu_s}) else "NO"
    return LINE.format(row.label, show(statistics.median(a[0] for a in mine), row.unit),
                       show(statistics.median(b[0] for b in theirs), row.unit), f"{med[0]:.3f}",
                       spread[0], *cpu, target, met)


def keep_rounds(bench, directory):
    """Every round's own figures beside the medians, one file a pair of
    commands and one a command run alone or a limit, so that an outlier or a
    slow spell can be seen for what it was. A line is a round: wall seconds,
    CPU seconds and peak KiB (speeds in bytes a second, microbenchmarks in
    ns)."""
    shutil.rmtree(directory, ignore_errors=True)
    os.mkdir(directory)

    def put(name, head, lines):
        with open(os.path.join(directory, name.replace("/", "_")), "w") as f:
            f.write(head)
            f.writelines(lines)

    put("load", "# round, load average at its start\n",
        [f"{i} {l}\n" for i, l in enumerate(bench.round_loads, 1)])
    for (cmd, ref), got in bench.pairs.items():
        put(f"{cmd}--{ref}", f"# round, which ran first, then {cmd}, then {ref}\n",
            [f"{i} {cmd if i % 2 else ref} {a[0]:.6f} {a[1]:.6f} {a[2]} {b[0]:.6f} {b[1]:.6f} {b[2]}\n"
             for i, (a, b) in enumerate(got, 1)])
    for name, got in bench.figures.items():
        put(name, f"# round, then {name}\n",
            [f"{i} {a[0]:.6f} {a[1]:.6f} {a[2]}\n" for i, a in enumerate(got, 1)])


def chart(bench, directory, caption):
    """Plaintext bytes a second (10^9), file to file: morvane, openssl enc,
    and the time AES alone takes over the ciphertext."""
    def rate(figures):
        return bench.args.bytes / statistics.median(f[0] for f in figures) / 1e9

    dat = os.path.join(directory, "throughput.dat")
    with open(dat, "w") as f:
        f.write(f"# GB/s of plaintext, file to file, 128-bit keys; medians of {bench.args.runs} rounds\n")
        f.write("# direction morvane openssl_enc aes_alone\n")
        for d, name in (("enc", "encrypt"), ("dec", "decrypt")):
            mine, ossl = bench.series(Row("", f"{d}128_file_to_file", f"ossl_{d}128_file_to_file"))
            f.write(f"{name} {rate(mine):.3f} {rate(ossl):.3f} {rate(bench.figures[f'aes_{d}128']):.3f}\n")
    svg = os.path.join(directory, "throughput.svg")
    # Each bar carries its figure; the bars of a cluster sit a quarter apart.
    script = f"""set terminal svg size 760,440 dynamic font "sans,13" background rgb "white"
set output "{svg}"
set title "morvane, file to file: throughput (AES-CBC, 128-bit key)"
set label 1 "{caption}" at screen 0.5, screen 0.05 center font "sans,10"
set bmargin 5
set xrange [-0.6:1.6]
set xtics nomirror
set ylabel "GB/s"
set yrange [0:*]
set grid ytics
set key top left Left reverse
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
plot "{dat}" using 2:xtic(1) title "morvane" lc rgb "#2e6db4", \\
    "" using 3 title "openssl enc" lc rgb "#999999", \\
    "" using 4 title "AES alone (Nettle)" lc rgb "#e59f3a", \\
    "" using ($0 - 0.25):2:(sprintf("%.2f", $2)) with labels offset 0,0.8 notitle, \\
    "" using ($0):3:(sprintf("%.2f", $3)) with labels offset 0,0.8 notitle, \\
    "" using ($0 + 0.25):4:(sprintf("%.2f", $4)) with labels offset 0,0.8 notitle
"""
    if subprocess.run(["gnuplot"], input=script, text=True).returncode != 0:
        raise BenchError("gnuplot could not draw the chart")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="run.py", description=__doc__.split("\n\n")[0])
    p.add_argument("-s", dest="size", default="1G", help="input size, K, M or G suffix (powers of 1024); default 1G")
    p.add_argument("-n", dest="runs", type=int, default=MIN_RUNS, help=f"rounds, at least {MIN_RUNS}; default {MIN_RUNS}")
    p.add_argument("-b", dest="build", default="build-bench",
                   help="build directory with morvane, bench/quenrel_bench and bench/proctime")
    p.add_argument("-w", dest="scratch", default=os.environ.get("TMPDIR", "/tmp"),
                   help="directory for the scratch files (about six times the input)")
    p.add_argument("-r", dest="reference", default="", help="another morvane binary to compare with")
    p.add_argument("-c", dest="cores", default="0,1", help="the two cores of the pinned rows; default 0,1")
    p.add_argument("-o", dest="outdir", default="",
                   help="directory for bench.txt, rounds/, throughput.dat and .svg; default the build directory")
    p.add_argument("-l", dest="list", action="store_true",
                   help="print what each row runs, in shell form, and run nothing")
    a = p.parse_args(argv)
    a.bytes = parse_size(a.size)
    if a.list:
        return a
    if a.bytes < MEMORY_SIZE:
        raise BenchError(f"the input must be at least {MEMORY_SIZE // MIB}M, for the memory comparison")
    if a.runs < MIN_RUNS:
        raise BenchError(f"at least {MIN_RUNS} runs, please: the figures are medians")
    for path, what in ((os.path.join(a.build, "morvane"), "build first (make bench does)"),
                       (os.path.join(a.build, "bench", "quenrel_bench"), "configure with -DMORVANE_BENCH=ON"),
                       (os.path.join(a.build, "bench", "proctime"), "configure with -DMORVANE_BENCH=ON")):
        if not os.access(path, os.X_OK):
            raise BenchError(f"no {path}: {what}")
    if a.reference:
        a.reference = os.path.abspath(a.reference)
        if not os.access(a.reference, os.X_OK):
            raise BenchError(f"no reference morvane at {a.reference}")
    a.outdir = a.outdir or a.build
    if not os.path.isdir(a.outdir):
        raise BenchError(f"no directory {a.outdir} for the table and the chart")
    for tool in ("openssl", "taskset", "gnuplot", "dd", "head", "tail", "sleep"):
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is missing: sh scripts/deps.sh bench")
    if subprocess.run(["taskset", "-c", a.cores, "true"], stderr=subprocess.DEVNULL).returncode != 0:
        raise BenchError(f"cannot pin to cores {a.cores}")
    return a


def shell_form(bench, name):
    """What a row's side runs, as a shell would write it."""
    if name in LIMITS:
        return f"{name}, computed in each round"
    if name not in bench.cmds:
        return f"{name}, in bench/quenrel_bench"
    c = bench.cmds[name]
    text = shlex.join(c.argv)
    text += f" < {shlex.quote(c.stdin)}" if c.stdin else ""
    text += f" > {shlex.quote(c.stdout)}" if c.stdout else ""
    notes = ([f"{c.repeat} times in a row"] if c.repeat > 1 else []) + (["a new output"] if c.out else []) + \
        ([f"{c.over} there before"] if c.over else [])
    return f"{name}: {text}" + (f"  ({', '.join(notes)})" if notes else "")


def list_rows(args, table):
    bench = Bench(args, "$SCRATCH")
    for row in table:
        print(f"{row.label}" + (f"  [{row.target.text()}]" if row.target else ""))
        print(f"    {shell_form(bench, row.cmd)}")
        print(f"    against {shell_form(bench, row.ref)}")
    pairs, solos = bench.plan(table)
    print(f"\neach round: {len(pairs)} pairs, {len(solos)} commands alone, the microbenchmarks, openssl speed")


def main(argv):
    args = parse_args(argv)
    if args.list:
        list_rows(args, rows(mib(args.bytes), bool(args.reference)))
        return 0
    # A signal ends the run through the clean-up below, not around it.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="morvane-bench.", dir=args.scratch)
    try:
        bench = Bench(args, work)
        size_label = mib(args.bytes)
        table = rows(size_label, bool(args.reference))
        bench.check(table)
        bench.prepare(table)
        load_before, reporting_before = load(), reporting()
        bench.rounds(table)
        load_after, reporting_after = load(), reporting()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def gbs(name):
        return f"{statistics.median(f[0] for f in bench.figures[name + '_speed']) / 1e9:.2f} GB/s"

    def nettle_gbs(name):
        return f"{NETTLE_CALL / statistics.median(f[0] for f in bench.figures[name]):.2f} GB/s"

    host = reporting_before if reporting_before == reporting_after else \
        f"{reporting_before} before, {reporting_after} after"
    lines = [
        "",
        f"morvane benchmark: {size_label} input, ciphertext {mib(bench.ct_bytes)}, {args.runs} rounds",
        f"processor: {processor()}, {cores_text(args.cores)}",
        f"load average before: {load_before}, after: {load_after}",
        f"free memory handed back to the host: {host}",
        f"AES alone, Nettle's CBC, 1024-byte calls: 128-bit encrypt {nettle_gbs('nettle_encrypt/128')}, "
        f"decrypt {nettle_gbs('nettle_decrypt/128')}; 256-bit encrypt {nettle_gbs('nettle_encrypt/256')}, "
        f"decrypt {nettle_gbs('nettle_decrypt/256')}",
        f"libcrypto, openssl speed -evp, 1024-byte calls: 128-bit encrypt {gbs('enc128')}, "
        f"decrypt {gbs('dec128')}; 256-bit encrypt {gbs('enc256')}, decrypt {gbs('dec256')}",
        f"reading the ciphertext with cat: {statistics.median(f[0] for f in bench.figures['cat_ct128']):.3f} s",
    ]
    if args.reference:
        lines.append(f"reference morvane: {args.reference}")
    lines += ["", LINE.format("comparison (medians)", "morvane", "reference", "ratio", "range",
                              "cpu", "cpu ref", "ratio", "range", "target", "met")]
    for row in table:
        lines.append(table_row(row, *bench.series(row)))
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    with open(os.path.join(args.outdir, "bench.txt"), "w") as f:
        f.write(report)
    keep_rounds(bench, os.path.join(args.outdir, "rounds"))
    caption = (f"{size_label}, {args.runs} rounds, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}; "
               f"{processor()}, {cores_text(args.cores).split(',')[0]}; "
               f"load average before {load_before}, after {load_after}")
    chart(bench, args.outdir, caption)
    print(f"table in {args.outdir}/bench.txt, chart in {args.outdir}/throughput.svg", file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchError as e:
        print(f"run.py: {e}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(1)
    except BrokenPipeError:
        # -l into a pager or head that stopped reading.
        sys.stderr.close()
        sys.exit(1)
