#!/bin/bash
# The phase-timing layer, preloaded into a small job: the report stays sound
# (the layer changes nothing the program does), and rank 0 names every phase
# with a time, once. Writing a trace, a rank's part goes to a file of its
# own that it makes: a symlink put in its place while the job runs is not
# followed, and the file it points to stays as it was.
# usage: test_phase_times.sh MPIRUN PRELOAD BINARY CHECKER VALUE_COUNT [MPI]
# MPI: openmpi (the default) or mpich, the MPI that MPIRUN belongs to.
set -u
mpirun=$1 preload=$2 binary=$3 checker=$4 values=$5 mpi=${6:-openmpi}

dir=$(mktemp -d "${TMPDIR:-/tmp}/phase_times_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
if [ "$mpi" = mpich ]; then
    options=(-n 3 -genv LD_PRELOAD "$preload")
else
    options=(-np 3 --oversubscribe -x "LD_PRELOAD=$preload")
    [ "$(id -u)" -eq 0 ] && options+=(--allow-run-as-root)
fi

"$mpirun" "${options[@]}" "$binary" > "$dir/out" 2> "$dir/err"
status=$?
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ $status -eq 0 ] || fail "the job exited with status $status"
"$checker" --values "$values" --ranks 3 "$dir/out" > "$dir/check" || fail "$(cat "$dir/check")"

grep -q '^phase_times: 3 ranks;' "$dir/err" || fail "no heading naming the 3 ranks"
for phase in "start-up to MPI_Init's return" "data set made" "data set sent to every rank" \
             "bucket taken out and sorted" "buckets gathered at the root" \
             "summary line and time reduction" "final report written"; do
    [ "$(grep -Ec "^phase_times: $phase +[0-9]+\.[0-9]{4} +[0-9]+\.[0-9]{4}$" "$dir/err")" -eq 1 ] ||
        fail "not one line with two times for: $phase"
done
[ "$(grep -Ec '^phase_times: MPI_Finalize +[0-9]+\.[0-9]{4}$' "$dir/err")" -eq 1 ] ||
    fail "not one line for MPI_Finalize"

# The parts' names are known once rank 0 has made the trace's count file,
# just before MPI_Finalize: a watcher (inotify) puts a symlink to a file of
# the test's in each rank's place, and must do so before the ranks write their
# parts once MPI_Finalize has returned. A loaded machine can make it late: a
# symlink still there after the job was never met by its rank (a rank that
# meets one removes it), a rank's own file already there is met by the
# watcher, and either way the attempt is made again.
echo "the test's own" > "$dir/victim"
plant_and_run() {
    rm -rf "$dir/trace"
    mkdir "$dir/trace"
    python3 - "$dir/trace" "$dir/victim" 3 > "$dir/planted" 2>&1 <<'PY' &
import ctypes, os, re, select, struct, sys
trace, victim, ranks = sys.argv[1], sys.argv[2], int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
IN_CREATE = 0x100
assert fd >= 0 and libc.inotify_add_watch(fd, trace.encode(), IN_CREATE) >= 0, "no inotify"
print("watching", flush=True)
while select.select([fd], [], [], 60)[0]:
    data = os.read(fd, 65536)
    while data:
        _, _, _, size = struct.unpack("iIII", data[:16])
        name = data[16:16 + size].rstrip(b"\0").decode()
        data = data[16 + size:]
        found = re.match(r"^\.phase_trace\.(\d+)\.count$", name)
        if found:
            try:
                for rank in range(ranks):
                    os.symlink(victim, "%s/.phase_trace.%s.%d.tmp" % (trace, found.group(1), rank))
            except FileExistsError:
                print("late")
                sys.exit(0)
            print("planted", ranks)
            sys.exit(0)
print("no count file within 60 s")
PY
    watcher=$!
    for _ in $(seq 100); do grep -q watching "$dir/planted" && break; sleep 0.1; done
    if [ "$mpi" = mpich ]; then
        traced=(-genv BUCKET_SORT_TRACE_DIR "$dir/trace")
    else
        traced=(-x "BUCKET_SORT_TRACE_DIR=$dir/trace")
    fi
    "$mpirun" "${options[@]}" "${traced[@]}" "$binary" > "$dir/traced.out" 2> "$dir/traced.err"
    status=$?
}
for attempt in 1 2 3 4 5; do
    plant_and_run
    if grep -q "this build has no OTF2" "$dir/traced.err"; then
        kill "$watcher" 2> /dev/null
        break
    fi
    wait "$watcher"
    if ! grep -qx late "$dir/planted"; then
        compgen -G "$dir/trace/.phase_trace.*.tmp" > /dev/null || break
    fi
    echo "(attempt $attempt: the symlinks came after the ranks had written their parts; again)"
done
if grep -q "this build has no OTF2" "$dir/traced.err"; then
    echo "(this build writes no trace: the symlink case is left out)"
else
    grep -q "^planted 3$" "$dir/planted" || fail "a symlink in a part's place: none planted: $(cat "$dir/planted")"
    ! compgen -G "$dir/trace/.phase_trace.*.tmp" > /dev/null ||
        fail "a symlink in a part's place: planted too late in 5 attempts"
    [ $status -eq 0 ] || fail "a symlink in a part's place: the job exited with status $status"
    "$checker" --values "$values" --ranks 3 "$dir/traced.out" > "$dir/check" ||
        fail "a symlink in a part's place: $(cat "$dir/check")"
    [ "$(cat "$dir/victim")" = "the test's own" ] ||
        fail "a symlink in a part's place: the file it points to was written"
    grep -q "cannot write its part of the trace (File exists)" "$dir/traced.err" ||
        fail "a symlink in a part's place: not said: $(grep phase_times "$dir/traced.err" | head -3)"
fi

if [ $failed -ne 0 ]; then
    echo "--- standard error"; cat "$dir/err"
    exit 1
fi
echo "phase times: a sound report, every phase named once with its times; a symlink in a part's place not followed"
