#!/bin/sh
# Runs the openssl command lines of doc/format.md, exactly as the document
# gives them, on files the tool made: they must give the input back, and
# producing the format with openssl must give the tool's own bytes.
#
# usage: format_recipe_test.sh path/to/morvane path/to/format.md
set -eu

# The cases run in directories of their own.
case $1 in
/*) morvane=$1 ;;
*) morvane=$PWD/$1 ;;
esac
doc=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=SCRIPTDIR/support/recipe.sh
. "$(dirname "$0")/support/recipe.sh"

rec=$tmp/recipes
extract_recipes "$doc" "$rec" buffer-start buffer-password buffer-keyfile key-iv decrypt compare encrypt

# Fixtures: key texts and inputs. The inputs are reproducible so that a wrong
# key refused today is refused on every run.
fix=$tmp/fix
mkdir "$fix"
pw_short=secret
pw_space='correct horse battery staple'
# shellcheck disable=SC2034 # read by name, in morvane_args
pw_long=0123456789abcdefghijABCDEFGHIJ0123456789
# shellcheck disable=SC2034 # read by name, in morvane_args
pw_mid=seventeen-or-more
printf 'a key of one line\n' > "$fix/kf_lf"
printf 'forty bytes with no line end at the end.' > "$fix/kf_40"
printf 'CR and LF end this line\r\n' > "$fix/kf_crlf"
printf 'x' > "$fix/kf_1"
: > "$fix/kf_empty"
printf 'short\n' > "$fix/kf_short"

make_input() { # size file
    head -c "$1" /dev/zero |
        openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f \
            -iv 00000000000000000000000000000000 > "$2"
}

# Tokens name the key options in command-line order: p:VAR is -p with the
# password in $VAR, k:FILE is -k with a fixture file, s:FILE is -k /dev/stdin
# fed from a pipe.
morvane_args() { # keylen tokens...
    keylen=$1
    shift
    for t do
        shift
        case $t in
        p:*) eval "set -- \"\$@\" -p \"\$${t#p:}\"" ;;
        k:*) set -- "$@" -k "$fix/${t#k:}" ;;
        s:*) set -- "$@" -k /dev/stdin ;;
        esac
    done
    set -- "$@" -l "$keylen"
    printf '%s\n' "$@"
}

# The recipe's key buffer, key and IV for the same options, in the current
# directory; sets $key and $iv.
recipe_key() { # keylen tokens...
    keylen=$1
    shift
    . "$rec/buffer-start.sh"
    for t do
        case $t in
        p:*)
            eval "password=\$${t#p:}"
            . "$rec/buffer-password.sh"
            ;;
        k:* | s:*)
            cp "$fix/${t#?:}" key.txt
            . "$rec/buffer-keyfile.sh"
            ;;
        esac
    done
    . "$rec/key-iv.sh"
}

run_morvane() { # dir keylen input output tokens... (encrypts)
    dir=$1 kl=$2 in=$3 out=$4
    shift 4
    stdin_file=/dev/null
    for t do
        case $t in s:*) stdin_file=$fix/${t#s:} ;; esac
    done
    # One argument per line; passwords here hold no line feed.
    old_ifs=$IFS
    IFS='
'
    # shellcheck disable=SC2046
    set -- $(morvane_args "$kl" "$@")
    IFS=$old_ifs
    (cd "$dir" && cat "$stdin_file" | "$morvane" "$@" -o "$out" "$in") 2> "$dir/stderr"
}

expected_size() { # plaintext size
    r=$(($1 % 1008))
    if [ "$r" -gt 0 ]; then
        echo $((1024 * ($1 / 1008) + 16 * (r / 16) + 16))
    else
        echo $((1024 * ($1 / 1008)))
    fi
}

check_case() { # label keylen data-file tokens...
    label=$1 kl=$2 data=$3
    shift 3
    dir=$tmp/case
    rm -rf "$dir"
    mkdir "$dir"
    cp "$data" "$dir/orig"
    if ! run_morvane "$dir" "$kl" orig made.enc "$@"; then
        problem "$label: morvane failed: $(cat "$dir/stderr")"
        return
    fi
    size=$(wc -c < "$dir/orig")
    got=$(wc -c < "$dir/made.enc")
    want=$(expected_size "$size")
    [ "$got" -eq "$want" ] || problem "$label: $size bytes gave $got, not $want"

    # The decrypting recipe on the tool's file gives the input back, in a
    # file of its own beside the original, which its comparison finds equal.
    if ! (cd "$dir" && recipe_key "$kl" "$@" && cp made.enc notes.enc && cp orig notes.txt &&
        . "$rec/decrypt.sh" && . "$rec/compare.sh" > /dev/null); then
        problem "$label: decrypting recipe failed"
        return
    fi
    cmp -s "$dir/notes.dec" "$dir/orig" || problem "$label: decrypting recipe gave other bytes"
    cmp -s "$dir/notes.txt" "$dir/orig" || problem "$label: decrypting recipe changed notes.txt"

    # The encrypting recipe on the input gives the tool's bytes.
    if ! (cd "$dir" && recipe_key "$kl" "$@" && cp orig notes.txt && rm notes.enc &&
        . "$rec/encrypt.sh"); then
        problem "$label: encrypting recipe failed"
        return
    fi
    cmp -s "$dir/notes.enc" "$dir/made.enc" || problem "$label: encrypting recipe gave other bytes"
}

# Lengths around the block and record boundaries, the empty input, several
# records with a short last one.
sizes="0 1 15 16 17 1007 1008 1009 2016 3000 65000"
for n in $sizes; do
    make_input "$n" "$fix/in_$n"
done
# Plaintext that looks like padding: a stripper that removes every trailing
# 0x10 instead of reading the count would lose data here.
head -c 2016 /dev/zero | tr '\0' '\020' > "$fix/in_pad"

# Key options: label, key length, tokens. Each line covers one rule of the
# key buffer.
key_cases='
short-password 128 p:pw_short
password-with-space 192 p:pw_space
password-over-31 256 p:pw_long
password-over-16 128 p:pw_mid
keyfile-line 128 k:kf_lf
keyfile-over-32 256 k:kf_40
keyfile-cr-lf 192 k:kf_crlf
password-then-one-byte-keyfile 256 p:pw_long k:kf_1
password-then-empty-keyfile 128 p:pw_mid k:kf_empty
keyfile-pipe 192 s:kf_lf
password-then-short-keyfile 256 p:pw_long k:kf_short
keyfile-then-password 128 k:kf_40 p:pw_short
'

# /dev/stdin is a link into /proc: where no procfs is mounted (a chroot, a
# rescue system) the tool cannot open it, and the pipe's case cannot run.
skipped=
[ -d /proc/self/fd ] || skipped='keyfile-pipe, which needs /proc for -k /dev/stdin (no procfs mounted here)'

echo "$key_cases" | {
while read -r kcase klen tokens; do
    [ -n "$kcase" ] || continue
    if [ "$kcase" = keyfile-pipe ] && [ -n "$skipped" ]; then
        continue
    fi
    # shellcheck disable=SC2086
    for n in $sizes; do
        check_case "$kcase/$n" "$klen" "$fix/in_$n" $tokens
    done
    # shellcheck disable=SC2086
    check_case "$kcase/padding-like" "$klen" "$fix/in_pad" $tokens
done
exit "$fail"
} || fail=1

# An all-zero key buffer (a one-byte or empty key file alone): the tool
# refuses to encrypt under it, yet a file the recipe makes under it decrypts.
dir=$tmp/zero
mkdir "$dir"
cp "$fix/in_3000" "$dir/orig"
for kf in kf_1 kf_empty; do
    if run_morvane "$dir" 128 orig made.enc "k:$kf"; then
        problem "all-zero key $kf: morvane encrypted under it"
    fi
    [ "$(cat "$dir/stderr")" = "morvane: empty key" ] ||
        problem "all-zero key $kf: morvane said $(cat "$dir/stderr")"
    [ ! -e "$dir/made.enc" ] || problem "all-zero key $kf: the refused run left made.enc"
    if (cd "$dir" && recipe_key 128 "k:$kf" && cp orig notes.txt && . "$rec/encrypt.sh" &&
        "$morvane" -d -k "$fix/$kf" -o back notes.enc) 2> /dev/null; then
        cmp -s "$dir/orig" "$dir/back" || problem "all-zero key $kf: decrypting gave other bytes"
    else
        problem "all-zero key $kf: morvane -d refused the recipe's file"
    fi
    rm -f "$dir/notes.enc" "$dir/back"
done

# A wrong key: the recipe refuses it like the tool does (a fixed fixture of
# three records, refused on every run).
dir=$tmp/wrong
mkdir "$dir"
cp "$fix/in_3000" "$dir/orig"
if run_morvane "$dir" 128 orig notes.enc p:pw_short; then
    if (cd "$dir" && recipe_key 128 p:pw_space && . "$rec/decrypt.sh") 2> "$dir/err"; then
        problem "wrong key: decrypting recipe accepted it"
    fi
    grep -q 'bad padding' "$dir/err" || problem "wrong key: recipe said $(cat "$dir/err")"
    if (cd "$dir" && "$morvane" -d -p "$pw_space" notes.enc > /dev/null) 2> /dev/null; then
        problem "wrong key: morvane -d accepted it"
    fi

    # A file cut at a record boundary decrypts without complaint to the
    # records before the cut.
    head -c 1024 "$dir/notes.enc" > "$dir/cut.enc"
    if (cd "$dir" && "$morvane" -d -p "$pw_short" -o cut.txt cut.enc) 2> /dev/null; then
        head -c 1008 "$dir/orig" | cmp -s - "$dir/cut.txt" ||
            problem "cut file: not the first record's plaintext"
    else
        problem "cut file: morvane -d refused it"
    fi

    # Dropping the middle record goes unnoticed too: only the first block
    # after the gap changes.
    { head -c 1024 "$dir/notes.enc"; tail -c +2049 "$dir/notes.enc"; } > "$dir/gap.enc"
    if (cd "$dir" && "$morvane" -d -p "$pw_short" -o gap.txt gap.enc) 2> /dev/null; then
        cmp -s -n 1008 "$dir/orig" "$dir/gap.txt" ||
            problem "gap file: first record changed"
        tail -c +2033 "$dir/orig" | cmp -s -i 0:1024 - "$dir/gap.txt" ||
            problem "gap file: more than one block after the gap changed"
        tail -c +2017 "$dir/orig" | cmp -s -n 16 -i 0:1008 - "$dir/gap.txt" &&
            problem "gap file: the block after the gap is unchanged"
    else
        problem "gap file: morvane -d refused it"
    fi
else
    problem "wrong key: morvane failed"
fi

# Without openssl the decrypting recipe stops before it writes: the files
# beside it keep their bytes, a notes.dec from an earlier run too, and no
# file appears.
dir=$tmp/no-openssl
mkdir "$dir"
path_without openssl "$tmp/no-openssl-bin"
cp "$fix/in_3000" "$dir/notes.txt"
printf 'an earlier result\n' > "$dir/notes.dec"
if run_morvane "$dir" 128 notes.txt notes.enc p:pw_short && rm "$dir/stderr" &&
    (cd "$dir" && recipe_key 128 p:pw_short); then
    before=$(snapshot "$dir")
    # The key recipe again, to set $key and $iv here; it writes the same pass.bin.
    # shellcheck disable=SC2123
    if (cd "$dir" && recipe_key 128 p:pw_short && PATH=$tmp/no-openssl-bin &&
        . "$rec/decrypt.sh") 2> "$tmp/no-openssl.err"; then
        problem "no openssl: decrypting recipe succeeded"
    fi
    grep -q 'openssl is not installed' "$tmp/no-openssl.err" ||
        problem "no openssl: recipe said $(cat "$tmp/no-openssl.err")"
    [ "$(snapshot "$dir")" = "$before" ] || problem "no openssl: decrypting recipe changed files"
else
    problem "no openssl: morvane or the key recipe failed"
fi

if [ "$fail" -ne 0 ]; then
    exit 1
fi
# ctest takes the line that starts with SKIPPED for a skip (its skip
# regular expression); under CI a case that cannot run is a failure.
if [ -n "$skipped" ]; then
    if [ -n "${CI:-}" ]; then
        echo "FAIL: cannot run $skipped (CI is set, so every case must run)" >&2
        exit 1
    fi
    echo "format recipes: every other case gives the same bytes as the tool"
    echo "SKIPPED: $skipped"
    exit 0
fi
echo "format recipes: all cases give the same bytes as the tool"
