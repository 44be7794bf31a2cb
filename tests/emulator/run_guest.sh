#!/usr/bin/env bash
# Runs a static test program in a Linux guest under Bochs, on one emulated
# processor model, and judges the run by what the guest printed on its serial
# port alone: Bochs's own exit status says nothing (it is 1, or 139, after a
# clean power-off).
#
#   run_guest.sh MODEL PROGRAM [ARGUMENT...]
#   run_guest.sh --prepare      the checks below, and the guest's kernel built
#
# Exit status: 0 the guest printed a pass that meets this model's
# expectations (the table below), 1 it did not, or the run could not be made;
# 77 skipped: this processor has AVX-512BW (the kernels are tested natively
# then), or a tool is missing outside CI. In CI (CI set, not "false") a missing
# tool is a failure: CI's set-up must have installed it.
#
# Everything is made in a temporary directory, removed whatever happens; the
# guest's kernel comes from guest_kernel.sh's cache.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Seconds the emulator may run before the case fails.
GUEST_SECONDS="${GUEST_SECONDS:-600}"

fail() { printf 'run_guest.sh: FAIL: %s\n' "$*"; exit 1; }
skip() { printf 'run_guest.sh: SKIP: %s\n' "$*"; exit 77; }
usage() { echo "usage: run_guest.sh MODEL PROGRAM [ARGUMENT...] | run_guest.sh --prepare" >&2; exit 2; }

# What each model's guest must print: the kernel that the run-time choice
# takes there, the one it takes for values past 16 bits, and the kernels that
# must have passed their cases there, not skipped them.
#   model             chosen             past 16 bits  kernels that must pass
EXPECTATIONS=(
  "corei7_skylake_x   avx512vl_packed16  avx512vl      avx512bw_packed16 avx512vl_packed16 avx512f avx512vl"
  "tigerlake          avx512bw_packed16  avx512f       avx512bw_packed16 avx512vl_packed16 avx512f avx512vl"
)

model="" program=""
if [ "${1:-}" = --prepare ]; then
  [ "$#" -eq 1 ] || usage
else
  [ "$#" -ge 2 ] || usage
  model="$1" program="$2"
  shift 2
  chosen="" chosen_wide="" must_pass=()
  for row in "${EXPECTATIONS[@]}"; do
    read -r name narrow wide kernels <<< "$row"
    [ "$name" = "$model" ] || continue
    chosen="$narrow" chosen_wide="$wide"
    read -r -a must_pass <<< "$kernels"
  done
  [ -n "$chosen" ] || fail "no expectations for the model '$model'"
  [ -x "$program" ] || fail "no program $program"
fi

if grep -qw avx512bw /proc/cpuinfo; then
  skip "this processor has AVX-512BW: the kernels are tested natively (kernel_tests)"
fi

# Debian's packages that the guest needs, by a file of each.
missing=()
for need in bochs:/usr/bin/bochs bochsbios:/usr/share/bochs/BIOS-bochs-latest \
            vgabios:/usr/share/bochs/VGABIOS-lgpl-latest xorriso:/usr/bin/xorriso \
            isolinux:/usr/lib/ISOLINUX/isolinux.bin \
            syslinux-common:/usr/lib/syslinux/modules/bios/ldlinux.c32 \
            busybox-static:/bin/busybox cpio:/usr/bin/cpio \
            linux-source-6.1:/usr/src/linux-source-6.1.tar.xz; do
  [ -e "${need#*:}" ] || missing+=("${need%%:*}")
done
if [ "${#missing[@]}" -gt 0 ]; then
  case "${CI:-}" in
    "" | false) skip "not installed: ${missing[*]} (Debian's packages; scripts/setup.sh installs them)" ;;
    *) fail "not installed in CI: ${missing[*]} (scripts/setup.sh must install them)" ;;
  esac
fi

kernel="$("$HERE/guest_kernel.sh")" || fail "no guest kernel"
if [ -z "$model" ]; then
  echo "run_guest.sh: the guest's kernel is $kernel"
  exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/run_guest.XXXXXX")"
