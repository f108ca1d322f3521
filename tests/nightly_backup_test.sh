#!/bin/sh
# The nightly backup script (doc/examples/nightly-backup) with a key file
# inside its source, under SIGTERM and SIGKILL in each step, beside a second
# run of the same backup, and on a first night that fails. Each step is held
# by a stand-in on the script's PATH that says on a FIFO that it runs and
# waits for a lock this test holds; nothing waits for time to pass.
#
# usage: nightly_backup_test.sh path/to/morvane path/to/nightly-backup
set -eu

case $1 in
/*) morvane=$1 ;;
*) morvane=$PWD/$1 ;;
esac
case $2 in
/*) script=$2 ;;
*) script=$PWD/$2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=SCRIPTDIR/support/recipe.sh
. "$(dirname "$0")/support/recipe.sh"

# How long a stand-in may take to end once its step should have been ended:
# reached only when the script fails to end it, which makes the row fail.
patience=60

real_sync=$(command -v sync)
real_sha256sum=$(command -v sha256sum)
real_setpriv=$(command -v setpriv)

home=$tmp/home
srv=$home/backup
mkdir -p "$home/bin" "$home/Documents/letters" "$srv" "$tmp/tmpdir"
printf 'Dear all,\n' > "$home/Documents/letters/one.txt"
head -c 50000 /dev/urandom > "$home/Documents/photo.bin"
head -c 33 /dev/urandom > "$tmp/key"
cp "$tmp/key" "$home/backup.key"
ln -s "$script" "$home/bin/nightly-backup"
# The names the script prints: every link resolved.
home_p=$(cd -P "$home" && pwd -P)
srv_p=$home_p/backup
settings="BACKUP_SOURCE=$home/Documents BACKUP_DIR=$srv BACKUP_KEY=$home/backup.key"

# The script as cron starts it, but for its PATH: a few variables, standard
# input from /dev/null, what it prints in said. TMPDIR keeps an earlier
# script's scratch directory inside this test's.
night() { # VAR=value...
    (cd "$home" && exec env -i HOME="$home" LOGNAME=root SHELL=/bin/sh PATH="$home/bin:/usr/bin:/bin" \
        TMPDIR="$tmp/tmpdir" "$@" nightly-backup) < /dev/null > "$tmp/said" 2>&1
}
# The same in the background, printing in said-bg. On the FIFO started it says
# "night PID" as the script starts and "exited STATUS" when it has ended;
# the stand-ins say "ROLE PID" there as they start.
night_bg() { # VAR=value...
    (
        exec 8>&-
        cd "$home"
        status=0
        sh -c 'home=$1
            shift
            echo "night $$" >&7
            exec 7>&-
            exec env -i HOME="$home" LOGNAME=root SHELL=/bin/sh PATH="$home/bin:/usr/bin:/bin" \
                TMPDIR="$home/../tmpdir" "$@" nightly-backup' sh "$home" "$@" || status=$?
        echo "exited $status" >&7
    ) < /dev/null > "$tmp/said-bg" 2>&1 &
}
# The next line on started, as $role and $pid.
next_start() {
    read -r role pid <&7
}

# A row's FIFO and locks: started, held open here for reading and writing so
# that no stand-in blocks on it and no read here meets its end; the gate,
# which this test holds locked until it releases the stand-ins waiting for
# it; and held.ROLE, which each stand-in for ROLE keeps a shared lock on for
# as long as it lives.
fresh_row() {
    rm -f "$tmp/started" "$tmp/gate" "$tmp"/held.* "$tmp"/pids.*
    mkfifo "$tmp/started"
    : > "$tmp/gate"
    exec 7<> "$tmp/started" 8>> "$tmp/gate"
    flock -x 8
}
release() {
    exec 8>&-
}
# Waits for every stand-in for each ROLE to end; after $patience seconds it
# kills those still running, and fails.
stand_ins_end() { # what role...
    what=$1
    shift
    for r in "$@"; do
        if ! flock -x -w "$patience" "$tmp/held.$r" true; then
            problem "nightly script, $what: $r still running"
            # shellcheck disable=SC2046 # one word for each PID
            kill -KILL $(cat "$tmp/pids.$r") 2> /dev/null || true
        fi
    done
}

# A stand-in for ROLE on the script's PATH: unless GUARD hands the call on,
# it takes its shared lock on held.ROLE, says that it runs, then does ACTION.
stand_in() { # role action [guard]
    rm -f "$home/bin/$1"
    printf '#!/bin/sh\n%s\nexec 9>> "%s"\nflock -s 9\necho $$ >> "%s"\necho "%s $$" >> "%s"\n%s\n' \
        "${3:-}" "$tmp/held.$1" "$tmp/pids.$1" "$1" "$tmp/started" "$2" > "$home/bin/$1"
    chmod +x "$home/bin/$1"
}
# Blocks until the test releases it.
hold="exec flock -s '$tmp/gate' true"
# A stand-in that only leaves a mark that it ran.
marker() { # role
    rm -f "$home/bin/$1"
    printf '#!/bin/sh\n: > "%s"\nexit 1\n' "$tmp/$1.ran" > "$home/bin/$1"
    chmod +x "$home/bin/$1"
}
plain_path() {
    rm -f "$home/bin/tar" "$home/bin/morvane" "$home/bin/sync" "$home/bin/sha256sum" "$home/bin/setpriv"
    ln -s "$morvane" "$home/bin/morvane"
}
plain_path

# The members of a backup, decrypted by the tool.
members() { # backup key
    "$morvane" -d -l 256 -k "$2" "$1" 2> /dev/null | tar -tf -
}
keep_as_good() {
    cp "$srv/Documents.tar.enc" "$tmp/good.enc" && cp "$srv/Documents.tar.enc.sha256" "$tmp/good.sha256" ||
        problem "nightly script: no backup and checksum to keep"
}
# The backup directory as a good night leaves it, the last good backup in it.
as_last_good() { # what
    cmp -s "$tmp/good.enc" "$srv/Documents.tar.enc" || problem "nightly script, $1, changed the backup"
    cmp -s "$tmp/good.sha256" "$srv/Documents.tar.enc.sha256" || problem "nightly script, $1, changed the checksum"
    [ "$(ls -A "$srv")" = "Documents.tar.enc
Documents.tar.enc.lock
Documents.tar.enc.sha256
nightly-backup.log" ] || problem "nightly script, $1, left $(ls -A "$srv")"
}
# A good night: silent, status 0, and a backup whose checksum matches.
good_night() { # what
    # shellcheck disable=SC2086 # the settings are words without blanks
    night $settings || problem "nightly script, $1: status $?: $(cat "$tmp/said")"
    [ ! -s "$tmp/said" ] || problem "nightly script, $1, said: $(cat "$tmp/said")"
    (cd "$srv" && sha256sum -c --quiet Documents.tar.enc.sha256) > /dev/null 2>&1 ||
        problem "nightly script, $1: the checksum does not match the backup"
}
good_night "the first night"
keep_as_good

# The key file inside the source is left out of the archive, whether the
# source holds it by the name given or only the file that name leads to,
# and whether the backup directory is elsewhere or the source itself; the
# log says so once a night. A key file outside the source changes nothing.
# Each case: the key's name as given (relative names from the home
# directory, where cron starts), the file it is, a link to make to it, the
# member it would be, the backup directory.
ln -s Documents "$home/docs"
while IFS='|' read -r case given file link member dir; do
    [ -n "$case" ] || continue
    mkdir -p "$(dirname "$file")" "$dir"
    cp "$tmp/key" "$file"
    [ "$link" = - ] || ln -s "$file" "$link"
    for n in 1 2; do
        night BACKUP_SOURCE=Documents BACKUP_DIR="$dir" BACKUP_KEY="$given" ||
            problem "nightly script, key $case, night $n: status $?: $(cat "$tmp/said")"
        [ ! -s "$tmp/said" ] || problem "nightly script, key $case, night $n, said: $(cat "$tmp/said")"
    done
    members "$dir/Documents.tar.enc" "$tmp/key" > "$tmp/members"
    grep -qx 'Documents/letters/one.txt' "$tmp/members" ||
        problem "nightly script, key $case: the archive lacks the other files: $(cat "$tmp/members")"
    told=$(grep -c ' the key file .* is inside .*: left out of the archive$' "$dir/nightly-backup.log" || true)
    if [ "$case" = outside ]; then
        [ "$told" -eq 0 ] || problem "nightly script, key $case: the log says it was left out"
    else
        ! grep -qxF "$member" "$tmp/members" || problem "nightly script, key $case: the archive holds $member"
        [ "$told" -eq 2 ] || problem "nightly script, key $case: $told lines in the log for 2 nights about the key"
    fi
    [ "$link" = - ] || rm -f "$link"
    rm -f "$file"
    if [ "$dir" = "$home/Documents" ]; then
        rm -f "$dir/Documents.tar.enc" "$dir/Documents.tar.enc.sha256" "$dir/Documents.tar.enc.lock" \
            "$dir/nightly-backup.log"
    else
        rm -rf "$dir"
    fi
done << EOF
at the top|$home/Documents/backup.key|$home/Documents/backup.key|-|Documents/backup.key|$home/kb1
deep down|Documents/letters/keys/k|$home/Documents/letters/keys/k|-|Documents/letters/keys/k|$home/kb2
through a linked directory|docs/letters/k|$home/Documents/letters/k|-|Documents/letters/k|$home/kb3
through a link outside|$home/key-link|$home/Documents/letters/real.key|$home/key-link|Documents/letters/real.key|$home/kb4
beside the backups in the source|$home/Documents/backup.key|$home/Documents/backup.key|-|Documents/backup.key|$home/Documents
outside|$home/backup.key.2|$home/backup.key.2|-|-|$home/kb5
EOF
rm -rf "$home/Documents/letters/keys" "$home/docs"
[ "$(ls -A "$home/Documents")" = "letters
photo.bin" ] ||
    problem "nightly script, the key's cases left $(ls -A "$home/Documents")"

# SIGTERM while a step runs that ends only when released: the step ends at
# once all the same, the script exits by the signal with one line that tells
# whether an earlier backup is kept, logs the signal, and leaves nothing.
# The sync of the new backup on a first night, its checksum on a later one.
for held in sync sha256sum; do
    case $held in
    sync)
        mv "$srv" "$home/backup.away"
        mkdir "$srv"
        kept="there is no earlier backup of Documents in $srv_p"
        stand_in sync "$hold" "case \$2 in *.tar.enc.new) ;; *) exec '$real_sync' \"\$@\" ;; esac"
        ;;
    sha256sum)
        kept="the last backup in $srv_p is kept"
        stand_in sha256sum "$hold"
        ;;
    esac
    fresh_row
    # shellcheck disable=SC2086
    night_bg $settings
    next_start
    script_pid=$pid
    next_start
    if [ "$role" != "$held" ]; then
        problem "nightly script, SIGTERM in $held: $role $pid before $held started"
    else
        kill -TERM "$script_pid"
        stand_ins_end "SIGTERM in $held" "$held"
    fi
    release
    while [ "$role" != exited ]; do next_start; done
    wait
    [ "$pid" -eq 143 ] || problem "nightly script, SIGTERM in $held: status $pid"
    [ "$(cat "$tmp/said-bg")" = "nightly-backup: interrupted by SIGTERM; $kept" ] ||
        problem "nightly script, SIGTERM in $held, said: $(cat "$tmp/said-bg")"
    tail -n 1 "$srv/nightly-backup.log" | grep -q ' failed: interrupted by SIGTERM$' ||
        problem "nightly script, SIGTERM in $held: not logged: $(tail -n 1 "$srv/nightly-backup.log")"
    case $held in
    sync)
        [ "$(ls -A "$srv")" = "Documents.tar.enc.lock
nightly-backup.log" ] || problem "nightly script, SIGTERM in $held, left $(ls -A "$srv")"
        rm -rf "$srv"
        mv "$home/backup.away" "$srv"
        ;;
    sha256sum) as_last_good "SIGTERM in $held" ;;
    esac
    plain_path
done

# SIGKILL to the script alone, which runs no trap: tar, the tool with its
# input held open by a tar that ignores SIGTERM (so that only its own signal
# can end it, and it leaves no new backup), and the checksum end with it. The
# next night removes the scratch directory the killed one left and makes a
# good backup.
for held in tar tool sha256sum; do
    case $held in
    tar)
        stand_in tar "head -c 30000 /dev/urandom; $hold"
        stand_in morvane "exec '$morvane' \"\$@\""
        roles="morvane tar"
        ;;
    tool)
        stand_in tar "trap '' TERM; head -c 30000 /dev/urandom; $hold"
        stand_in morvane "exec '$morvane' \"\$@\""
        roles="morvane tar"
        ;;
    sha256sum)
        stand_in sha256sum "$hold"
        roles=sha256sum
        ;;
    esac
    fresh_row
    # shellcheck disable=SC2086
    night_bg $settings
    next_start
    script_pid=$pid
    seen=''
    for _ in $roles; do
        next_start
        [ "$role" != exited ] || break
        seen="$seen $role"
    done
    # shellcheck disable=SC2086 # one word for each role
    seen=$(printf '%s\n' $seen | sort | tr '\n' ' ')
    [ "$seen" = "$roles " ] || problem "nightly script, SIGKILL in $held: started $seen"
    kill -KILL "$script_pid"
    while [ "$role" != exited ]; do next_start; done
    wait
    [ "$pid" -eq 137 ] || problem "nightly script, SIGKILL in $held: status $pid"
    case $held in
    tar | sha256sum)
        # shellcheck disable=SC2086 # one word for each role
        stand_ins_end "SIGKILL in $held" $roles
        release
        ;;
    tool)
        stand_ins_end "SIGKILL in $held" morvane
        [ ! -e "$srv/Documents.tar.enc.new" ] || problem "nightly script, SIGKILL in $held: left Documents.tar.enc.new"
        release
        stand_ins_end "SIGKILL in $held, once released" tar
        ;;
    esac
    cmp -s "$tmp/good.enc" "$srv/Documents.tar.enc" || problem "nightly script, SIGKILL in $held, changed the backup"
    plain_path
    good_night "the night after SIGKILL in $held"
    tail -n 2 "$srv/nightly-backup.log" | grep -q " removed $srv_p/Documents.tar.enc.work, left by an earlier run$" ||
        problem "nightly script, the night after SIGKILL in $held: did not log what it removed"
    members "$srv/Documents.tar.enc" "$tmp/key" | grep -qx 'Documents/photo.bin' ||
        problem "nightly script, the night after SIGKILL in $held: the backup lacks photo.bin"
    keep_as_good
    as_last_good "the night after SIGKILL in $held"
done

# SIGKILL before the steps have asked to die with the script: a stand-in for
# setpriv holds each step before it starts the real one. Released once the
# script has died, a step finds it has another parent and runs nothing.
fresh_row
stand_in setpriv "flock -s '$tmp/gate' true; exec '$real_setpriv' \"\$@\""
marker tar
marker morvane
rm -f "$tmp/tar.ran" "$tmp/morvane.ran"
# shellcheck disable=SC2086
night_bg $settings
next_start
script_pid=$pid
next_start
[ "$role" = setpriv ] || problem "nightly script, SIGKILL before setpriv: $role $pid before setpriv"
kill -KILL "$script_pid" 2> /dev/null || true
while [ "$role" != exited ]; do next_start; done
wait
release
stand_ins_end "SIGKILL before setpriv" setpriv
for tool in tar morvane; do
    [ ! -e "$tmp/$tool.ran" ] || problem "nightly script, SIGKILL before setpriv: $tool ran after the script died"
done
plain_path
good_night "the night after SIGKILL before setpriv"
keep_as_good

# Two runs of one backup: while the first holds its checksum step, the second
# stops at once with one line, changes nothing of the first's (its scratch
# directory, its new backup) and logs that; the first then ends well.
printf 'Dear all, once more\n' > "$home/Documents/letters/one.txt"
stand_in sha256sum "flock -s '$tmp/gate' true; exec '$real_sha256sum' \"\$@\"" \
    "mkdir '$tmp/once' 2> /dev/null || exec '$real_sha256sum' \"\$@\""
fresh_row
# shellcheck disable=SC2086
night_bg $settings
next_start
next_start
if [ "$role" != sha256sum ]; then
    problem "nightly script, two runs: $role $pid before the checksum"
else
    state() { (cd "$srv" && find . ! -name nightly-backup.log | sort && find . -type f ! -name nightly-backup.log -exec sha1sum {} + | sort); }
    before=$(state)
    # One that waited for the first would wait for ever: the bound ends it.
    status=0
    # shellcheck disable=SC2086
    (cd "$home" && exec timeout "$patience" env -i HOME="$home" LOGNAME=root SHELL=/bin/sh \
        PATH="$home/bin:/usr/bin:/bin" TMPDIR="$tmp/tmpdir" $settings nightly-backup) \
        < /dev/null > "$tmp/said" 2>&1 || status=$?
    [ "$status" -eq 1 ] || problem "nightly script, the second of two runs: status $status"
    [ "$(cat "$tmp/said")" = "nightly-backup: another run is still backing up Documents into $srv_p; this one stops" ] ||
        problem "nightly script, the second of two runs, said: $(cat "$tmp/said")"
    [ "$(state)" = "$before" ] || problem "nightly script, the second of two runs, changed what the first one has"
    tail -n 1 "$srv/nightly-backup.log" | grep -q ' failed: another run is still backing up Documents into ' ||
        problem "nightly script, the second of two runs: not logged: $(tail -n 1 "$srv/nightly-backup.log")"
fi
release
while [ "$role" != exited ]; do next_start; done
wait
[ "$pid" -eq 0 ] || problem "nightly script, the first of two runs: status $pid: $(cat "$tmp/said-bg")"
cmp -s "$tmp/good.enc" "$srv/Documents.tar.enc" && problem "nightly script, the first of two runs, did not replace the backup"
(cd "$srv" && sha256sum -c --quiet Documents.tar.enc.sha256) > /dev/null 2>&1 ||
    problem "nightly script, the first of two runs: the checksum does not match the backup"
rm -rf "$tmp/once"
plain_path
keep_as_good

# A failing night says whether an earlier backup is kept: a first night has
# none to keep.
printf '#!/bin/sh\necho "tar: Documents/letters: Cannot open: Permission denied" >&2\nexit 2\n' > "$home/bin/tar"
chmod +x "$home/bin/tar"
for night in first later; do
    dir=$home/first
    mkdir "$dir"
    [ $night = first ] || cp "$tmp/good.enc" "$dir/Documents.tar.enc"
    status=0
    night BACKUP_SOURCE=Documents BACKUP_DIR=first BACKUP_KEY=backup.key || status=$?
    [ "$status" -eq 1 ] || problem "nightly script, tar failing on a $night night: status $status"
    case $night in
    first) kept="there is no earlier backup of Documents in $home_p/first" ;;
    later) kept="the last backup in $home_p/first is kept" ;;
    esac
    [ "$(cat "$tmp/said")" = "tar: Documents/letters: Cannot open: Permission denied
nightly-backup: tar could not archive all of $home_p/Documents; $kept" ] ||
        problem "nightly script, tar failing on a $night night, said: $(cat "$tmp/said")"
    rm -rf "$dir"
done
plain_path

if [ "$fail" -ne 0 ]; then
    exit 1
fi
echo "nightly script: the key stays out, signals end every step, SIGKILL takes the steps along, runs do not overlap"
