#!/bin/sh
# Runs the shell blocks of the README as a user pastes them: the quick start,
# the set-up line's example, the openssl recipe, the backup with its check,
# the tar lines, and the nightly script as its crontab line starts it, each in
# a scratch directory, with the tool the suite built standing in for the one
# the set-up line builds.
#
# usage: readme_recipe_test.sh path/to/morvane path/to/README.md
set -eu

# The README's tar lines hold only without POSIXLY_CORRECT, as it says: tar
# puts -d after the operand.
unset POSIXLY_CORRECT

case $1 in
/*) morvane=$1 ;;
*) morvane=$PWD/$1 ;;
esac
readme=$2
top=$(cd "$(dirname "$readme")" && pwd)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=SCRIPTDIR/support/recipe.sh
. "$(dirname "$0")/support/recipe.sh"

rec=$tmp/recipes
extract_recipes "$readme" "$rec" quick-start set-up openssl-decrypt backup backup-check tar \
    crontab

# The quick start as pasted into a shell, in a directory that already holds
# every name it and the openssl recipe once wrote there: each must keep its
# bytes, and nothing may appear. Stand-ins for the package script and make,
# which would install packages and build build/morvane; build/morvane runs
# the built tool and then copies what is in the directory it ran in (for the
# checks below, as the block removes it), or with qs-fail there fails as a
# full disk would. Scratch directories go to a TMPDIR of the test's, which
# must be empty after each run. The shell it is pasted into goes on after it.
qs=$tmp/quick-start
mkdir -p "$qs/build" "$qs/scripts" "$tmp/qs-bin" "$tmp/qs-tmp"
for name in backup.key notes.txt notes.enc notes.back notes.key notes.openssl; do
    head -c 48 /dev/urandom > "$qs/$name"
done
cat > "$qs/build/morvane" <<STUB
#!/bin/sh
pwd >> "$tmp/qs-dirs"
[ ! -e "$tmp/qs-fail" ] || { echo "morvane: write error" >&2; exit 1; }
"$morvane" "\$@" || exit
mkdir -p "$tmp/qs-seen" && cp -p -- * "$tmp/qs-seen/"
STUB
chmod +x "$qs/build/morvane"
printf '#!/bin/sh\nexit 0\n' > "$tmp/qs-bin/make"
chmod +x "$tmp/qs-bin/make"
printf 'exit 0\n' > "$qs/scripts/deps.sh"
pasted() {
    rm -rf "$tmp/qs-seen" "$tmp/qs-dirs"
    (cd "$qs" && TMPDIR=$tmp/qs-tmp PATH=$tmp/qs-bin:$PATH sh -c '. "$1"; echo "after: $?"' sh "$rec/quick-start.sh")
}
# The current directory as the test set it up, and the scratch directories
# gone.
untouched() { # what
    [ "$(snapshot "$qs")" = "$before" ] || problem "$1 changed the files of the directory it ran in"
    if [ -n "$(ls -A "$tmp/qs-tmp")" ]; then
        problem "$1 left $(ls -A "$tmp/qs-tmp") in TMPDIR"
        rm -rf "${tmp:?}"/qs-tmp/*
    fi
}
before=$(snapshot "$qs")

# When the packages cannot be installed, the build fails, or the tool does:
# it stops there, nothing else runs, nothing is left, and the shell goes on.
for failing in deps make morvane; do
    case $failing in
    deps) printf 'echo "missing Debian packages: g++" >&2\nexit 1\n' > "$qs/scripts/deps.sh" ;;
    make)
        printf 'exit 0\n' > "$qs/scripts/deps.sh"
        printf '#!/bin/sh\necho "make: *** [build] Error 2" >&2\nexit 2\n' > "$tmp/qs-bin/make"
        ;;
    morvane)
        printf '#!/bin/sh\nexit 0\n' > "$tmp/qs-bin/make"
        : > "$tmp/qs-fail"
        ;;
    esac
    before=$(snapshot "$qs")
    pasted > "$tmp/qs.out" 2> "$tmp/qs.err"
    [ "$(cat "$tmp/qs.out")" = "after: $([ $failing = make ] && echo 2 || echo 1)" ] ||
        problem "quick start, $failing failing: printed $(cat "$tmp/qs.out")"
    [ "$(wc -l < "$tmp/qs.err")" -eq 1 ] || problem "quick start, $failing failing, said: $(cat "$tmp/qs.err")"
    untouched "quick start, $failing failing,"
done
rm -f "$tmp/qs-fail"
printf 'exit 0\n' > "$qs/scripts/deps.sh"
before=$(snapshot "$qs")

if pasted > "$tmp/qs.out" 2> "$tmp/qs.err" && [ "$(tail -n 1 "$tmp/qs.out")" = "after: 0" ]; then
    grep -qx 'same bytes' "$tmp/qs.out" || problem "quick start: cmp did not report the same bytes"
    grep -qx '1 blocks encrypted' "$tmp/qs.err" || problem "quick start said $(cat "$tmp/qs.err")"
    grep -qx '1 blocks decrypted' "$tmp/qs.err" || problem "quick start said $(cat "$tmp/qs.err")"
    untouched "quick start"
    # Both runs of the tool in one directory of the TMPDIR's, which is gone.
    dirs=$(sort -u "$tmp/qs-dirs")
    case $dirs in
    "$tmp/qs-tmp"/*) ;;
    *) problem "quick start: the tool ran in $dirs, not in a scratch directory" ;;
    esac
    [ "$(printf '%s\n' "$dirs" | wc -l)" -eq 1 ] || problem "quick start: the tool ran in $dirs"
    seen=$tmp/qs-seen
    [ "$(wc -c < "$seen/notes.key")" -eq 33 ] || problem "quick start: notes.key is not 33 bytes"
    [ "$(stat -c %a "$seen/notes.key")" = 600 ] || problem "quick start: notes.key is not mode 600"

    # What a 256-bit key from that key file gives, computed with openssl: the
    # key buffer is the file's first 32 bytes with the last of them zeroed.
    # A sample shorter than one record is one PKCS#7-padded CBC message.
    head -c 31 "$seen/notes.key" > "$tmp/buffer"
    printf '\0' >> "$tmp/buffer"
    key=$(od -An -v -tx1 "$tmp/buffer" | tr -d ' \n')
    iv=$(head -c 16 "$tmp/buffer" | sha1sum | cut -c1-16)$(tail -c 16 "$tmp/buffer" | sha1sum | cut -c1-16)
    if [ "$(wc -c < "$seen/notes.txt")" -ge 1008 ]; then
        problem "quick start: the sample is not shorter than one record, as this test needs"
    else
        openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$seen/notes.txt" -out "$tmp/oracle.enc"
        cmp -s "$tmp/oracle.enc" "$seen/notes.enc" ||
            problem "quick start: notes.enc is not AES-256-CBC of notes.txt under the key file"
    fi
    cmp -s "$seen/notes.txt" "$seen/notes.back" || problem "quick start: notes.back differs"
else
    problem "quick start failed: $(cat "$tmp/qs.out" "$tmp/qs.err")"
fi

# The openssl recipe, in the same directory with the tool on PATH as the
# quick start leaves it, makes its own sample and ciphertext in a scratch
# directory, decrypts that and finds it equal to the sample.
if (cd "$qs" && TMPDIR=$tmp/qs-tmp PATH=$qs/build:$PATH sh -eu "$rec/openssl-decrypt.sh") \
    > "$tmp/os.out" 2> "$tmp/os.err"; then
    grep -qx 'same bytes' "$tmp/os.out" || problem "openssl recipe: cmp did not report the same bytes"
    grep -qx '1 blocks encrypted' "$tmp/os.err" || problem "openssl recipe said $(cat "$tmp/os.err")"
else
    problem "openssl recipe failed: $(cat "$tmp/os.out" "$tmp/os.err")"
fi
untouched "openssl recipe"

# Without openssl it stops before it makes anything.
path_without openssl "$tmp/no-openssl-bin"
# shellcheck disable=SC2123
if (cd "$qs" && export TMPDIR="$tmp/qs-tmp" && PATH=$tmp/no-openssl-bin && . "$rec/openssl-decrypt.sh") 2> "$tmp/no-openssl.err"; then
    problem "no openssl: the recipe succeeded"
fi
grep -q 'openssl is not installed' "$tmp/no-openssl.err" ||
    problem "no openssl: the recipe said $(cat "$tmp/no-openssl.err")"
untouched "openssl recipe without openssl"

# The set-up line's example runs the tool on what a fresh clone holds; the
# top directory's files stand in for the clone.
line=$(head -n 1 "$rec/set-up.sh")
args=$(printf '%s\n' "$line" | sed -n "s/^make run ARGS='\([^']*\)' > \/dev\/null\$/\1/p")
if [ -z "$args" ]; then
    problem "set-up line is not make run ARGS='...' > /dev/null: $line"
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
    (cd "$home" && setsid -w env -i HOME="$home" LOGNAME=root SHELL=/bin/sh PATH=/usr/bin:/bin \
        /bin/sh -c "$command") < /dev/null > "$tmp/cron.said" 2>&1
}
# A night with settings of its own, started the same way: the line's PATH,
# the settings given, in the home directory where cron starts a line.
night() { # VAR=value...
    (cd "$home" && setsid -w env -i HOME="$home" LOGNAME=root SHELL=/bin/sh \
        PATH="$home/bin:/usr/bin:/bin" "$@" /bin/sh -c nightly-backup) < /dev/null > "$tmp/cron.said" 2>&1
}
settings="BACKUP_SOURCE=$home/Documents BACKUP_DIR=$home/backup BACKUP_KEY=$home/backup.key"
# What a failed night says: one nightly-backup line, after what tar said.
said_one_failure() { # what
    [ "$(grep -c '^nightly-backup: ' "$tmp/cron.said")" -eq 1 ] && ! grep -qv '^\(nightly-backup\|tar\): ' "$tmp/cron.said" ||
        problem "nightly script, $1, said: $(cat "$tmp/cron.said")"
}
# The backup and its checksum as the last good night left them, and nothing
# else of the run in the backup directory but its log and its lock.
kept_last_backup() { # what
    cmp -s "$tmp/cron-good.enc" "$srv/Documents.tar.enc" || problem "nightly script, $1, changed the backup"
    cmp -s "$tmp/cron-good.sha256" "$srv/Documents.tar.enc.sha256" || problem "nightly script, $1, changed the checksum"
    [ "$(ls -A "$srv" | wc -l)" -eq 4 ] || problem "nightly script, $1, left $(ls -A "$srv")"
}
keep_as_good() {
    cp "$srv/Documents.tar.enc" "$tmp/cron-good.enc"
    cp "$srv/Documents.tar.enc.sha256" "$tmp/cron-good.sha256"
}
# The member names of a backup.
backup_list() { # backup
    "$morvane" -d -l 256 -k "$home/backup.key" "$1" 2> /dev/null | tar -tf -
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
Documents.tar.enc.lock
Documents.tar.enc.sha256
nightly-backup.log" ] || problem "nightly script: the backup directory holds $(ls "$srv")"

# A missing source directory and a missing key file: each is said, the status
# is not 0, and the last backup and its checksum keep their bytes.
keep_as_good
for missing in directory key; do
    case $missing in
    directory) mv "$home/Documents" "$home/Away" ;;
    key) mv "$home/backup.key" "$home/backup.key.away" ;;
    esac
    if as_cron; then
        problem "nightly script passed with its $missing missing"
    fi
    said_one_failure "its $missing missing"
    kept_last_backup "its $missing missing"
    case $missing in
    directory) mv "$home/Away" "$home/Documents" ;;
    key) mv "$home/backup.key.away" "$home/backup.key" ;;
    esac
done
cron_restores "after the failed nights"

# tar's status 1 while the files change under it, from inside tar at its
# tenth record (TAR_OPTIONS, which tar reads itself): a file that grew is
# still a backup, which takes the old one's place with tar's warning said and
# logged; a file removed before tar read it, or cut short while it did, is
# not, and the last backup stays.
# Sorted by name, the tenth record falls inside live.log and zz-gone.txt comes
# after it.
keep_as_good
for change in grown removed shrunk; do
    head -c 1048576 /dev/urandom > "$home/Documents/live.log"
    printf 'x\n' > "$home/Documents/zz-gone.txt"
    case $change in
    grown) act="echo more >> '$home/Documents/live.log'" ;;
    removed) act="rm -f '$home/Documents/zz-gone.txt'" ;;
    shrunk) act="truncate -s 100 '$home/Documents/live.log'" ;;
    esac
    printf '#!/bin/sh\n[ -e %s ] && exit 0\n: > %s\n%s\n' "$tmp/acted" "$tmp/acted" "$act" > "$tmp/act.sh"
    chmod +x "$tmp/act.sh"
    rm -f "$tmp/acted"
    # shellcheck disable=SC2086 # the settings are words without blanks
    status=0
    night $settings "TAR_OPTIONS=--sort=name --checkpoint=10 --checkpoint-action=exec=$tmp/act.sh" || status=$?
    [ -e "$tmp/acted" ] || problem "nightly script, a file $change: tar never reached its tenth record"
    case $change in
    grown)
        [ "$status" -eq 0 ] || problem "nightly script, a file grown: status $status: $(cat "$tmp/cron.said")"
        [ "$(cat "$tmp/cron.said")" = "tar: Documents/live.log: file changed as we read it" ] ||
            problem "nightly script, a file grown, said: $(cat "$tmp/cron.said")"
        tail -n 2 "$srv/nightly-backup.log" | head -n 1 | grep -q ' tar: Documents/live.log: file changed as we read it$' ||
            problem "nightly script, a file grown: the warning is not logged: $(tail -n 2 "$srv/nightly-backup.log")"
        cmp -s "$tmp/cron-good.enc" "$srv/Documents.tar.enc" && problem "nightly script, a file grown: the backup was not replaced"
        backup_list "$srv/Documents.tar.enc" | grep -qx 'Documents/live.log' ||
            problem "nightly script, a file grown: the new backup lacks live.log"
        (cd "$srv" && sha256sum -c --quiet Documents.tar.enc.sha256) > /dev/null 2>&1 ||
            problem "nightly script, a file grown: the checksum does not match the backup"
        [ "$(ls -A "$srv" | wc -l)" -eq 4 ] || problem "nightly script, a file grown, left $(ls -A "$srv")"
        keep_as_good
        ;;
    removed | shrunk)
        case $change in
        removed) told='tar: Documents/zz-gone.txt: File removed before we read it' ;;
        shrunk) told='tar: Documents/live.log: File shrank by [0-9]* bytes; padding with zeros' ;;
        esac
        [ "$status" -ne 0 ] || problem "nightly script, a file $change: status 0"
        grep -qx "$told" "$tmp/cron.said" ||
            problem "nightly script, a file $change, did not say so: $(cat "$tmp/cron.said")"
        said_one_failure "a file $change"
        kept_last_backup "a file $change"
        ;;
    esac
done
rm -f "$home/Documents/live.log" "$home/Documents/zz-gone.txt"

# SIGTERM while the pipeline runs: a stand-in for the tool blocks on a FIFO
# this test holds open, and tar, which the test's tar names, blocks on a full
# pipe. The script ends both, waits for them, removes the new files, logs one
# line and fails; nothing of the run is left running or on disk.
mkfifo "$tmp/blocker"
head -c 262144 /dev/urandom > "$home/Documents/big.bin"
real_tar=$(command -v tar)
mv "$home/bin/morvane" "$tmp/morvane-link"
printf '#!/bin/sh\necho "$$ $PPID" > %s\nexec cat %s > /dev/null\n' "$tmp/standin.pid" "$tmp/blocker" > "$home/bin/morvane"
printf '#!/bin/sh\necho "$$" > %s\nexec %s "$@"\n' "$tmp/tar.pid" "$real_tar" > "$home/bin/tar"
chmod +x "$home/bin/morvane" "$home/bin/tar"
# shellcheck disable=SC2086
night $settings &
cron_job=$!
# Opened once the stand-in opens it for reading: it is running from then on.
exec 3> "$tmp/blocker"
read -r standin script < "$tmp/standin.pid"
kill -TERM "$script"
status=0
wait "$cron_job" || status=$?
[ "$status" -ne 0 ] || problem "nightly script, SIGTERM: status 0"
for pid in "$standin" "$(cat "$tmp/tar.pid")"; do
    kill -0 "$pid" 2> /dev/null && problem "nightly script, SIGTERM: process $pid of the pipeline left running"
done
exec 3>&-
said_one_failure "SIGTERM"
tail -n 1 "$srv/nightly-backup.log" | grep -q ' failed: interrupted by SIGTERM$' ||
    problem "nightly script, SIGTERM: not logged: $(tail -n 1 "$srv/nightly-backup.log")"
kept_last_backup "SIGTERM"
rm -f "$home/Documents/big.bin" "$home/bin/morvane" "$home/bin/tar"
mv "$tmp/morvane-link" "$home/bin/morvane"

# SIGTERM as the tool's job starts, before the script has the job's PID: it
# must end that job all the same. strace holds the script for a moment in
# each fork, and the stand-in signals the script as soon as it runs, so the
# signal always comes within that moment. A script that missed the job
# would wait for it for ever: timeout ends the run, and the stand-in blocks
# on the FIFO until this test lets it go.
mv "$home/bin/morvane" "$tmp/morvane-link"
printf '#!/bin/sh\nkill -TERM "$PPID"\nexec cat %s > /dev/null\n' "$tmp/blocker" > "$home/bin/morvane"
chmod +x "$home/bin/morvane"
exec 3<> "$tmp/blocker"
status=0
# shellcheck disable=SC2086
(cd "$home" && timeout 30 env -i HOME="$home" LOGNAME=root SHELL=/bin/sh PATH="$home/bin:/usr/bin:/bin" $settings \
    strace -f -o "$tmp/strace.log" -e trace=clone,clone3 -e inject=clone,clone3:delay_exit=200000 /bin/sh -c nightly-backup) \
    < /dev/null > "$tmp/cron.said" 2>&1 || status=$?
exec 3>&-
[ "$status" -eq 143 ] || problem "nightly script, SIGTERM as its job started: status $status: $(cat "$tmp/cron.said")"
said_one_failure "SIGTERM as its job started"
kept_last_backup "SIGTERM as its job started"
rm -f "$home/bin/morvane"
mv "$tmp/morvane-link" "$home/bin/morvane"

# / as the source has no name for its backup: refused before tar or the tool
# starts (the test's stand-ins for them only say that they ran).
mv "$home/bin/morvane" "$tmp/morvane-link"
for tool in tar morvane; do
    printf '#!/bin/sh\n: > %s\nexit 1\n' "$tmp/$tool.ran" > "$home/bin/$tool"
    chmod +x "$home/bin/$tool"
done
if night BACKUP_SOURCE=/ BACKUP_DIR="$home/backup" BACKUP_KEY="$home/backup.key"; then
    problem "nightly script, / as the source: status 0"
fi
[ ! -e "$tmp/tar.ran" ] && [ ! -e "$tmp/morvane.ran" ] || problem "nightly script, / as the source: ran tar or the tool"
said_one_failure "/ as the source"
kept_last_backup "/ as the source"
rm -f "$home/bin/tar" "$home/bin/morvane"
mv "$tmp/morvane-link" "$home/bin/morvane"

# The new backup, made in the scratch directory, on disk before it takes the
# old one's name, the old checksum gone before that and the new one last, as
# the calls to sync and mv show.
# Then the backup's rename fails: the last backup stays, with no checksum
# rather than one that names another backup.
for tool in sync mv; do
    printf '#!/bin/sh\necho "%s $*" >> %s\n[ %s != mv ] || [ ! -e %s ] || [ "$4" != %s ] || exit 1\nexec %s "$@"\n' \
        "$tool" "$tmp/calls" "$tool" "$tmp/fail-mv" "$srv/Documents.tar.enc" "$(command -v "$tool")" > "$home/bin/$tool"
    chmod +x "$home/bin/$tool"
done
: > "$tmp/calls"
# shellcheck disable=SC2086
night $settings || problem "nightly script, sync and mv seen: status $?: $(cat "$tmp/cron.said")"
b=$srv/Documents.tar.enc
[ "$(cat "$tmp/calls")" = "mv -f -- $b.work/new $b.new
sync -- $b.new
sync -- $b.sha256.new
sync -- $srv
mv -f -- $b.new $b
sync -- $srv
mv -f -- $b.sha256.new $b.sha256
sync -- $srv" ] || problem "nightly script: sync and mv called as $(cat "$tmp/calls")"
keep_as_good
: > "$tmp/fail-mv"
# shellcheck disable=SC2086
night $settings && problem "nightly script passed with its rename failing"
said_one_failure "its rename failing"
cmp -s "$tmp/cron-good.enc" "$b" || problem "nightly script, its rename failing, changed the backup"
[ "$(ls -A "$srv")" = "Documents.tar.enc
Documents.tar.enc.lock
nightly-backup.log" ] || problem "nightly script, its rename failing, left $(ls -A "$srv")"
rm -f "$home/bin/sync" "$home/bin/mv" "$tmp/fail-mv"

# A socket in the source is left out without a word; a name with blanks and a
# leading dash gives a backup inside the backup directory; relative names are
# taken from the home directory, where cron starts; a backup directory inside
# the source, or the source itself, is left out of the archive night after
# night.
perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 1) or die "$!\n"' \
    "$home/Documents/control.sock"
# shellcheck disable=SC2086
night $settings || problem "nightly script, a socket in the source: status $?: $(cat "$tmp/cron.said")"
[ -s "$tmp/cron.said" ] && problem "nightly script, a socket in the source, said: $(cat "$tmp/cron.said")"
rm -f "$home/Documents/control.sock"
cron_restores "a socket in the source"
mkdir "$home/-odd name"
printf 'odd\n' > "$home/-odd name/f"
night BACKUP_SOURCE="-odd name" BACKUP_DIR=backup BACKUP_KEY=backup.key ||
    problem "nightly script, relative names with a blank and a dash: status $?: $(cat "$tmp/cron.said")"
backup_list "$srv/-odd name.tar.enc" | grep -qx -- '-odd name/f' ||
    problem "nightly script, a source with a blank and a dash: no backup of it in $srv: $(ls -A "$srv")"
(cd "$srv" && sha256sum -c --quiet -- "-odd name.tar.enc.sha256") > /dev/null 2>&1 ||
    problem "nightly script, a source with a blank and a dash: the checksum does not match"
rm -rf "$home/-odd name" "$srv/-odd name.tar.enc" "$srv/-odd name.tar.enc.sha256"
for inner in "$home/Documents/backup" "$home/Documents"; do
    mkdir -p "$inner"
    for n in 1 2 3; do
        night BACKUP_SOURCE="$home/Documents" BACKUP_DIR="$inner" BACKUP_KEY="$home/backup.key" ||
            problem "nightly script, backup directory $inner, night $n: status $?: $(cat "$tmp/cron.said")"
    done
    lists=$(backup_list "$inner/Documents.tar.enc" | grep -E '^Documents/(backup|Documents\.tar\.enc|nightly-backup\.log)' || true)
    [ -z "$lists" ] || problem "nightly script, backup directory $inner: the archive holds $lists"
    rm -rf "$home/Documents/backup" "$home/Documents/Documents.tar.enc" "$home/Documents/Documents.tar.enc.sha256" \
        "$home/Documents/Documents.tar.enc.lock" "$home/Documents/nightly-backup.log"
done

# A missing backup directory is one line, and no directory is made.
night BACKUP_SOURCE="$home/Documents" BACKUP_DIR="$home/nowhere" BACKUP_KEY="$home/backup.key" &&
    problem "nightly script passed with no backup directory"
said_one_failure "no backup directory"
grep -q "nowhere" "$tmp/cron.said" || problem "nightly script, no backup directory, did not name it"
[ ! -e "$home/nowhere" ] || problem "nightly script made the missing backup directory"

if [ "$fail" -ne 0 ]; then
    exit 1
fi
echo "README recipes: the quick start, the openssl recipe, the backup, tar and the nightly script work as given"
