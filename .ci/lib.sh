# shellcheck shell=bash
# Sourced by .ci/run and .ci/ports.

# A banner before each step, so that the log reads as its table of contents.
step() { printf '\n==== %s\n' "$*"; }

# A finding: what failed, on standard error, and the run ends.
die() {
    echo "$*" >&2
    exit 1
}
