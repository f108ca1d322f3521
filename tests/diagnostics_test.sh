#!/bin/sh
# Every line the tool can print is in the man page's DIAGNOSTICS, and every
# entry there is a line the tool can print: the format strings of the program
# (each literal that ends a line, and the usage line) against the tags of the
# section's .TP and .TQ entries. The page writes an argument in italics, as
# "path" for %s and "n" for %d; a number it writes out stands for a %d that
# can only be that number. Every source file of the program and of its
# cipher library is read, not only the one that prints today, so that a
# message added anywhere is held to the page. The AES library's own lines,
# which the program run with NETTLE_FAT_VERBOSE shows, must each begin with
# a prefix the section names.
#
# usage: diagnostics_test.sh path/to/morvane path/to/morvane.1 source-dir...
set -eu

tool=$1
page=$2
shift 2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sources=$tmp/sources
for dir do
    for f in "$dir"/*.cpp "$dir"/*.hpp "$dir"/*.h; do
        [ -f "$f" ] && printf '%s\n' "$f"
    done
done > "$sources"
[ -s "$sources" ] || { echo "FAIL: no source files in $*" >&2; exit 1; }
source="$*"

# The program's lines: a format built with PRId64 reads as %d.
tr '\n' '\0' < "$sources" | xargs -0 cat | sed 's/" PRId64 "/d/g' |
    grep -o '"\([^"\\]\|\\.\)*\\n"\|std::puts("\([^"\\]\|\\.\)*")' |
    sed 's/^std::puts(//; s/)$//; s/^"//; s/"$//; s/\\n$//' | sort -u > "$tmp/program"

# The page's entries: the tag line after each .TP or .TQ of DIAGNOSTICS, its
# italic words as % and its escapes as the characters they print.
awk '
    /^\.SH / { in_section = ($0 == ".SH DIAGNOSTICS"); next }
    !in_section { next }
    /^\.(TP|TQ)/ { tag = 1; next }
    tag {
        tag = 0
        n = split_args($0, arg)
        macro = arg[0]
        text = ""
        if (macro == ".B" || macro == ".I") {
            for (i = 1; i <= n; i++)
                text = text (i > 1 ? " " : "") (macro == ".I" ? "%" : arg[i])
        } else if (macro ~ /^\.[BIR][BIR]$/) {
            for (i = 1; i <= n; i++)
                text = text (substr(macro, (i % 2) ? 2 : 3, 1) == "I" ? "%" : arg[i])
        } else {
            text = $0
        }
        gsub(/\\-/, "-", text)
        gsub(/\\\(lq|\\\(rq/, "\"", text)
        gsub(/\\&/, "", text)
        gsub(/\\e/, "\\", text)
        print text
    }
    # The words of a macro line, quoted ones whole: arg[0] is the macro.
    function split_args(line, arg,    n, i, c, cur, quoted, started) {
        n = -1
        cur = ""
        quoted = started = 0
        for (i = 1; i <= length(line); i++) {
            c = substr(line, i, 1)
            if (quoted) {
                if (c == "\"") quoted = 0
                else cur = cur c
            } else if (c == " ") {
                if (started) { arg[++n] = cur; cur = ""; started = 0 }
            } else if (c == "\"") {
                quoted = started = 1
            } else {
                cur = cur c
                started = 1
            }
        }
        if (started) arg[++n] = cur
        return n
    }
' "$page" | sort -u > "$tmp/page"

[ -s "$tmp/program" ] || { echo "FAIL: no format strings found in $source" >&2; exit 1; }
[ -s "$tmp/page" ] || { echo "FAIL: no DIAGNOSTICS entries found in $page" >&2; exit 1; }

# Each side against the other: a format becomes a pattern, %s matching the
# page's placeholder and %d a placeholder or a number.
awk '
    function pattern(format,    out, i, c, d) {
        out = "^"
        for (i = 1; i <= length(format); i++) {
            c = substr(format, i, 1)
            d = substr(format, i, 2)
            if (d == "%s") { out = out "%"; i++ }
            else if (d == "%d") { out = out "(%|-?[0-9]+)"; i++ }
            else if (c ~ /[A-Za-z0-9 ]/) out = out c
            else if (c == "\\" || c == "^") out = out "\\" c
            else out = out "[" c "]"
        }
        return out "$"
    }
    FNR == NR { program[$0] = pattern($0); next }
    { page[$0] = 1 }
    END {
        for (f in program) {
            found = 0
            for (e in page) if (e ~ program[f]) found = 1
            if (!found) { print "FAIL: the tool prints \"" f "\", which DIAGNOSTICS does not list"; bad = 1 }
        }
        for (e in page) {
            found = 0
            for (f in program) if (e ~ program[f]) found = 1
            if (!found) { print "FAIL: DIAGNOSTICS lists \"" e "\", which the tool never prints"; bad = 1 }
        }
        exit bad
    }
' "$tmp/program" "$tmp/page" >&2

# The library's lines: what a run prints on standard error beside the
# summary line, each by the word before its first colon.
printf 'attack at dawn\n' | NETTLE_FAT_VERBOSE=1 "$tool" -p secret - 2>"$tmp/said" >/dev/null
grep -v '^1 blocks encrypted$' "$tmp/said" | sed -n 's/^\([^: ]*:\).*/\1/p' | sort -u > "$tmp/library"
awk '/^\.SH / { in_section = ($0 == ".SH DIAGNOSTICS"); next } in_section' "$page" > "$tmp/section"
while read -r prefix; do
    grep -qF -- "$prefix" "$tmp/section" ||
        { echo "FAIL: the library prints lines beginning \"$prefix\", which DIAGNOSTICS does not name" >&2; exit 1; }
done < "$tmp/library"
[ "$(grep -c -v '^1 blocks encrypted$' "$tmp/said")" -eq "$(grep -c ':' "$tmp/said")" ] ||
    { echo "FAIL: with NETTLE_FAT_VERBOSE the run printed lines of no library:" >&2; cat "$tmp/said" >&2; exit 1; }

echo "DIAGNOSTICS: $(wc -l < "$tmp/page") entries, each a line the tool prints, and every line" \
    "it prints listed, from $(wc -l < "$sources") source files; the library's lines" \
    "($(wc -l < "$tmp/library") prefix) named"
