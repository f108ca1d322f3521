#!/bin/sh
# Runs the shell blocks of the README as a user pastes them: the quick start,
# the set-up line's example, the openssl recipe, the backup with its check,
# the tar lines, and the nightly script as its crontab line starts it, each in
# a scratch directory, with the tool the suite built standing in for the one
# the set-up line builds.
#
# usage: readme_recipe_test.sh path/to/morvane path/to/README.md
set -eu

case $1 in
/*) morvane=$1 ;;
*) morvane=$PWD/$1 ;;
esac
readme=$2
top=$(cd "$(dirname "$readme")" && pwd)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

. "$(dirname "$0")/support/recipe.sh"

rec=$tmp/recipes
extract_recipes "$readme" "$rec" quick-start set-up openssl-decrypt backup backup-check tar \
    crontab

# The quick start, but for its first line, which installs packages and builds
# build/morvane: the built tool stands in that place instead.
qs=$tmp/quick-start
mkdir -p "$qs/build"
ln -s "$morvane" "$qs/build/morvane"
setup_line='sh scripts/deps.sh && make build'
if [ "$(head -n 1 "$rec/quick-start.sh")" != "$setup_line" ]; then
    echo "FAIL: the quick start does not begin with: $setup_line" >&2
    exit 1
fi
tail -n +2 "$rec/quick-start.sh" > "$rec/quick-start-built.sh"
if (cd "$qs" && sh -eu "$rec/quick-start-built.sh") > "$tmp/qs.out" 2> "$tmp/qs.err"; then
    grep -qx 'same bytes' "$tmp/qs.out" || problem "quick start: cmp did not report the same bytes"
    grep -qx '1 blocks encrypted' "$tmp/qs.err" || problem "quick start said $(cat "$tmp/qs.err")"
    grep -qx '1 blocks decrypted' "$tmp/qs.err" || problem "quick start said $(cat "$tmp/qs.err")"
    [ "$(wc -c < "$qs/backup.key")" -eq 33 ] || problem "quick start: backup.key is not 33 bytes"
    [ "$(stat -c %a "$qs/backup.key")" = 600 ] || problem "quick start: backup.key is not mode 600"

    # What a 256-bit key from that key file gives, computed with openssl: the
    # key buffer is the file's first 32 bytes with the last of them zeroed.
    # A sample shorter than one record is one PKCS#7-padded CBC message.
    head -c 31 "$qs/backup.key" > "$tmp/buffer"
    printf '\0' >> "$tmp/buffer"
    key=$(od -An -v -tx1 "$tmp/buffer" | tr -d ' \n')
    iv=$(head -c 16 "$tmp/buffer" | sha1sum | cut -c1-16)$(tail -c 16 "$tmp/buffer" | sha1sum | cut -c1-16)
    if [ "$(wc -c < "$qs/notes.txt")" -ge 1008 ]; then
        problem "quick start: the sample is not shorter than one record, as this test needs"
    else
        openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$qs/notes.txt" -out "$tmp/oracle.enc"
        cmp -s "$tmp/oracle.enc" "$qs/notes.enc" ||
            problem "quick start: notes.enc is not AES-256-CBC of notes.txt under the key file"
    fi
    cmp -s "$qs/notes.txt" "$qs/notes.back" || problem "quick start: notes.back differs"
else
    problem "quick start failed: $(cat "$tmp/qs.out" "$tmp/qs.err")"
fi

# The openssl recipe, in the quick start's directory, decrypts its notes.enc
# into a new file equal to the original.
if (cd "$qs" && sh -eu "$rec/openssl-decrypt.sh") > "$tmp/os.out" 2> "$tmp/os.err"; then
    grep -qx 'same bytes' "$tmp/os.out" || problem "openssl recipe: cmp did not report the same bytes"
    cmp -s "$qs/notes.txt" "$qs/notes.openssl" || problem "openssl recipe: notes.openssl differs"
else
    problem "openssl recipe failed: $(cat "$tmp/os.out" "$tmp/os.err")"
fi

# Without openssl it stops before it writes: every file keeps its bytes,
# notes.openssl from the run above too, and none appears.
path_without openssl "$tmp/no-openssl-bin"
before=$(snapshot "$qs")
# shellcheck disable=SC2123
if (cd "$qs" && PATH=$tmp/no-openssl-bin && . "$rec/openssl-decrypt.sh") 2> "$tmp/no-openssl.err"; then
    problem "no openssl: the recipe succeeded"
fi
grep -q 'openssl is not installed' "$tmp/no-openssl.err" ||
    problem "no openssl: the recipe said $(cat "$tmp/no-openssl.err")"
[ "$(snapshot "$qs")" = "$before" ] || problem "no openssl: the recipe changed files"

# The set-up line's example runs the tool on what a fresh clone holds; the
# top directory's files stand in for the clone.
line=$(head -n 1 "$rec/set-up.sh")
args=$(printf '%s\n' "$line" | sed -n "s/^sh scripts\/deps.sh && make run ARGS='\([^']*\)' > \/dev\/null\$/\1/p")
if [ -z "$args" ]; then
    problem "set-up line is not sh scripts/deps.sh && make run ARGS='...' > /dev/null: $line"
else
    clone=$tmp/clone
    mkdir "$clone"
    find "$top" -maxdepth 1 -type f -exec cp {} "$clone" \;
    # The shell make starts reads ARGS as this eval does.
    if (cd "$clone" && eval "\"\$morvane\" $args") > "$tmp/setup.out" 2> "$tmp/setup.err"; then
        grep -qE '^[0-9]+ blocks (en|de)crypted$' "$tmp/setup.err" ||
            problem "set-up example said $(cat "$tmp/setup.err")"
    else
        problem "set-up example ARGS='$args' failed: $(cat "$tmp/setup.err")"
    fi
fi

# The backup and its check, in bash as the README says, on a home directory
# of a few files over several records.
home=$tmp/home
mkdir -p "$home/Documents/letters" "$tmp/bin" "$tmp/tmpdir"
printf 'Dear all,\n' > "$home/Documents/letters/one.txt"
head -c 5000 /dev/urandom > "$home/Documents/photo.bin"
: > "$home/Documents/empty"
ln -s "$morvane" "$tmp/bin/morvane"
bk=$tmp/backups
mkdir "$bk"
head -c 33 /dev/urandom > "$bk/backup.key"
in_backups() { # recipe
    (cd "$bk" && HOME=$home TMPDIR=$tmp/tmpdir PATH=$tmp/bin:$PATH bash "$rec/$1.sh")
}
in_backups backup > "$tmp/bk.out" 2> "$tmp/bk.err" || problem "backup failed: $(cat "$tmp/bk.err")"
[ ! -e "$bk/docs.tar.enc.new" ] || problem "backup: docs.tar.enc.new left behind"
if in_backups backup-check > "$tmp/ck.out" 2> "$tmp/ck.err"; then
    grep -qx 'backup checked' "$tmp/ck.out" || problem "backup check did not say so: $(cat "$tmp/ck.out")"
else
    problem "backup check failed: $(cat "$tmp/ck.out" "$tmp/ck.err")"
fi
cp "$bk/docs.tar.enc" "$tmp/good.enc"

# A byte changed since the backup: the checksum fails the check. The byte
# is written as its complement, so that it always differs from what was there.
byte=$(od -An -tu1 -j2000 -N1 "$bk/docs.tar.enc" | tr -d ' ')
# shellcheck disable=SC2059 # the format is the byte's octal escape
printf "\\$(printf '%03o' $((255 - byte)))" | dd of="$bk/docs.tar.enc" bs=1 seek=2000 conv=notrunc status=none
if in_backups backup-check > "$tmp/ck.out" 2> "$tmp/ck.err"; then
    problem "backup check passed a damaged backup"
fi
grep -q 'backup checked' "$tmp/ck.out" && problem "backup check said a damaged backup was checked"
cp "$tmp/good.enc" "$bk/docs.tar.enc"

# A restore that differs from the originals: the comparison fails the check.
printf 'Dear all, and more\n' > "$home/Documents/letters/one.txt"
if in_backups backup-check > "$tmp/ck.out" 2> "$tmp/ck.err"; then
    problem "backup check passed a restore that differs from the originals"
fi
[ -z "$(ls -A "$tmp/tmpdir")" ] || problem "backup check left its scratch directory behind"

# tar fails (the directory is gone): the pipeline fails and the last good
# backup and its checksum keep their bytes.
cp "$bk/docs.tar.enc.sha256" "$tmp/good.sha256"
mv "$home/Documents" "$home/Moved"
if in_backups backup > "$tmp/bk.out" 2> "$tmp/bk.err"; then
    problem "backup passed with tar failing"
fi
cmp -s "$tmp/good.enc" "$bk/docs.tar.enc" || problem "failed backup changed docs.tar.enc"
cmp -s "$tmp/good.sha256" "$bk/docs.tar.enc.sha256" || problem "failed backup changed the checksum"

# The directory back, for the recipes below.
mv "$home/Moved" "$home/Documents"

# The tar lines, in sh as the README says: the archive restores whole, each
# run says its summary line through tar, and a run whose key file is gone
# fails with the last archive kept.
tr=$tmp/tar
mkdir "$tr"
cp "$bk/backup.key" "$tr/"
in_tar_dir() {
    (cd "$tr" && HOME=$home PATH=$tmp/bin:$PATH sh -eu "$rec/tar.sh")
}
if in_tar_dir > "$tmp/tar.out" 2> "$tmp/tar.err"; then
    diff -r "$home/Documents" "$tr/restored/Documents" > /dev/null ||
        problem "tar recipe: the restore differs from the originals"
    grep -qE '^[0-9]+ blocks encrypted$' "$tmp/tar.err" && grep -qE '^[0-9]+ blocks decrypted$' "$tmp/tar.err" ||
        problem "tar recipe said $(cat "$tmp/tar.err")"
    [ ! -e "$tr/docs.tar.enc.new" ] || problem "tar recipe: docs.tar.enc.new left behind"
    # The archive is exactly the encryption of what tar archived.
    "$morvane" -d -l 256 -k "$tr/backup.key" "$tr/docs.tar.enc" 2> /dev/null | tar -tf - > "$tmp/tar.list" ||
        problem "tar recipe: docs.tar.enc does not decrypt to an archive"
    grep -qx 'Documents/photo.bin' "$tmp/tar.list" || problem "tar recipe: the archive lacks photo.bin"
    cp "$tr/docs.tar.enc" "$tmp/tar-good.enc"
    mv "$tr/backup.key" "$tr/key-away"
    in_tar_dir > "$tmp/tar.out" 2> "$tmp/tar.err" && problem "tar recipe passed without its key file"
    cmp -s "$tmp/tar-good.enc" "$tr/docs.tar.enc" || problem "tar recipe without its key changed docs.tar.enc"
else
    problem "tar recipe failed: $(cat "$tmp/tar.out" "$tmp/tar.err")"
fi

# The nightly script, started as cron starts its crontab line: /bin/sh with
# an environment of cron's few variables and no more, standard input from
# /dev/null, no terminal, and only what it prints to tell of a failure. The
# test's home directory, which holds Documents, is the line's $HOME, set up
# as the README's install line leaves it.
line=$(grep -v '^#' "$rec/crontab.sh")
command=$(printf '%s\n' "$line" | sed -n 's/^[^ ]\{1,\} [^ ]\{1,\} [^ ]\{1,\} [^ ]\{1,\} [^ ]\{1,\} //p')
[ -n "$command" ] || problem "crontab line has no command after its five time fields: $line"
cron=$tmp/cron
srv=$home/backup
mkdir -p "$home/bin" "$srv" "$cron/restore"
ln -s "$morvane" "$home/bin/morvane"
ln -s "$top/doc/examples/nightly-backup" "$home/bin/nightly-backup"
cp "$bk/backup.key" "$home/backup.key"
as_cron() {
    setsid -w env -i HOME="$home" LOGNAME=root SHELL=/bin/sh PATH=/usr/bin:/bin \
        /bin/sh -c "$command" < /dev/null > "$tmp/cron.said" 2>&1
}
cron_restores() { # what: the backup decrypts to the originals
    rm -rf "$cron/restore/Documents"
    "$morvane" -d -l 256 -k "$home/backup.key" "$srv/Documents.tar.enc" 2> /dev/null |
        tar -xf - -C "$cron/restore" && diff -r "$home/Documents" "$cron/restore/Documents" > /dev/null ||
        problem "nightly script, $1: the backup does not restore the originals"
    (cd "$srv" && sha256sum -c --quiet Documents.tar.enc.sha256) > /dev/null 2>&1 ||
        problem "nightly script, $1: the checksum does not match the backup"
}
# The first night makes the backup, the second replaces it; both are silent.
for night in first second; do
    [ "$night" = second ] && printf 'Dear all, once more\n' > "$home/Documents/letters/one.txt"
    as_cron || problem "nightly script, $night night: status $?: $(cat "$tmp/cron.said")"
    [ -s "$tmp/cron.said" ] && problem "nightly script, $night night, printed: $(cat "$tmp/cron.said")"
    cron_restores "$night night"
done
[ "$(grep -cE ' Documents.tar.enc: [0-9]+ blocks encrypted$' "$srv/nightly-backup.log")" -eq 2 ] ||
    problem "nightly script: the log is not two summary lines: $(cat "$srv/nightly-backup.log")"
[ "$(ls "$srv")" = "Documents.tar.enc
Documents.tar.enc.sha256
nightly-backup.log" ] || problem "nightly script: the backup directory holds $(ls "$srv")"

# A missing source directory and a missing key file: each is said, the status
# is not 0, and the last backup and its checksum keep their bytes.
cp "$srv/Documents.tar.enc" "$tmp/cron-good.enc"
cp "$srv/Documents.tar.enc.sha256" "$tmp/cron-good.sha256"
for missing in directory key; do
    case $missing in
    directory) mv "$home/Documents" "$home/Away" ;;
    key) mv "$home/backup.key" "$home/backup.key.away" ;;
    esac
    if as_cron; then
        problem "nightly script passed with its $missing missing"
    fi
    [ -s "$tmp/cron.said" ] || problem "nightly script said nothing with its $missing missing"
    cmp -s "$tmp/cron-good.enc" "$srv/Documents.tar.enc" ||
        problem "nightly script with its $missing missing changed the backup"
    cmp -s "$tmp/cron-good.sha256" "$srv/Documents.tar.enc.sha256" ||
        problem "nightly script with its $missing missing changed the checksum"
    [ "$(ls "$srv" | wc -l)" -eq 3 ] || problem "nightly script with its $missing missing left $(ls "$srv")"
    case $missing in
    directory) mv "$home/Away" "$home/Documents" ;;
    key) mv "$home/backup.key.away" "$home/backup.key" ;;
    esac
done
cron_restores "after the failed nights"

if [ "$fail" -ne 0 ]; then
    exit 1
fi
echo "README recipes: the quick start, the openssl recipe, the backup, tar and the nightly script work as given"
