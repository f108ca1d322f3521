#!/bin/sh
# Times morvane against `openssl enc`, against the limit the processor's AES
# instructions set and, when given one, against another build of itself, and
# prints one table of wall and CPU figures, ratios and targets. The table also
# goes to bench.txt, each run's figures to rounds/, the file-to-file
# throughputs to throughput.dat and a chart of them, drawn by gnuplot, to
# throughput.svg.
#
# usage: run.sh [-s size] [-n runs] [-b build-dir] [-w work-dir] [-r reference-morvane]
#               [-c cores] [-o out-dir]
#   -s  input size, with an optional K, M or G suffix (powers of 1024); default 1G
#   -n  timed runs of every command, at least 5; default 5
#   -b  build directory holding morvane, bench/quenrel_bench and bench/proctime;
#       default build-bench
#   -w  directory for the scratch files (about six times the input); default $TMPDIR
#   -r  another morvane binary, e.g. built from an older commit, to compare with
#   -c  the two cores of the pinned rows, as taskset takes them; default 0,1
#   -o  directory for bench.txt, rounds/, throughput.dat and throughput.svg; default
#       the build directory
#
# Every run of a command is paired with a run of the command it is compared
# to, one straight after the other, and the order of the pair alternates from
# round to round. A ratio is the median of the per-round ratios, so a slow
# spell on a shared machine falls on both sides of a pair. Each command runs
# under bench/proctime, which gives its wall time and the CPU time (user and
# system) of its whole process tree.
set -eu

size=1G
runs=5
build="build-bench"
scratch=${TMPDIR:-/tmp}
reference=""
min_runs=5
small_size=1048576
# A 1-byte run takes a few milliseconds, so it is timed this many times in a
# row in each round and the figure is per run.
tiny_runs=100
# Seconds `openssl speed` spends on each measurement of the limit.
speed_seconds=1
# Seconds Google Benchmark spends on each microbenchmark in each round.
micro_seconds=0.3
# Peak memory may differ between a small and a large input by this much, and
# may not exceed the ceiling at all.
rss_slack_kib=256
rss_ceiling_kib=16384
# The cores the pinned rows run on.
pinned_cores=0,1
outdir=""
# Writes of a whole piece of ext4's large page-cache folios, and the size of a
# decrypting batch, which is not one.
aligned_write=131072
unaligned_write=131040

usage() {
    echo "usage: run.sh [-s size] [-n runs] [-b build-dir] [-w work-dir] [-r reference-morvane]" \
        "[-c cores] [-o out-dir]" >&2
    exit 2
}

die() {
    echo "run.sh: $*" >&2
    exit 1
}

while getopts s:n:b:w:r:c:o: opt; do
    case $opt in
    s) size=$OPTARG ;;
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    w) scratch=$OPTARG ;;
    r) reference=$OPTARG ;;
    c) pinned_cores=$OPTARG ;;
    o) outdir=$OPTARG ;;
    *) usage ;;
    esac
done
[ "$OPTIND" -gt $# ] || usage

bytes=$(numfmt --from=iec "$size") || die "not a size: $size"
[ "$bytes" -ge "$small_size" ] || die "the input must be at least 1M, for the memory comparison"
case $runs in '' | *[!0-9]*) die "not a number of runs: $runs" ;; esac
[ "$runs" -ge "$min_runs" ] || die "at least $min_runs runs, please: the figures are medians"

morvane=$build/morvane
micro=$build/bench/quenrel_bench
proctime=$build/bench/proctime
[ -x "$morvane" ] || die "no $morvane: build first (make bench does)"
[ -x "$micro" ] || die "no $micro: configure with -DMORVANE_BENCH=ON"
[ -x "$proctime" ] || die "no $proctime: configure with -DMORVANE_BENCH=ON"
if [ -n "$reference" ]; then
    [ -x "$reference" ] || die "no reference morvane at $reference"
