#!/bin/sh
# Times morvane against `openssl enc` and against the limit the processor's
# AES instructions set, and prints one table of figures, ratios and targets.
#
# usage: run.sh [-s size] [-n runs] [-b build-dir] [-w work-dir]
#   -s  input size, with an optional K, M or G suffix (powers of 1024); default 1G
#   -n  timed runs of every command, at least 5; default 5
#   -b  build directory holding morvane and bench/quenrel_bench; default build-bench
#   -w  directory for the scratch files (about five times the input); default $TMPDIR
#
# Every run of a command is paired with a run of the command it is compared
# to, one straight after the other, and the order of the pair alternates from
# round to round. A ratio is the median of the per-round ratios, so a slow
# spell on a shared machine falls on both sides of a pair.
set -eu

size=1G
runs=5
build="build-bench"
scratch=${TMPDIR:-/tmp}
min_runs=5
small_size=1048576
# Seconds `openssl speed` spends on each measurement of the limit.
speed_seconds=1
# Seconds Google Benchmark spends on each microbenchmark in each round.
micro_seconds=0.3
# Peak memory may differ between a small and a large input by this much.
rss_slack_kib=256

usage() {
    echo "usage: run.sh [-s size] [-n runs] [-b build-dir] [-w work-dir]" >&2
    exit 2
}

die() {
    echo "run.sh: $*" >&2
    exit 1
}

while getopts s:n:b:w: opt; do
    case $opt in
    s) size=$OPTARG ;;
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    w) scratch=$OPTARG ;;
    *) usage ;;
    esac
done

bytes=$(numfmt --from=iec "$size") || die "not a size: $size"
[ "$bytes" -ge "$small_size" ] || die "the input must be at least 1M, for the memory comparison"
case $runs in '' | *[!0-9]*) die "not a number of runs: $runs" ;; esac
[ "$runs" -ge "$min_runs" ] || die "at least $min_runs runs, please: the figures are medians"

morvane=$build/morvane
micro=$build/bench/quenrel_bench
[ -x "$morvane" ] || die "no $morvane: build first (make bench does)"
[ -x "$micro" ] || die "no $micro: configure with -DMORVANE_BENCH=ON"
for tool in openssl /usr/bin/time numfmt; do
    command -v "$tool" >/dev/null || die "$tool is missing: sh scripts/deps.sh bench"
done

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
echo "making $bytes random bytes and their ciphertexts in $work" >&2
head -c "$bytes" /dev/urandom >"$plain"
head -c "$small_size" "$plain" >"$small"
"$morvane" -p "$pw" "$plain" >"$work/m128" 2>/dev/null
"$morvane" -l 256 -p "$pw" "$plain" >"$work/m256" 2>/dev/null
"$morvane" -p "$pw" "$small" >"$work/small128" 2>/dev/null
openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -in "$plain" -out "$work/o128"
openssl enc -aes-256-cbc -K "$k256" -iv "$iv" -in "$plain" -out "$work/o256"
# Timing a tool that does not do its job would prove nothing.
"$morvane" -d -p "$pw" "$work/m128" 2>/dev/null | cmp -s - "$plain" ||
    die "morvane does not decrypt its own 128-bit output"
"$morvane" -d -l 256 -p "$pw" "$work/m256" 2>/dev/null | cmp -s - "$plain" ||
    die "morvane does not decrypt its own 256-bit output"
ct_bytes=$(stat -c %s "$work/m128")

