#!/bin/bash
# The guest kernel's cache without Bochs and without building a kernel: an
# image is used only whole (the bzImage magic, and the checksum written
# beside it once its build ended), and a cache that cannot be had (HOME
# unset, XDG_CACHE_HOME a file, a directory this user cannot write) is one
# line naming it and the variable that moves it.
# usage: test_guest_kernel_cache.sh GUEST_KERNEL_SH
set -u
script=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/guest_kernel_cache.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Images: an image's first 514 bytes, the magic, the rest.
image() { # NAME MAGIC: a 4 KiB image with MAGIC at 0x202
    { head -c 514 /dev/urandom; printf '%s' "$2"; head -c 3578 /dev/urandom; } > "$dir/$1"
}
image whole HdrS
sha256sum < "$dir/whole" | cut -d' ' -f1 > "$dir/whole.sha256"
head -c 4096 /dev/urandom > "$dir/random"
sha256sum < "$dir/random" | cut -d' ' -f1 > "$dir/random.sha256"
image unended HdrS
image changed HdrS
echo 0000 > "$dir/changed.sha256"
: > "$dir/empty"
head -c 300 "$dir/whole" > "$dir/short"
# name|status|the line said
while IFS='|' read -r name status line; do
    "$script" --check "$dir/$name" > "$dir/out" 2> "$dir/err"
    got=$?
    { [ "$got" -eq "$status" ] && [ "$(cat "$dir/err")" = "$line" ]; } ||
        fail "--check $name: status $got, said $(cat "$dir/err"); wanted $status, $line"
done <<LIST
whole|0|
random|1|guest_kernel.sh: $dir/random is not a sound guest kernel: no bzImage header (HdrS at 0x202)
unended|1|guest_kernel.sh: $dir/unended is not a sound guest kernel: no checksum beside it ($dir/unended.sha256): its build did not end
changed|1|guest_kernel.sh: $dir/changed is not a sound guest kernel: its checksum is not that of $dir/changed.sha256
empty|1|guest_kernel.sh: $dir/empty is not a sound guest kernel: empty
short|1|guest_kernel.sh: $dir/short is not a sound guest kernel: no bzImage header (HdrS at 0x202)
LIST

# Caches that cannot be had, each one line and no build started.
touch "$dir/a-file"
mkdir -m 755 "$dir/copy" "$dir/locked"
cp "$script" "$dir/copy/guest_kernel.sh"
chmod 755 "$dir" "$dir/copy/guest_kernel.sh"
chmod 555 "$dir/locked"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    # Root writes anywhere: the unwritable cache is one of nobody's.
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    # nobody must reach the copy of the script: not under a TMPDIR of root's own.
    if ! command -v setpriv > /dev/null || ! "${as_user[@]}" test -x "$dir/copy/guest_kernel.sh"; then
        echo "nobody cannot run a script in $dir: the unwritable cache is left out"
        as_user=()
    fi
fi
# what|environment (env's words)|the line said
words=()
while IFS='|' read -r what environment line; do
    [ "$what" != unwritable ] || [ "$(id -u)" -ne 0 ] || [ ${#as_user[@]} -gt 0 ] || continue
    runner=()
    [ "$what" != unwritable ] || runner=("${as_user[@]}")
    eval "words=($environment)"
    ${runner[@]+"${runner[@]}"} env -i PATH="$PATH" "${words[@]}" "$dir/copy/guest_kernel.sh" --cache \
        > "$dir/out" 2> "$dir/err"
    got=$?
    { [ "$got" -eq 1 ] && [ "$(cat "$dir/err")" = "$line" ]; } ||
        fail "$what: status $got, said $(cat "$dir/err"); wanted 1, $line"
done <<LIST
HOME unset||guest_kernel.sh: no cache for the guest kernel: HOME is unset; set BUCKET_SORT_CACHE to a directory for it
XDG_CACHE_HOME a file|HOME=$dir XDG_CACHE_HOME=$dir/a-file|guest_kernel.sh: cannot make the guest kernel's cache $dir/a-file/bucket_sort (Not a directory); set BUCKET_SORT_CACHE (or XDG_CACHE_HOME) to another directory
unwritable|HOME=$dir BUCKET_SORT_CACHE=$dir/locked|guest_kernel.sh: cannot write in the guest kernel's cache $dir/locked; set BUCKET_SORT_CACHE to a directory of yours
LIST
# And one that can: made, and said.
{ env -i PATH="$PATH" HOME="$dir/home" "$dir/copy/guest_kernel.sh" --cache > "$dir/out" 2> "$dir/err" &&
    [ "$(cat "$dir/out")" = "$dir/home/.cache/bucket_sort" ] && [ -d "$dir/home/.cache/bucket_sort" ]; } ||
    fail "HOME's cache: $(cat "$dir/out" "$dir/err")"

[ $failed -eq 0 ] || exit 1
echo "guest kernel cache: only whole images used; each cache that cannot be had said in one line"
