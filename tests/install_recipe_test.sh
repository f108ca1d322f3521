#!/bin/sh
# The README's install, package and uninstall lines, in that order, as a
# user runs them in a clone built by make run: cmake --install into a
# prefix under a home directory of the test's, the package made as the
# README says with apt-get a stand-in that unpacks it into a root of the
# test's (dpkg-deb -x) instead of installing it, then the uninstall line with
# rm a stand-in that records its arguments and refuses any path outside the
# install's prefix. The uninstall must remove exactly what the install wrote
# and nothing of the package's. On the way, cpack without dpkg-shlibdeps
# refuses to make the package.
#
# usage: install_recipe_test.sh path/to/source path/to/README.md
set -eu

src=$(cd "$1" && pwd)
readme=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=SCRIPTDIR/support/recipe.sh
. "$(dirname "$0")/support/recipe.sh"

rec=$tmp/recipes
extract_recipes "$readme" "$rec" install package uninstall

# The make this test may run under is not the one the README's lines run
# under: neither its flags nor the variables given on its command line (make
# exports those, and the Makefile would take BUILD=build-ci from them).
unset MAKEFLAGS MFLAGS MAKELEVEL BUILD BUILD_TYPE CMAKE_FLAGS ARGS

# A clone: the source's files without its build directories.
clone=$tmp/clone
mkdir "$clone"
(cd "$src" && tar --exclude=./.git --exclude='./build*' -cf - .) | tar -xf - -C "$clone"

home=$tmp/home
prefix=$home/.local
root=$tmp/root
bin=$tmp/bin
rm_bin=$tmp/rm-bin
mkdir "$home" "$root" "$bin" "$rm_bin"
STUBS=$tmp PREFIX=$prefix ROOT=$root
export STUBS PREFIX ROOT

# man finds the page on MANPATH, as man-db looks there.
cat > "$bin/man" <<'STUB'
#!/bin/sh
IFS=:
for d in $MANPATH; do
    [ -f "$d/man1/$1.1.gz" ] && { echo "$d/man1/$1.1.gz" >> "$STUBS/man.found"; exit 0; }