# The commands, each a function so that the timer sees one name.
enc128_file() { "$morvane" -p "$pw" "$plain"; }
enc128_stdin() { "$morvane" -p "$pw" - <"$plain"; }
# The pipes are the point of these: a filter fed by another process.
# shellcheck disable=SC2002
enc128_pipe() { cat "$plain" | "$morvane" -p "$pw" -; }
enc256_file() { "$morvane" -l 256 -p "$pw" "$plain"; }
enc256_stdin() { "$morvane" -l 256 -p "$pw" - <"$plain"; }
dec128_file() { "$morvane" -d -p "$pw" "$work/m128"; }
dec128_stdin() { "$morvane" -d -p "$pw" - <"$work/m128"; }
# shellcheck disable=SC2002
dec128_pipe() { cat "$work/m128" | "$morvane" -d -p "$pw" -; }
dec256_file() { "$morvane" -d -l 256 -p "$pw" "$work/m256"; }
dec256_stdin() { "$morvane" -d -l 256 -p "$pw" - <"$work/m256"; }
ossl_enc128_file() { openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -in "$plain" -out /dev/null; }
ossl_enc128_stdin() { openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -out /dev/null <"$plain"; }
# shellcheck disable=SC2002
ossl_enc128_pipe() { cat "$plain" | openssl enc -aes-128-cbc -K "$k128" -iv "$iv" -out /dev/null; }
ossl_enc256_file() { openssl enc -aes-256-cbc -K "$k256" -iv "$iv" -in "$plain" -out /dev/null; }
ossl_enc256_stdin() { openssl enc -aes-256-cbc -K "$k256" -iv "$iv" -out /dev/null <"$plain"; }
ossl_dec128_file() { openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" -in "$work/o128" -out /dev/null; }
ossl_dec128_stdin() { openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" -out /dev/null <"$work/o128"; }
# shellcheck disable=SC2002
ossl_dec128_pipe() { cat "$work/o128" | openssl enc -d -aes-128-cbc -K "$k128" -iv "$iv" -out /dev/null; }
ossl_dec256_file() { openssl enc -d -aes-256-cbc -K "$k256" -iv "$iv" -in "$work/o256" -out /dev/null; }
ossl_dec256_stdin() { openssl enc -d -aes-256-cbc -K "$k256" -iv "$iv" -out /dev/null <"$work/o256"; }
# What reading the files costs, the part of a perfect run that is not AES.
cat_plain() { cat "$plain"; }
cat_ct128() { cat "$work/m128"; }
cat_ct256() { cat "$work/m256"; }
# A pipe's own cost: the floor for any filter reading one.
# shellcheck disable=SC2002
pipe_plain() { cat "$plain" | cat; }
# shellcheck disable=SC2002
pipe_ct128() { cat "$work/m128" | cat; }

mkdir "$work/t"
# Runs the named command once with its output discarded and appends its wall
# time in seconds to the file of that name.
timed() {
    t0=$(date +%s%N)
    "$1" >/dev/null 2>&1 || die "$1 failed"
    t1=$(date +%s%N)
    echo "$t0 $t1" | awk '{ printf "%.6f\n", ($2 - $1) / 1e9 }' >>"$work/t/$1"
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
# options for openssl speed.
speed() {
    out=$1
    shift
    v=$(openssl speed -mr "$@" -bytes 1024 -seconds "$speed_seconds" 2>/dev/null |
        awk -F: '/^\+F:/ { print $4 }')
    [ -n "$v" ] || die "openssl speed $* gave no figure"
    echo "$v" >>"$work/t/$out"
}

# One round of the microbenchmarks, as lines of name and CPU time in ns.
micro_round() {
    "$micro" --benchmark_min_time="$micro_seconds" --benchmark_format=csv 2>/dev/null |
        awk -F, 'NR > 1 { gsub(/"/, "", $1); print $1, $4 }' >"$work/micro"
    for name in library_encrypt evp_encrypt library_decrypt evp_decrypt; do
        for keylen in 128 256; do
            awk -v n="$name/$keylen" '$1 == n { print $2 }' "$work/micro" >>"$work/t/${name}_$keylen"
        done
    done
}

# Peak resident set size in KiB, as /usr/bin/time -v reports it.
rss() {
    /usr/bin/time -v -o "$work/rss" "$morvane" "$@" >/dev/null 2>&1 || die "morvane $* failed"
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/rss"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)

# Reads every file once so that no timed run is the first to touch it.
cat "$plain" "$work"/m128 "$work"/m256 "$work"/o128 "$work"/o256 >/dev/null
round=0
while [ "$round" -lt "$runs" ]; do
    echo "round $((round + 1)) of $runs" >&2
    pair enc128_file ossl_enc128_file
    pair enc128_stdin ossl_enc128_stdin
    pair enc128_pipe ossl_enc128_pipe
    pair enc256_file ossl_enc256_file
    pair enc256_stdin ossl_enc256_stdin
    pair dec128_file ossl_dec128_file
    pair dec128_stdin ossl_dec128_stdin
    pair dec128_pipe ossl_dec128_pipe
    pair dec256_file ossl_dec256_file
    pair dec256_stdin ossl_dec256_stdin
    pair cat_plain cat_ct128
    pair cat_ct256 pipe_plain
    timed pipe_ct128
    speed enc128_speed -evp aes-128-cbc
    speed dec128_speed -evp aes-128-cbc -decrypt
    speed enc256_speed -evp aes-256-cbc
    speed dec256_speed -evp aes-256-cbc -decrypt
    echo "$(rss -p "$pw" "$small") $(rss -p "$pw" "$plain")" >>"$work/t/rss_enc"
    echo "$(rss -d -p "$pw" "$work/small128") $(rss -d -p "$pw" "$work/m128")" >>"$work/t/rss_dec"
    micro_round
    round=$((round + 1))
done
load_after=$(load)

# The limit for each round: the ciphertext through AES at the speed measured
# in that round, plus reading the input file in that round.
limit() {
    paste "$work/t/$1" "$work/t/$2" |
        awk -v b="$ct_bytes" '{ printf "%.6f\n", b / $1 + $2 }' >"$work/t/$3"
}
limit enc128_speed cat_plain limit_enc128
limit dec128_speed cat_ct128 limit_dec128
limit enc256_speed cat_plain limit_enc256
limit dec256_speed cat_ct256 limit_dec256

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
med() { median <"$work/t/$1"; }
ratio() { paste "$work/t/$1" "$work/t/$2" | awk '{ print $1 / $2 }' | median; }

line() { printf '%-42s %12s %12s %7s  %-8s %s\n' "$@"; }
figure() { awk -v u="$1" '{ printf (u == "ns" ? "%.1f %s" : "%.3f %s"), $1, u }'; }
# One comparison: label, command, reference, unit, target ratio (empty for
# none). Commands are timed in wall seconds, the microbenchmarks in CPU ns.
row() {
    r=$(ratio "$2" "$3")
    if [ -n "$5" ]; then
        met=$(awk -v r="$r" -v t="$5" 'BEGIN { print (r <= t) ? "yes" : "NO" }')
        target="<= $5"
    else
        met="" target=""
    fi
    line "$1" "$(med "$2" | figure "$4")" "$(med "$3" | figure "$4")" \
        "$(echo "$r" | awk '{ printf "%.3f", $1 }')" "$target" "$met"
}

# Peak memory: the median of each size and the median of the per-round growth.
rss_row() {
    small_kib=$(awk '{ print $1 }' "$work/t/rss_$2" | median)
    big_kib=$(awk '{ print $2 }' "$work/t/rss_$2" | median)
    growth=$(awk '{ print $2 - $1 }' "$work/t/rss_$2" | median)
    met=$(awk -v g="$growth" -v t="$rss_slack_kib" 'BEGIN { print (g <= t) ? "yes" : "NO" }')
    line "$1" "$big_kib KiB" "$small_kib KiB" "+$growth" "<= +$rss_slack_kib" "$met"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
gbs() { med "$1" | awk '{ printf "%.2f GB/s", $1 / 1e9 }'; }

echo
echo "morvane benchmark: $(mib "$bytes") input, ciphertext $(mib "$ct_bytes"), $runs rounds"
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
echo "load average before: $load_before, after: $load_after"
echo "AES limit, openssl speed -evp, 1024-byte calls: 128-bit encrypt $(gbs enc128_speed)," \
    "decrypt $(gbs dec128_speed); 256-bit encrypt $(gbs enc256_speed), decrypt $(gbs dec256_speed)"
echo "reading with cat: plaintext $(med cat_plain | awk '{ printf "%.3f s", $1 }')," \
    "ciphertext $(med cat_ct128 | awk '{ printf "%.3f s", $1 }')"
echo
line "comparison (medians)" "morvane" "reference" "ratio" "target" "met"
row "encrypt 128, file / openssl enc" enc128_file ossl_enc128_file s 0.90
row "encrypt 128, file / limit" enc128_file limit_enc128 s 1.10
row "encrypt 128, stdin / openssl enc stdin" enc128_stdin ossl_enc128_stdin s 0.90
row "encrypt 128, stdin / file" enc128_stdin enc128_file s 1.10
row "encrypt 256, file / openssl enc" enc256_file ossl_enc256_file s 0.90
row "encrypt 256, file / limit (aes-256)" enc256_file limit_enc256 s 1.10
row "encrypt 256, stdin / openssl enc stdin" enc256_stdin ossl_enc256_stdin s 0.90
row "encrypt 256, stdin / file" enc256_stdin enc256_file s 1.10
row "decrypt 128, file / openssl enc -d" dec128_file ossl_dec128_file s 0.60
row "decrypt 128, file / limit" dec128_file limit_dec128 s 1.30
row "decrypt 128, stdin / openssl enc -d stdin" dec128_stdin ossl_dec128_stdin s 0.60
row "decrypt 128, stdin / file" dec128_stdin dec128_file s 1.10
row "decrypt 256, file / openssl enc -d" dec256_file ossl_dec256_file s 0.60
row "decrypt 256, file / limit (aes-256)" dec256_file limit_dec256 s 1.30
row "decrypt 256, stdin / openssl enc -d stdin" dec256_stdin ossl_dec256_stdin s 0.60
row "decrypt 256, stdin / file" dec256_stdin dec256_file s 1.10
row "encrypt 128, cat | morvane / openssl" enc128_pipe ossl_enc128_pipe s ""
row "encrypt 128, cat | morvane / cat | cat" enc128_pipe pipe_plain s ""
row "decrypt 128, cat | morvane / openssl" dec128_pipe ossl_dec128_pipe s ""
row "decrypt 128, cat | morvane / cat | cat" dec128_pipe pipe_ct128 s ""
rss_row "peak RSS encrypt, $(mib "$bytes") / 1 MiB" enc
rss_row "peak RSS decrypt, $(mib "$bytes") / 1 MiB" dec
row "one call, encrypt 1008 B, 128 / EVP (CPU)" library_encrypt_128 evp_encrypt_128 ns 1.10
row "one call, encrypt 1008 B, 256 / EVP (CPU)" library_encrypt_256 evp_encrypt_256 ns 1.10
row "one call, decrypt 1024 B, 128 / EVP (CPU)" library_decrypt_128 evp_decrypt_128 ns 1.10
row "one call, decrypt 1024 B, 256 / EVP (CPU)" library_decrypt_256 evp_decrypt_256 ns 1.10
