#!/usr/bin/env bash
# Prints the path of the emulator guest's kernel, built from Debian's
# linux-source-6.1 with guest_kernel.config into a cache that later runs find:
#   ${BUCKET_SORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bucket_sort}/guest-kernel-KEY.bzImage
# KEY hashes the source tarball's version, the config and this script, so a
# change of any builds anew. Runs that start together build it once (flock).
# Progress and the build's failures go to standard error; the source tree is
# built in a temporary directory that is removed whatever happens.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CONFIG="$HERE/guest_kernel.config"
SOURCE=/usr/src/linux-source-6.1.tar.xz
CACHE="${BUCKET_SORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bucket_sort}"
fail() { printf 'guest_kernel.sh: %s\n' "$*" >&2; exit 1; }

[ -f "$SOURCE" ] || fail "$SOURCE is missing: install Debian's linux-source-6.1"
version="$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null || stat -c %s "$SOURCE")"
key="$( { echo "$version"; cat "$CONFIG" "$HERE/guest_kernel.sh"; } | sha256sum | cut -c1-16)"
kernel="$CACHE/guest-kernel-$key.bzImage"
[ -s "$kernel" ] && { echo "$kernel"; exit 0; }

mkdir -p "$CACHE"
exec 9> "$CACHE/guest-kernel.lock"
flock 9
[ -s "$kernel" ] && { echo "$kernel"; exit 0; }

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
cp "$src/arch/x86/boot/bzImage" "$kernel.part"
mv "$kernel.part" "$kernel"
printf 'guest_kernel.sh: built in %d s\n' $((SECONDS - started)) >&2
echo "$kernel"
