#!/bin/sh
# Lists the rows of ctest's last run that skipped, each with the reason it
# gave, from the output of every row that ctest keeps in LastTest.log. A row
# skips by its skip regular expression: a Google Test row says why on the
# line after its "FILE:LINE: Skipped", a script on the last line it prints.
#
# usage: skipped.sh BUILD_DIR
#
# No line printed here may look like ctest's own "N - NAME (Skipped)", which
# CI reads from the same output.
set -eu

log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0

awk '
    # "N/M Test: NAME  # GetParam() = ..." opens a row; the parameter goes.
    /^[0-9]+\/[0-9]+ Test: / {
        name = $0
        sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
        sub(/[ \t]+# GetParam\(\).*$/, "", name)
        in_output = 0; take_next = 0; reason = ""; last = ""
        next
    }
    /^Output:$/ { in_output = 1; getline; next }
    /^<end of output>$/ { in_output = 0; next }
    in_output {
        if (take_next) { reason = $0; take_next = 0 }
        if ($0 ~ /^[^ ]+:[0-9]+: Skipped$/) take_next = 1
        if ($0 != "") last = $0
        next
    }
    /^Skip regular expression found in output/ {
        rows[++n] = "  " name ": " (reason != "" ? reason : last)
    }
    END {
        if (n == 0) { print "no row skipped"; exit }
        printf "%d rows skipped, each with its reason:\n", n
        for (i = 1; i <= n; i++) print rows[i]
    }
' "$log"
