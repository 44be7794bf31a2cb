#!/bin/bash
# The namespace hosts' launch agent makes each host's TMPDIR in a directory
# of this user's own: a symlink there, another user's directory or one that
# others may write is refused with one line, and nothing is made through it;
# a directory that is not there is made for this user alone.
# usage: test_netns_agent.sh AGENT
set -u
agent=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/netns_agent_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

mkdir "$dir/elsewhere" "$dir/open" "$dir/theirs"
ln -s "$dir/elsewhere" "$dir/link"
chmod 777 "$dir/open"
cases="a symlink|link
open to others|open"
if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$dir/theirs"
    cases="$cases
another user's|theirs"
fi
while IFS='|' read -r what name; do
    BSORT_HOSTS_TMP="$dir/$name" "$agent" bsortnone-h1 true < /dev/null > "$dir/out" 2> "$dir/err"
    status=$?
    { [ $status -eq 1 ] && [ "$(cat "$dir/err")" = "$agent: $dir/$name is not a directory of this user's own that no one else may write (a symlink, another user's, or open to others): remove it" ]; } ||
        fail "$what: status $status, $(cat "$dir/err")"
    [ -z "$(ls -A "$dir/$name/")" ] || fail "$what: made $(ls -A "$dir/$name/") there"
done <<< "$cases"

# Not there: made for this user alone, the host's directory inside (the
# command itself fails: there is no such namespace).
BSORT_HOSTS_TMP="$dir/new" "$agent" bsortnone-h1 true < /dev/null > /dev/null 2> "$dir/err"
{ [ "$(stat -c %a "$dir/new" 2> /dev/null)" = 700 ] && [ -d "$dir/new/bsortnone-h1" ]; } ||
    fail "a directory not there: not made 0700 with the host's inside: $(ls -la "$dir/new" 2>&1; cat "$dir/err")"

[ $failed -eq 0 ] || exit 1
echo "netns agent: the hosts' TMPDIR made only in a directory of this user's own ($(printf '%s\n' "$cases" | cut -d'|' -f1 | paste -sd, - | sed 's/,/, /g') refused)"
