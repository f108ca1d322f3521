#!/bin/sh
# Installs the Debian packages that a make target needs: at once when run as
# root, otherwise it prints the one command to run as root and stops with
# status 1. A minimal Debian has su but no sudo.
set -eu

pkgs="g++ cmake make pkg-config nettle-dev libmd-dev"
case "${1:-build}" in
build) ;;
# acl and attr: the setfacl and setfattr the tests set a replaced file up with.
# strace: it holds the nightly script in a fork, for a signal to come there.
# libssl-dev: libcrypto, the tests' and the benchmark's other AES; the tool
# itself does not use it. dpkg-dev and file: the README's package lines,
# which a test runs.
test) pkgs="$pkgs libgtest-dev libssl-dev openssl acl attr strace dpkg-dev file" ;;
bench) pkgs="$pkgs libbenchmark-dev libssl-dev openssl gnuplot-nox python3" ;;
# cpack's Debian package: dpkg-shlibdeps gives the dependencies their versions
# and runs file, which a minimal system lacks; dpkg-parsechangelog gives the
# package its time.
package) pkgs="$pkgs dpkg-dev file" ;;
# The tests again, under sanitizers, libFuzzer (clang and its runtime) and valgrind;
# the man page's lint and the Debian package with its dependencies (dpkg-shlibdeps
# runs file, which a minimal system lacks), checked by lintian and by
# devscripts' hardening-check, which needs nothing that devscripts only
# recommends; git, whose list of files CI copies the checkout by; the lint of
# the C++ (clang-format of clang's version, whose output differs from one
# version to the next) and of the shell scripts.
ci) pkgs="$pkgs libgtest-dev libssl-dev openssl acl attr strace clang libclang-rt-14-dev valgrind groff-base mandoc
    dpkg-dev file lintian devscripts git clang-format-14 shellcheck" ;;
# CI's other architectures: the whole suite built for i386 and run natively
# (Debian's i686 cross compiler and the :i386 libraries; g++-multilib would
# conflict with the other cross compilers), and cross builds for arm64,
# armhf and s390x run under qemu-user, each run naming its emulator. Their
# libraries are unpacked apart by CI, not installed.
ports) pkgs="$pkgs g++-i686-linux-gnu libc6-dev:i386 nettle-dev:i386 libmd-dev:i386
    libgtest-dev:i386 libssl-dev:i386 qemu-user-static
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu" ;;
*) echo "usage: deps.sh [build|test|bench|package|ci|ports]" >&2; exit 2 ;;
esac

# The :i386 packages, and the lists from which CI takes the others.
foreign=""
if [ "${1:-build}" = ports ]; then
    for arch in i386 arm64 armhf s390x; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || foreign="$foreign $arch"
    done
fi

missing=""
for p in $pkgs; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing$foreign" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    for arch in $foreign; do
        dpkg --add-architecture "$arch"
    done
    echo "installing:$missing" >&2
    # apt and dpkg print hundreds of lines even with -qq: they are kept in a
    # file and shown only when the install fails.
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    trap 'exit 1' HUP INT TERM
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends $missing; } > "$log" 2>&1; then
        cat "$log" >&2
        echo "deps.sh: apt-get failed to install:$missing" >&2
        exit 1
    fi
else
    install="apt-get update && apt-get install --no-install-recommends$missing"
    for arch in $foreign; do
        install="dpkg --add-architecture $arch && $install"
    done
    echo "missing Debian packages:$missing" >&2
    if command -v sudo >/dev/null 2>&1; then
        echo "install them as root with: sudo sh -c '$install'" >&2
    else
        echo "install them as root with: su -c '$install'" >&2
    fi
    exit 1
fi
