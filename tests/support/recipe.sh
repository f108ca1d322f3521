# shellcheck shell=sh
# Helpers for the tests that run the shell blocks of a document; sourced.

# The body of the sh block that follows "<!-- recipe: NAME -->" in DOC.
recipe_block() { # name doc
    awk -v name="$1" '
        $0 == "<!-- recipe: " name " -->" { state = 1; next }
        state == 1 && $0 == "```sh" { state = 2; next }
        state == 2 && $0 == "```" { exit }
        state == 2 { print }
    ' "$2"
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
