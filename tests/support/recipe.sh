# shellcheck shell=sh
# Helpers for the tests that run the shell blocks of a document; sourced.

fail=0
# A failure of the test, reported at once and counted for its exit status.
problem() {
    echo "FAIL: $*" >&2
    # shellcheck disable=SC2034 # read by the test that sources this file
    fail=1
}

# The body of the fenced block (sh, or another language such as crontab)
# that follows "<!-- recipe: NAME -->" in DOC.
recipe_block() { # name doc
    awk -v name="$1" '
        $0 == "<!-- recipe: " name " -->" { state = 1; next }
        state == 1 && $0 ~ /^```[a-z]+$/ { state = 2; next }
        state == 2 && $0 == "```" { exit }
        state == 2 { print }
    ' "$2"
}

# Writes the named blocks of DOC into DIR, one NAME.sh each; a block that is
# missing ends the test.
extract_recipes() { # doc dir name...
    recipe_doc=$1
    recipe_dir=$2
    shift 2
    mkdir "$recipe_dir"
    for name in "$@"; do
        recipe_block "$name" "$recipe_doc" > "$recipe_dir/$name.sh"
        if [ ! -s "$recipe_dir/$name.sh" ]; then
            echo "FAIL: no recipe $name in $recipe_doc" >&2
            exit 1
        fi
    done
}

# Fills DIR with links to every command on PATH but NAME, for a PATH on
# which NAME is missing, as on a system without its package; the commands
# themselves all live in the same directories.
path_without() { # name dir
    mkdir "$2"
    old_ifs=$IFS
    IFS=:
    for d in $PATH; do
        # An earlier directory of PATH wins, as in a lookup: ln leaves a
        # name that is already there alone.
        [ -d "$d" ] && ln -s "$d"/* "$2"/ 2> /dev/null || true
    done
    IFS=$old_ifs
    rm -f "$2/$1"
}

# Every name under DIR, and the checksum of every file there, one a line.
snapshot() { # dir
    (cd "$1" && find . | sort && find . -type f -exec sha1sum {} + | sort)
}
