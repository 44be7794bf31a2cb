#!/bin/bash
# Sourced by the tests of what a user's PATH holds.
# path_without DIR NAME...: DIR holds a link to every program on this PATH
# (the first of each name, as PATH finds it) but the NAMEs: a PATH of one
# directory, with those tools taken off.
path_without() {
    local farm=$1 entry name
    shift
    mkdir -p "$farm"
    local -a dirs
    IFS=: read -ra dirs <<<"$PATH"
    for entry in "${dirs[@]}"; do
        [ -d "$entry" ] || continue
        # ln keeps a name that an earlier directory gave.
        ln -s -t "$farm" "$entry"/* 2>/dev/null
    done
    for name in "$@"; do rm -f "$farm/$name"; done
}
