#!/bin/sh
# scripts/deps.sh with packages missing, on a PATH of stand-ins for the
# package tools: as an ordinary user it installs nothing, prints one command
# that installs them as root when pasted, and stops with status 1; as root it
# installs them itself.
#
# usage: deps_test.sh path/to/deps.sh
set -eu

deps=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Where the stand-ins keep their state.
STUBS=$tmp
export STUBS

# shellcheck source=SCRIPTDIR/support/recipe.sh
. "$(dirname "$0")/support/recipe.sh"

shell=$(command -v sh)
bin=$tmp/bin
mkdir "$bin"
for tool in grep cat mktemp rm; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
done
# Every package missing, or every one there, and each one asked about
# recorded; the user's id from a file.
cat > "$bin/dpkg-query" <<'STUB'
#!/bin/sh
for p; do :; done
echo "$p" >> "$STUBS/asked"
[ -e "$STUBS/all-installed" ] && echo 'install ok installed'
STUB
cat > "$bin/id" <<'STUB'
#!/bin/sh
cat "$STUBS/uid"
STUB
# apt-get records its arguments, one call a line, and talks as the real one
# does on both its outputs; with "apt-fails" there, the install fails.
cat > "$bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >> "$STUBS/apt-get.calls"
echo "Selecting previously unselected package g++."
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
if [ "$1" = install ] && [ -e "$STUBS/apt-fails" ]; then
    echo "E: Unable to locate package g++" >&2
    exit 100
fi
exit 0
STUB
# su and sudo run what they are given, as root would.
cat > "$tmp/su" <<'STUB'
#!/bin/sh
[ "$1" = -c ] || exit 2
exec sh -c "$2"
STUB
cat > "$tmp/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
# By name: a glob would take in the links to the real grep and cat, and chmod
# follows links.
chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get" "$tmp/su" "$tmp/sudo"
ln -s "$shell" "$bin/sh"

# The packages it looked up, in order, as apt-get's arguments.
asked() {
    tr '\n' ' ' < "$tmp/asked" | sed 's/ $//'
}

# Its own temporary files go to a directory of the test's, which must be
# empty again after each run.
mkdir "$tmp/tmpdir"
run_deps() { # target
    rm -f "$tmp/asked"
    PATH=$bin TMPDIR=$tmp/tmpdir "$shell" "$deps" "$@" > "$tmp/out" 2> "$tmp/err"
}

# As an ordinary user, with and without sudo: the command each prints, and
# that it installs the same packages when pasted.
echo 1000 > "$tmp/uid"
for helper in su sudo; do
    rm -f "$bin/sudo" "$tmp/apt-get.calls"
    [ "$helper" = sudo ] && cp "$tmp/sudo" "$bin/sudo"
    status=0
    run_deps build || status=$?
    build_packages=$(asked)
    [ -n "$build_packages" ] || problem "as a user ($helper): no package looked up"
    [ "$status" -eq 1 ] || problem "as a user ($helper): status $status, not 1"
    [ -s "$tmp/out" ] && problem "as a user ($helper): wrote to standard output"
    [ ! -e "$tmp/apt-get.calls" ] || problem "as a user ($helper): apt-get was run"
    install="apt-get update && apt-get install --no-install-recommends $build_packages"
    case $helper in
    su) wanted="install them as root with: su -c '$install'" ;;
    sudo) wanted="install them as root with: sudo sh -c '$install'" ;;
    esac
    printed=$(tail -n 1 "$tmp/err")
    [ "$printed" = "$wanted" ] || problem "as a user ($helper): printed \"$printed\""
    # Pasted as printed, with su or sudo standing in.
    command=${printed#install them as root with: }
    cp "$tmp/$helper" "$bin/$helper"
    (PATH=$bin && eval "$command") > "$tmp/pasted.out" 2>&1 || problem "as a user ($helper): the printed command failed"
    [ "$(cat "$tmp/apt-get.calls" 2> /dev/null)" = "update
install --no-install-recommends $build_packages" ] ||
        problem "as a user ($helper): the printed command ran apt-get $(cat "$tmp/apt-get.calls")"
done
rm -f "$bin/sudo" "$bin/su"

# As root it installs them itself: one line names them, and apt's own
# output is shown only when it fails, on standard error.
echo 0 > "$tmp/uid"
rm -f "$tmp/apt-get.calls"
run_deps build || problem "as root: status $?"
[ "$(cat "$tmp/apt-get.calls")" = "update -qq
install -y -qq --no-install-recommends $(asked)" ] ||
    problem "as root: apt-get $(cat "$tmp/apt-get.calls")"
[ -s "$tmp/out" ] && problem "as root: wrote to standard output"
[ "$(cat "$tmp/err")" = "installing: $(asked)" ] || problem "as root: said $(cat "$tmp/err")"
[ -z "$(ls -A "$tmp/tmpdir")" ] || problem "as root: left $(ls -A "$tmp/tmpdir")"
touch "$tmp/apt-fails"
status=0
run_deps build || status=$?
[ "$status" -eq 1 ] || problem "as root, apt-get failing: status $status, not 1"
[ -s "$tmp/out" ] && problem "as root, apt-get failing: wrote to standard output"
for line in "Selecting previously unselected package g++." "E: Unable to locate package g++" \
    "debconf: delaying package configuration, since apt-utils is not installed"; do
    grep -qxF "$line" "$tmp/err" || problem "as root, apt-get failing: did not show \"$line\": $(cat "$tmp/err")"
done
[ -z "$(ls -A "$tmp/tmpdir")" ] || problem "as root, apt-get failing: left $(ls -A "$tmp/tmpdir")"
rm -f "$tmp/apt-fails"

# With nothing missing, it says nothing and succeeds, as any user.
touch "$tmp/all-installed"
for uid in 0 1000; do
    echo "$uid" > "$tmp/uid"
    rm -f "$tmp/apt-get.calls"
    run_deps test || problem "nothing missing, uid $uid: status $?"
    [ ! -s "$tmp/out" ] && [ ! -s "$tmp/err" ] || problem "nothing missing, uid $uid: said something"
    [ ! -e "$tmp/apt-get.calls" ] || problem "nothing missing, uid $uid: apt-get was run"
done

# An unknown target is refused before anything is looked at.
status=0
run_deps nonsense || status=$?
[ "$status" -eq 2 ] || problem "unknown target: status $status, not 2"
grep -q '^usage: deps.sh' "$tmp/err" || problem "unknown target: said $(cat "$tmp/err")"

if [ "$fail" -ne 0 ]; then
    exit 1
fi
echo "deps.sh: as a user it prints the root command and stops; as root it installs, quietly unless apt fails"