fi
outdir=${outdir:-$build}
[ -d "$outdir" ] || die "no directory $outdir for the table and the chart"
for tool in openssl numfmt taskset gnuplot dd; do
    command -v "$tool" >/dev/null || die "$tool is missing: sh scripts/deps.sh bench"
done
taskset -c "$pinned_cores" true 2>/dev/null || die "cannot pin to cores $pinned_cores"

work=$(mktemp -d "$scratch/morvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# Any key does for timing; the tool takes a password, openssl the raw key.
pw="benchmark password"
k128=00112233445566778899aabbccddeeff
k256=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
iv=0f0e0d0c0b0a09080706050403020100

plain=$work/plain
small=$work/small
tiny=$work/tiny
# The one output file of every file-to-file run; removed before and after
# each run, outside the timing.
out=$work/out
echo "making $bytes random bytes and their ciphertexts in $work" >&2
head -c "$bytes" /dev/urandom >"$plain"
head -c "$small_size" "$plain" >"$small"
head -c 1 "$plain" >"$tiny"
"$morvane" -p "$pw" -o "$work/m128" "$plain" 2>/dev/null
"$morvane" -l 256 -p "$pw" "$plain" >"$work/m256" 2>/dev/null
"$morvane" -p "$pw" "$small" >"$work/small128" 2>/dev/null
openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -in "$plain" -out "$work/o128"
openssl enc -aes-256-cbc -K "$k256" -iv "$iv" -in "$plain" -out "$work/o256"
# Timing a tool that does not do its job would prove nothing: the round trip,
# writing to a file of its own and to standard output.
"$morvane" -d -p "$pw" -o "$out" "$work/m128" 2>/dev/null || die "morvane -d -o failed"
cmp -s "$out" "$plain" || die "morvane does not decrypt its own 128-bit output"
"$morvane" -d -l 256 -p "$pw" "$work/m256" 2>/dev/null | cmp -s - "$plain" ||
    die "morvane does not decrypt its own 256-bit output"
if [ -n "$reference" ]; then
    "$reference" -p "$pw" "$plain" 2>/dev/null | cmp -s - "$work/m128" ||
        die "the reference morvane encrypts to other bytes"
fi
rm -f "$out"
ct_bytes=$(stat -c %s "$work/m128")
# Written back now, so that no timed run shares the disk with the set-up.
sync "$work"/*

mkdir "$work/t"
# Runs proctime with the arguments given and prints the wall seconds, the CPU
# seconds (user and system) and the peak memory in KiB of the command. Its
# standard error goes to a file that a failure shows.
measure() {
    "$proctime" "$@" >"$work/fig" 2>"$work/err" || {
        cat "$work/err" >&2
        return 1
    }
    rm -f "$out"
    awk '{ printf "%.6f %.6f %d\n", $1, $2 + $3, $4 }' "$work/fig"
}

# The commands, each a function so that the timer sees one name. "file" writes
# to a file, "null" to /dev/null; "stdin" reads a redirected file.
enc128_file() { measure -u "$out" "$morvane" -p "$pw" -o "$out" "$plain"; }
enc128_null() { measure "$morvane" -p "$pw" "$plain"; }
enc128_stdin() { measure -i "$plain" "$morvane" -p "$pw" -; }
# shellcheck disable=SC2016 # expanded by the inner shell
enc128_pipe() { measure -u "$out" sh -c 'cat "$1" | "$2" -p "$3" -o "$4" -' sh "$plain" "$morvane" "$pw" "$out"; }
enc128_pinned() { measure -u "$out" taskset -c "$pinned_cores" "$morvane" -p "$pw" -o "$out" "$plain"; }
enc128_tiny() { measure -n "$tiny_runs" -u "$out" "$morvane" -p "$pw" -o "$out" "$tiny"; }
enc256_file() { measure -u "$out" "$morvane" -l 256 -p "$pw" -o "$out" "$plain"; }
enc256_null() { measure "$morvane" -l 256 -p "$pw" "$plain"; }
dec128_file() { measure -u "$out" "$morvane" -d -p "$pw" -o "$out" "$work/m128"; }
dec128_null() { measure "$morvane" -d -p "$pw" "$work/m128"; }
dec128_stdin() { measure -i "$work/m128" "$morvane" -d -p "$pw" -; }
# shellcheck disable=SC2016
dec128_pipe() { measure sh -c 'cat "$1" | "$2" -d -p "$3" -' sh "$work/m128" "$morvane" "$pw"; }
dec128_pinned() { measure -u "$out" taskset -c "$pinned_cores" "$morvane" -d -p "$pw" -o "$out" "$work/m128"; }
dec256_null() { measure "$morvane" -d -l 256 -p "$pw" "$work/m256"; }
# Peak memory for a small input, against the large input's file-to-file runs.
enc_small() { measure -u "$out" "$morvane" -p "$pw" -o "$out" "$small"; }
dec_small() { measure -u "$out" "$morvane" -d -p "$pw" -o "$out" "$work/small128"; }

ossl() { measure "$@"; }
ossl_enc128_file() { ossl -u "$out" openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -in "$plain" -out "$out"; }
ossl_enc128_stdin() { ossl -i "$plain" openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -out /dev/null; }
# shellcheck disable=SC2016
ossl_enc128_pipe() {
    ossl -u "$out" sh -c 'cat "$1" | openssl enc -aes-128-cbc -K "$2" -iv "$3" -out "$4"' sh \
        "$plain" "$k128" "$iv" "$out"
}
ossl_enc128_pinned() {
    ossl -u "$out" taskset -c "$pinned_cores" openssl enc -aes-128-cbc -K "$k128" -iv "$iv" \
        -in "$plain" -out "$out"
}
ossl_enc128_tiny() {
    ossl -n "$tiny_runs" -u "$out" openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -in "$tiny" -out "$out"
}
ossl_enc256_file() { ossl -u "$out" openssl enc -aes-256-cbc -K "$k256" -iv "$iv" -in "$plain" -out "$out"; }
ossl_dec128_file() { ossl -u "$out" openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" -in "$work/o128" -out "$out"; }
ossl_dec128_null() { ossl openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" -in "$work/o128" -out /dev/null; }
ossl_dec128_stdin() { ossl -i "$work/o128" openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" -out /dev/null; }
# shellcheck disable=SC2016
ossl_dec128_pipe() {
    ossl sh -c 'cat "$1" | openssl enc -d -aes-128-cbc -K "$2" -iv "$3" -out /dev/null' sh \
        "$work/o128" "$k128" "$iv"
}
ossl_dec128_pinned() {
    ossl -u "$out" taskset -c "$pinned_cores" openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" \
        -in "$work/o128" -out "$out"
}
ossl_dec256_null() { ossl openssl enc -d -aes-256-cbc -K "$k256" -iv "$iv" -in "$work/o256" -out /dev/null; }
# What reading the files costs: the part of the decrypting limit that is not AES.
cat_ct128() { measure cat "$work/m128"; }
# Copying the ciphertext into a file, as `cat ct > out`: the floor of any
# filter that reads one file and writes another of about its size.
cat_ct128_file() { measure -u "$out" -o "$out" cat "$work/m128"; }
dec128_vs_cat() { dec128_file; }
# The same copy in writes that keep the file's offset on 128 KiB boundaries
# and in writes that do not.
dd_aligned() { measure -u "$out" dd if="$work/m128" of="$out" bs="$aligned_write" status=none; }
dd_unaligned() { measure -u "$out" dd if="$work/m128" of="$out" bs="$unaligned_write" status=none; }
cat_ct256() { measure cat "$work/m256"; }
# A pipe's own cost: the floor for any filter reading one.
# shellcheck disable=SC2016
pipe_ct128() { measure sh -c 'cat "$1" | cat' sh "$work/m128"; }
# The reference build doing the same as the tool's own rows, and the tool's
# runs paired with it, under names of their own.
ref_enc128_file() { measure -u "$out" "$reference" -p "$pw" -o "$out" "$plain"; }
ref_enc128_null() { measure "$reference" -p "$pw" "$plain"; }
ref_dec128_file() { measure -u "$out" "$reference" -d -p "$pw" -o "$out" "$work/m128"; }
ref_dec128_null() { measure "$reference" -d -p "$pw" "$work/m128"; }
vs_enc128_file() { enc128_file; }
vs_enc128_null() { enc128_null; }
vs_dec128_file() { dec128_file; }
vs_dec128_null() { dec128_null; }

# Runs the named command once and appends its figures to the file of that name.
timed() {
    "$1" >>"$work/t/$1" || die "$1 failed"
}

# A pair of commands, in an order that alternates with the round.
pair() {
    if [ $((round % 2)) -eq 0 ]; then
        timed "$1"
        timed "$2"
    else
        timed "$2"
        timed "$1"
    fi
}

# The throughput `openssl speed` reports for 1024-byte calls, in bytes per
# second, appended to the file named by the first argument; the rest are
# options for openssl speed. It divides by the CPU time of its calls.
speed() {
    name=$1
    shift
    v=$(openssl speed -mr "$@" -bytes 1024 -seconds "$speed_seconds" 2>/dev/null |
        awk -F: '/^\+F:/ { print $4 }')
    [ -n "$v" ] || die "openssl speed $* gave no figure"
    echo "$v" >>"$work/t/$name"
}

# One round of the microbenchmarks, as lines of name and CPU time in ns.
micro_round() {
    "$micro" --benchmark_min_time="$micro_seconds" --benchmark_format=csv 2>/dev/null |
        awk -F, 'NR > 1 { gsub(/"/, "", $1); print $1, $4 }' >"$work/micro"
    for name in library_encrypt evp_encrypt library_decrypt evp_decrypt; do
        for keylen in 128 256; do
            awk -v n="$name/$keylen" '$1 == n { print $2, $2 }' "$work/micro" >>"$work/t/${name}_$keylen"
        done
    done
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
# A virtual machine may hand the memory it frees back to its host, soon after it
# is freed; every run that writes a large file after that (its page cache) then
# waits for the host to give the memory back, and pays up to three times the
# CPU time in the kernel. The order is the smallest block handed back; above
# the largest order the allocator has (10 on x86-64), nothing is.
page_reporting=/sys/module/page_reporting/parameters/page_reporting_order
reporting() {
    if [ -r "$page_reporting" ]; then
        echo "order $(cat "$page_reporting") (off above 10)"
    else
        echo "not in this kernel"
    fi
}
load_before=$(load)

# Reads every file once so that no timed run is the first to touch it.
cat "$plain" "$work"/m128 "$work"/m256 "$work"/o128 "$work"/o256 >/dev/null
round=0
while [ "$round" -lt "$runs" ]; do
    echo "round $((round + 1)) of $runs" >&2
    pair enc128_file ossl_enc128_file
    pair enc128_stdin ossl_enc128_stdin
    pair enc128_pipe ossl_enc128_pipe
    pair enc128_pinned ossl_enc128_pinned
    pair enc128_tiny ossl_enc128_tiny
    pair enc256_file ossl_enc256_file
    pair dec128_file ossl_dec128_file
    pair dec128_null ossl_dec128_null
    pair dec128_stdin ossl_dec128_stdin
    pair dec128_pipe ossl_dec128_pipe
    pair dec128_pinned ossl_dec128_pinned
    pair dec256_null ossl_dec256_null
    pair cat_ct128 cat_ct256
    pair dec128_vs_cat cat_ct128_file
    pair dd_unaligned dd_aligned
    pair enc_small dec_small
    # For the rows against AES alone, which openssl speed measures below.
    pair enc128_null enc256_null
    timed pipe_ct128
    if [ -n "$reference" ]; then
        pair vs_enc128_file ref_enc128_file
        pair vs_enc128_null ref_enc128_null
        pair vs_dec128_file ref_dec128_file
        pair vs_dec128_null ref_dec128_null
    fi
    speed enc128_speed -evp aes-128-cbc
    speed dec128_speed -evp aes-128-cbc -decrypt
    speed enc256_speed -evp aes-256-cbc
    speed dec256_speed -evp aes-256-cbc -decrypt
    micro_round
    round=$((round + 1))
done
load_after=$(load)

# The limits for each round, as wall and CPU seconds: the ciphertext's bytes
# through AES at the speed measured in that round ("aes"), and that plus
# reading the input file in that round ("limit").
aes() {
    awk -v b="$ct_bytes" '{ printf "%.6f %.6f\n", b / $1, b / $1 }' "$work/t/$1" >"$work/t/$2"
}
aes enc128_speed aes_enc128
aes enc256_speed aes_enc256
aes dec128_speed aes_dec128
aes dec256_speed aes_dec256
limit() {
    paste "$work/t/$1" "$work/t/$2" |
        awk '{ printf "%.6f %.6f\n", $1 + $3, $2 + $4 }' >"$work/t/$3"
}
limit aes_dec128 cat_ct128 limit_dec128
limit aes_dec256 cat_ct256 limit_dec256

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The median of a column (1 wall, 2 CPU, 3 peak memory) of a command's figures.
med() { awk -v c="$2" '{ print $c }' "$work/t/$1" | median; }
# The median of the per-round ratios of a column of two commands' figures.
ratio() {
    paste "$work/t/$1" "$work/t/$2" |
        awk -v c="$3" -v w="$(awk 'NR == 1 { print NF }' "$work/t/$1")" '{ print $c / $(w + c) }' |
        median
}

line() { printf '%-46s %11s %11s %7s %11s %11s %7s  %-11s %s\n' "$@"; }
figure() {
    awk -v u="$1" '{
        if (u == "ns") printf "%.1f ns", $1
        else if (u == "ms") printf "%.3f ms", $1 * 1000
        else printf "%.3f s", $1
    }'
}
three() { awk '{ printf "%.3f", $1 }'; }
# One comparison: label, command, reference, unit, target ratio (empty for
# none) and what the target bounds (wall, the default, or cpu). The
# microbenchmarks' figures are CPU time already and get no CPU columns.
row() {
    label=$1 cmd=$2 ref=$3 unit=$4 target=${5:-} on=${6:-wall}
    wall_r=$(ratio "$cmd" "$ref" 1)
    if [ "$unit" = ns ]; then
        cpu_m="" cpu_ref="" cpu_r=""
    else
        cpu_m=$(med "$cmd" 2 | figure "$unit")
        cpu_ref=$(med "$ref" 2 | figure "$unit")
        cpu_r=$(ratio "$cmd" "$ref" 2 | three)
    fi
    met="" bound=""
    if [ -n "$target" ]; then
        if [ "$on" = cpu ]; then
            r=$(ratio "$cmd" "$ref" 2) bound="cpu <= $target"
        else
            r=$wall_r bound="<= $target"
        fi
        met=$(awk -v r="$r" -v t="$target" 'BEGIN { print (r <= t) ? "yes" : "NO" }')
    fi
    line "$label" "$(med "$cmd" 1 | figure "$unit")" "$(med "$ref" 1 | figure "$unit")" \
        "$(echo "$wall_r" | three)" "$cpu_m" "$cpu_ref" "$cpu_r" "$bound" "$met"
}

# Peak memory: the median of each size, the median of the per-round growth,
# and the large input's peak against the ceiling.
rss_row() {
    big_kib=$(med "$2" 3)
    small_kib=$(med "$3" 3)
    growth=$(paste "$work/t/$2" "$work/t/$3" | awk '{ print $3 - $6 }' | median)
    met=$(awk -v g="$growth" -v b="$big_kib" -v s="$rss_slack_kib" -v c="$rss_ceiling_kib" \
        'BEGIN { print (g <= s && b <= c) ? "yes" : "NO" }')
    line "$1" "$big_kib KiB" "$small_kib KiB" "$(printf '%+d' "$growth")" "" "" "" \
        "+$rss_slack_kib, $((rss_ceiling_kib / 1024))M" "$met"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
gbs() { awk '{ print $1 }' "$work/t/$1" | median | awk '{ printf "%.2f GB/s", $1 / 1e9 }'; }

report() {
    echo
    echo "morvane benchmark: $(mib "$bytes") input, ciphertext $(mib "$ct_bytes"), $runs rounds"
    echo "processor: $processor, $(nproc) of $(nproc --all) cores, pinned rows on $pinned_cores"
    echo "load average before: $load_before, after: $load_after"
    echo "free memory handed back to the host: $(reporting)"
    echo "AES alone, openssl speed -evp, 1024-byte calls: 128-bit encrypt $(gbs enc128_speed)," \
        "decrypt $(gbs dec128_speed); 256-bit encrypt $(gbs enc256_speed), decrypt $(gbs dec256_speed)"
    echo "reading the ciphertext with cat: $(med cat_ct128 1 | figure s)"
    [ -z "$reference" ] || echo "reference morvane: $reference"
    echo
    line "comparison (medians)" "morvane" "reference" "ratio" "cpu" "cpu ref" "ratio" "target" "met"
    row "encrypt 128, file to file / openssl enc" enc128_file ossl_enc128_file s 0.70
    row "encrypt 128, file to file / AES alone" enc128_file aes_enc128 s 1.12
    row "encrypt 128, to /dev/null / AES alone" enc128_null aes_enc128 s 1.08
    row "encrypt 128, stdin / openssl enc stdin" enc128_stdin ossl_enc128_stdin s 0.90
    row "encrypt 128, stdin / file, to /dev/null" enc128_stdin enc128_null s 1.10
    row "encrypt 128, cat | into a file / openssl" enc128_pipe ossl_enc128_pipe s 0.75
    row "encrypt 128, 2 cores, file to file / openssl" enc128_pinned ossl_enc128_pinned s 0.75
    row "encrypt 128, 1 byte, file to file / openssl" enc128_tiny ossl_enc128_tiny ms 1.5
    row "encrypt 256, file to file / openssl enc" enc256_file ossl_enc256_file s 0.75
    row "encrypt 256, to /dev/null / AES alone" enc256_null aes_enc256 s 1.08
    row "decrypt 128, file to file / openssl enc -d" dec128_file ossl_dec128_file s 0.55
    row "decrypt 128, file to file / cat ct > out" dec128_vs_cat cat_ct128_file s 1.10
    row "decrypt 128, to /dev/null / openssl enc -d" dec128_null ossl_dec128_null s 0.80
    row "decrypt 128, to /dev/null / AES + reading" dec128_null limit_dec128 s 1.30
    row "decrypt 128, stdin / openssl enc -d stdin" dec128_stdin ossl_dec128_stdin s 0.80
    row "decrypt 128, stdin / file, to /dev/null" dec128_stdin dec128_null s 1.10
    row "decrypt 128, cat | morvane / openssl" dec128_pipe ossl_dec128_pipe s ""
    row "decrypt 128, cat | morvane / cat | cat" dec128_pipe pipe_ct128 s ""
    row "decrypt 128, 2 cores, file to file / openssl" dec128_pinned ossl_dec128_pinned s 0.70
    row "decrypt 256, to /dev/null / openssl enc -d" dec256_null ossl_dec256_null s 0.80
    row "decrypt 256, to /dev/null / AES + reading" dec256_null limit_dec256 s 1.30
    row "dd, $unaligned_write-byte / $aligned_write-byte writes" dd_unaligned dd_aligned s ""
    rss_row "peak RSS encrypt, $(mib "$bytes") / 1 MiB" enc128_file enc_small
    rss_row "peak RSS decrypt, $(mib "$bytes") / 1 MiB" dec128_file dec_small
    if [ -n "$reference" ]; then
        # File to file, against the build before the writes kept to 128 KiB
        # boundaries: decrypting gains in time and CPU, encrypting loses nothing.
        # To /dev/null, against a build without threads: the threads may add at
        # most half again to its CPU time.
        row "encrypt 128, file to file / reference" vs_enc128_file ref_enc128_file s 1.02
        row "encrypt 128, to /dev/null / reference" vs_enc128_null ref_enc128_null s 1.5 cpu
        row "decrypt 128, file to file / reference" vs_dec128_file ref_dec128_file s 0.93
        row "decrypt 128, file to file / reference, CPU" vs_dec128_file ref_dec128_file s 1.0 cpu
        row "decrypt 128, to /dev/null / reference" vs_dec128_null ref_dec128_null s 1.5 cpu
    fi
    row "one call, encrypt 1008 B, 128 / EVP (CPU)" library_encrypt_128 evp_encrypt_128 ns 1.10
    row "one call, encrypt 1008 B, 256 / EVP (CPU)" library_encrypt_256 evp_encrypt_256 ns 1.10
    row "one call, decrypt 1024 B, 128 / EVP (CPU)" library_decrypt_128 evp_decrypt_128 ns 1.10
    row "one call, decrypt 1024 B, 256 / EVP (CPU)" library_decrypt_256 evp_decrypt_256 ns 1.10
}

processor=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
report | tee "$outdir/bench.txt"
# Every run's own figures beside the medians, one file a command, so that an
# outlier or a slow spell can be seen for what it was.
rm -rf "$outdir/rounds"
cp -r "$work/t" "$outdir/rounds"

# Plaintext bytes a second (10^9), file to file: morvane, openssl enc, and the
# time AES alone takes over the ciphertext.
rate() { med "$1" 1 | awk -v b="$bytes" '{ printf "%.3f", b / $1 / 1e9 }'; }
{
    echo "# GB/s of plaintext, file to file, 128-bit keys; medians of $runs rounds"
    echo "# direction morvane openssl_enc aes_alone"
    echo "encrypt $(rate enc128_file) $(rate ossl_enc128_file) $(rate aes_enc128)"
    echo "decrypt $(rate dec128_file) $(rate ossl_dec128_file) $(rate aes_dec128)"
} >"$outdir/throughput.dat"
caption="$(mib "$bytes"), $runs rounds, $(date -u +%Y-%m-%d); $processor, $(nproc) of $(nproc --all) cores; load average before $load_before, after $load_after"
# Each bar carries its figure; the bars of a cluster sit a quarter apart.
gnuplot <<EOF || die "gnuplot could not draw the chart"
set terminal svg size 760,440 dynamic font "sans,13" background rgb "white"
set output "$outdir/throughput.svg"
set title "morvane, file to file: throughput (AES-CBC, 128-bit key)"
set label 1 "$caption" at screen 0.5, screen 0.05 center font "sans,10"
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
plot "$outdir/throughput.dat" using 2:xtic(1) title "morvane" lc rgb "#2e6db4", \\
    "" using 3 title "openssl enc" lc rgb "#999999", \\
    "" using 4 title "AES alone (openssl speed)" lc rgb "#e59f3a", \\
    "" using (\$0 - 0.25):2:(sprintf("%.2f", \$2)) with labels offset 0,0.8 notitle, \\
    "" using (\$0):3:(sprintf("%.2f", \$3)) with labels offset 0,0.8 notitle, \\
    "" using (\$0 + 0.25):4:(sprintf("%.2f", \$4)) with labels offset 0,0.8 notitle
EOF
echo "table in $outdir/bench.txt, chart in $outdir/throughput.svg" >&2