emulator=""
cleanup() {
  [ -z "$emulator" ] || kill -- "$emulator" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The initramfs: busybox, /init, the program and its arguments.
mkdir -p "$work/root/bin" "$work/iso/isolinux"
cp /bin/busybox "$work/root/bin/busybox"
cp "$HERE/init" "$work/root/init"
cp "$program" "$work/root/tests"
# The guest's console is a terminal: plain gtest output, for the checks below.
printf '%s\n' "--gtest_color=no $*" > "$work/root/tests.args"
(cd "$work/root" && find . | cpio -o -H newc -R 0:0 --quiet) > "$work/iso/initrd"

cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$work/iso/isolinux/"
cp "$kernel" "$work/iso/kernel"
# Without clearcpuid the kernel turns XSAVE off on these models (AVX-512 then
# raises SIGILL) or, on tigerlake, hangs early in boot.
cat > "$work/iso/isolinux/isolinux.cfg" <<'EOF'
DEFAULT guest
PROMPT 0
LABEL guest
  KERNEL /kernel
  INITRD /initrd
  APPEND console=ttyS0,115200 clearcpuid=pku,xsaves,xsavec,fsrm
EOF
xorriso -as mkisofs -quiet -o "$work/guest.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
  -no-emul-boot -boot-load-size 4 -boot-info-table "$work/iso" 2> "$work/xorriso.log" ||
  { cat "$work/xorriso.log"; fail "xorriso could not make the ISO"; }

sed -e "s|@MODEL@|$model|g" -e "s|@ISO@|$work/guest.iso|g" \
    -e "s|@SERIAL@|$work/serial.log|g" -e "s|@LOG@|$work/bochs.log|g" \
    "$HERE/bochsrc.in" > "$work/bochsrc"
# Bochs is built with its debugger: these commands start the machine and end it.
printf 'c\nquit\n' > "$work/debugger.rc"

# The rfb display listens on a TCP port (5900 and up) on every interface, with
# no password: in a network namespace of its own, it is reachable from nowhere
# and never meets another run's.
isolated=()
if unshare --net --map-root-user true 2>/dev/null; then
  isolated=(unshare --net --map-root-user)
else
  echo "run_guest.sh: no network namespace here: Bochs's rfb display listens on this machine's network"
fi

started=$SECONDS
timeout -k 10 "$GUEST_SECONDS" "${isolated[@]}" bochs -q -rc "$work/debugger.rc" -f "$work/bochsrc" \
  < /dev/null > "$work/bochs.out" 2>&1 &
emulator=$!
status=0
wait "$emulator" || status=$?
emulator=""
seconds=$((SECONDS - started))
touch "$work/serial.log"

# show_run REASON: the guest's output and the end of Bochs's, then the failure.
show_run() {
  echo "---- serial port of the guest ($model) ----"
  cat "$work/serial.log"
  echo "---- end of Bochs's log ----"
  tail -20 "$work/bochs.log" 2>/dev/null || true
  tail -5 "$work/bochs.out"
  fail "$model: $1 (the emulator ran $seconds s)"
}

# The serial console ends its lines with CR LF.
tr -d '\r' < "$work/serial.log" > "$work/serial.txt"
serial="$work/serial.txt"
{ [ "$status" -ne 124 ] && [ "$status" -ne 137 ]; } ||
  show_run "the guest did not power off within $GUEST_SECONDS s"
grep -q '^GUEST RESULT: ' "$serial" || show_run "the guest printed no result line"
grep -q '^GUEST RESULT: PASS$' "$serial" || show_run "the tests failed in the guest"
grep -qE '^\[  PASSED  \] [0-9]+ tests?\.$' "$serial" || show_run "no gtest summary of passed tests"
! grep -q '^\[  FAILED  \]' "$serial" || show_run "gtest reports failed tests"
for kernel_name in "${must_pass[@]}"; do
  grep -qE "^\[       OK \] .*/$kernel_name \(" "$serial" ||
    show_run "no case of the $kernel_name kernel passed"
  ! grep -qE "^\[  SKIPPED \] .*/$kernel_name \(" "$serial" ||
    show_run "cases of the $kernel_name kernel were skipped"
done
# expect_line TEXT VALUE: the guest printed "TEXT: VALUE", once.
expect_line() {
  local printed
  printed="$(sed -n "s/^$1: //p" "$serial")"
  [ "$printed" = "$2" ] || show_run "$1 is '${printed:-(not printed)}', not '$2'"
}
expect_line "chosen kernel" "$chosen"
expect_line "chosen kernel past 16 bits" "$chosen_wide"
sed -n -e '/^guest: /p' -e '/^chosen kernel/p' -e '/^\[  PASSED  \]/p' -e '/^\[  SKIPPED \]/p' "$serial"
echo "run_guest.sh: $model: PASS in $seconds s (the emulator's own status was $status)"
