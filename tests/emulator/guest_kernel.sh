#!/usr/bin/env bash
# Prints the path of the emulator guest's kernel, built from Debian's
# linux-source-6.1 with guest_kernel.config into a cache that later runs find:
#   ${BUCKET_SORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bucket_sort}/guest-kernel-KEY.bzImage
# KEY hashes the source tarball's version, the config and this script, so a
# change of any builds anew. Runs that start together build it once (flock).
# Progress and the build's failures go to standard error; the source tree is
# built in a temporary directory that is removed whatever happens. An image
# in the cache is used only whole: the bzImage header's magic, and the
# checksum written beside it after a complete build; another is built again.
#   guest_kernel.sh --cache        makes the cache and prints it, builds nothing
#   guest_kernel.sh --check FILE   exits 0 if FILE is a sound cached image
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CONFIG="$HERE/guest_kernel.config"
SOURCE=/usr/src/linux-source-6.1.tar.xz
fail() { printf 'guest_kernel.sh: %s\n' "$*" >&2; exit 1; }

# Why FILE is not a sound cached image, or nothing when it is.
unsound() {
  [ -s "$1" ] || { echo "empty"; return; }
  cmp -s -i 514:0 -n 4 -- "$1" <(printf HdrS) ||
    { echo "no bzImage header (HdrS at 0x202)"; return; }
  [ -s "$1.sha256" ] || { echo "no checksum beside it ($1.sha256): its build did not end"; return; }
  [ "$(sha256sum < "$1" | cut -d' ' -f1)" = "$(cat "$1.sha256")" ] ||
    echo "its checksum is not that of $1.sha256"
}

if [ "${1:-}" = --check ]; then
  why="$(unsound "${2:-}")"
  [ -z "$why" ] || fail "${2:-} is not a sound guest kernel: $why"
  exit 0
fi

# The cache, and the variable that moves it, for the lines that name it.
if [ -n "${BUCKET_SORT_CACHE:-}" ]; then
  CACHE="$BUCKET_SORT_CACHE" mover=BUCKET_SORT_CACHE
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  CACHE="$XDG_CACHE_HOME/bucket_sort" mover="BUCKET_SORT_CACHE (or XDG_CACHE_HOME)"
elif [ -n "${HOME:-}" ]; then
  CACHE="$HOME/.cache/bucket_sort" mover="BUCKET_SORT_CACHE (or XDG_CACHE_HOME)"
else
  fail "no cache for the guest kernel: HOME is unset; set BUCKET_SORT_CACHE to a directory for it"
fi
# The cache made, and its lock open on descriptor 9.
open_cache() {
  local made
  made="$(mkdir -p -- "$CACHE" 2>&1)" ||
    fail "cannot make the guest kernel's cache $CACHE (${made##*: }); set $mover to another directory"
  { exec 9>> "$CACHE/guest-kernel.lock"; } 2> /dev/null ||
    fail "cannot write in the guest kernel's cache $CACHE; set $mover to a directory of yours"
}
if [ "${1:-}" = --cache ]; then
  open_cache
  echo "$CACHE"
  exit 0
fi

[ -f "$SOURCE" ] || fail "$SOURCE is missing: install Debian's linux-source-6.1"
version="$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null || stat -c %s "$SOURCE")"
key="$( { echo "$version"; cat "$CONFIG" "$HERE/guest_kernel.sh"; } | sha256sum | cut -c1-16)"
kernel="$CACHE/guest-kernel-$key.bzImage"
[ -z "$(unsound "$kernel")" ] && { echo "$kernel"; exit 0; }

open_cache
flock 9
if [ -e "$kernel" ]; then
  why="$(unsound "$kernel")"
  [ -z "$why" ] && { echo "$kernel"; exit 0; }
  printf 'guest_kernel.sh: %s is not a sound guest kernel (%s): building it again\n' \
    "$kernel" "$why" >&2
  rm -f -- "$kernel" "$kernel.sha256"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/guest-kernel.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
log="$work/build.log"
jobs="$(nproc)"
printf 'guest_kernel.sh: building the guest kernel (%s jobs) into %s\n' "$jobs" "$kernel" >&2
started=$SECONDS
tar -xJf "$SOURCE" -C "$work"
src="$(echo "$work"/linux-source-*)"
enabled=()
while read -r line; do
  case "$line" in CONFIG_*=y) enabled+=("${line%=y}") ;; esac
done < "$CONFIG"
{
  make -C "$src" tinyconfig
  # shellcheck disable=SC2046 # one word each: the options' names hold no space
  "$src/scripts/config" --file "$src/.config" $(printf -- '--enable %s ' "${enabled[@]#CONFIG_}")
  make -C "$src" olddefconfig
} > "$log" 2>&1 || { tail -30 "$log" >&2; fail "configuring the kernel failed"; }
# Every option asked for must have held: olddefconfig drops one whose
# dependencies are not met, and the guest would then fail in a less plain way.
for option in "${enabled[@]}"; do
  grep -qx "$option=y" "$src/.config" || fail "$option did not hold in the kernel's configuration"
done
make -C "$src" -j"$jobs" bzImage >> "$log" 2>&1 || { tail -30 "$log" >&2; fail "building the kernel failed"; }
# The checksum first: a reader without the lock sees the image only whole.
sha256sum < "$src/arch/x86/boot/bzImage" | cut -d' ' -f1 > "$kernel.sha256.part"
cp "$src/arch/x86/boot/bzImage" "$kernel.part"
mv "$kernel.sha256.part" "$kernel.sha256"
mv "$kernel.part" "$kernel"
printf 'guest_kernel.sh: built in %d s\n' $((SECONDS - started)) >&2
echo "$kernel"