done
echo "No manual entry for $1" >&2
exit 16
STUB
# apt-get installs a package file named as apt takes one (./ or /), by
# unpacking it into the test's root.
cat > "$bin/apt-get" <<'STUB'
#!/bin/sh
if [ "$#" -eq 2 ] && [ "$1" = install ]; then
    case $2 in
    ./*.deb | /*.deb) dpkg-deb -x "$2" "$ROOT" && echo "$2" >> "$STUBS/apt-get.installed" && exit 0 ;;
    esac
fi
echo "apt-get stand-in: not a package file to install: $*" >&2
exit 100
STUB
# For the uninstall alone (make's own lines remove files of their own), rm
# refuses, removing nothing, when any path is outside the prefix.
cat > "$rm_bin/rm" <<STUB
#!/bin/sh
printf '%s\n' "\$@" >> "\$STUBS/rm.args"
for a; do
    case \$a in
    --) ;;
    */../*) echo "rm stand-in: \$a is not a plain path" >&2; exit 1 ;;
    "\$PREFIX"/*) ;;
    *) echo "rm stand-in: \$a is outside \$PREFIX" >&2; exit 1 ;;
    esac
done
exec $(command -v rm) "\$@"
STUB
chmod +x "$bin/man" "$bin/apt-get" "$rm_bin/rm"

in_clone() { # recipe [more PATH]
    (cd "$clone" && HOME=$home PATH=${2:+$2:}$bin:$PATH sh -eu "$rec/$1.sh")
}

# The build the install lines take, made by make run as on a first run and
# then with nothing to do: each time its standard output is the tool's and
# its standard error the tool's summary line, nothing of the build's.
for run in first again; do
    if (cd "$clone" && make run ARGS='-p demo README.md') > "$tmp/run.out" 2> "$tmp/run.err"; then
        [ "$(wc -l < "$tmp/run.err")" -eq 1 ] && ! grep -qvE '^[0-9]+ blocks encrypted$' "$tmp/run.err" ||
            problem "make run, $run: said $(cat "$tmp/run.err")"
        "$clone/build/morvane" -p demo "$clone/README.md" 2> /dev/null | cmp -s - "$tmp/run.out" ||
            problem "make run, $run: its standard output is not the tool's"
    else
        cat "$tmp/run.err" >&2
        problem "make run failed in the clone"
        exit 1
    fi
done

# The install: the tool on PATH and its page on MANPATH, every file it
# wrote under the prefix and in its list.
if (cd "$clone" && HOME=$home PATH=$bin:$PATH sh -euc '. "$1"; command -v morvane' sh "$rec/install.sh") \
    > "$tmp/install.out" 2> "$tmp/install.err"; then
    [ "$(tail -n 1 "$tmp/install.out")" = "$prefix/bin/morvane" ] ||
        problem "install: morvane on PATH is $(tail -n 1 "$tmp/install.out")"
    [ "$(cat "$tmp/man.found" 2> /dev/null)" = "$prefix/share/man/man1/morvane.1.gz" ] ||
        problem "install: man did not find the installed page: $(cat "$tmp/install.err")"
else
    problem "install failed: $(cat "$tmp/install.out" "$tmp/install.err")"
fi
installed=$(find "$prefix" -type f | LC_ALL=C sort)
[ "$(printf '%s\n' "$installed" | wc -l)" -ge 6 ] || problem "install wrote only $installed"
[ "$(LC_ALL=C sort "$clone/build/install_manifest.txt")" = "$installed" ] ||
    problem "install: its list is not what it wrote: $(cat "$clone/build/install_manifest.txt")"

# The package, unpacked in place of an install: versioned dependencies, and
# every file with the changelog's time.
if in_clone package > "$tmp/package.out" 2> "$tmp/package.err"; then
    deb=$clone/$(cat "$tmp/apt-get.installed")
    dpkg-deb -f "$deb" Depends | grep -q 'libnettle8 (>= ' ||
        problem "package: dependencies without versions: $(dpkg-deb -f "$deb" Depends)"
    stamp=$(date -u -d "@$(dpkg-parsechangelog -l "$clone/doc/changelog" -STimestamp)" '+%Y-%m-%d %H:%M:%S')
    other=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - --full-time | grep -vF " $stamp " || true)
    [ -z "$other" ] || problem "package: files without the changelog's time ($stamp): $other"
    [ -x "$root/usr/bin/morvane" ] || problem "package: no /usr/bin/morvane in it"
else
    problem "package lines failed: $(cat "$tmp/package.out" "$tmp/package.err")"
fi
package_files=$(snapshot "$root")

# Without dpkg-shlibdeps, or the file command it runs, on PATH, cpack
# refuses to make a package rather than make one with unversioned
# dependencies.
for tool in dpkg-shlibdeps file; do
    path_without "$tool" "$tmp/no-$tool"
    if (cd "$clone/build-deb" && PATH=$tmp/no-$tool cpack -G DEB -B "$tmp/no-$tool-package") \
        > "$tmp/refused.out" 2>&1; then
        problem "cpack without $tool made a package: $(dpkg-deb -f "$tmp/no-$tool-package"/*.deb Depends)"
    else
        grep -q "no $tool: the package's dependencies" "$tmp/refused.out" ||
            problem "cpack without $tool said $(cat "$tmp/refused.out")"
    fi
    [ -z "$(find "$tmp/no-$tool-package" -name '*.deb' 2> /dev/null)" ] || problem "cpack without $tool left a package"
done

# The uninstall: exactly the install's files go, the package's all stay.
if in_clone uninstall "$rm_bin" > "$tmp/uninstall.out" 2> "$tmp/uninstall.err"; then
    [ ! -s "$tmp/uninstall.err" ] || problem "uninstall said $(cat "$tmp/uninstall.err")"
else
    problem "uninstall failed: $(cat "$tmp/uninstall.err")"
fi
removed=$(grep -vx -- -- "$tmp/rm.args" 2> /dev/null | LC_ALL=C sort || true)
[ "$removed" = "$installed" ] || problem "uninstall asked rm to remove
$removed
and not what the install wrote:
$installed"
left=$(find "$prefix" -type f)
[ -z "$left" ] || problem "uninstall left $left"
[ "$(snapshot "$root")" = "$package_files" ] || problem "uninstall changed the package's files"

if [ "$fail" -ne 0 ]; then
    exit 1
fi
echo "README install, package and uninstall: the uninstall removes the install's files and no others"
