#!/bin/bash
# The timeline of a 4-rank run of the test-sized program, measured (the layer
# preloaded) or simulated (the SMPI build's layer), through bench/timeline.py:
# - the OTF2 archive, read back with the OTF2 library and otf2-print: every
#   rank's phases present, in the program's order, not overlapping on a rank;
#   rank r's receive of the data set ends after rank r-1's; the MPI events of
#   the run (rank 0's sends in rank order, each rank's receive, the three
#   collectives) are there;
# - the PNG is made and is not empty, and is drawn again from the archive alone;
# - simulated only: how far rank 0's sends have got is said as the run goes;
# - measured only: a bad trace directory (missing, a file, not writable, one
#   that holds a trace already) gives one clear line, and the run's own result
#   (exit status, a sound output, the phase table) is unaffected; an
#   --output-dir that cannot be one, a run that fails and a --draw of no
#   archive end timeline.py with one line, leaving no directory behind.
# usage: test_timeline.sh measured TIMELINE BUILD_DIR BINARY VALUE_COUNT MPI MPIRUN
#        test_timeline.sh simulated TIMELINE BUILD_DIR SMPI_BUILD_DIR VALUE_COUNT
set -u
mode=$1 timeline=$2 build=$3
values=$5
ranks=4

if [ "$mode" = simulated ]; then
    for tool in smpicxx smpirun; do
        if ! command -v "$tool" > /dev/null; then
            echo "SKIP: $tool is not installed (SimGrid; scripts/setup.sh installs libsimgrid-dev)"
            exit 77
        fi
    done
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/timeline_test.XXXXXX")
trap 'chmod -R u+w "$dir" 2> /dev/null; rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if [ "$mode" = simulated ]; then
    run=(--simulate ethernet-10g --processor zen3 --smpi-build-dir "$4")
else
    run=(--binary "$4" --mpi "$6")
fi
# Simulated, how far it has got is said at every step (an interval of 0 s).
BUCKET_SORT_PROGRESS_SECONDS=0 "$timeline" "$ranks" "${run[@]}" --values "$values" \
    --build-dir "$build" -o "$dir/run" > "$dir/said" 2> "$dir/progress"
status=$?
if [ "$mode" = simulated ]; then
    grep -Eq "^\[run\] .*: rank 0's sends $((ranks - 1)) of $((ranks - 1)), at [0-9.]+ s on the simulated clock" \
        "$dir/progress" || fail "not said how far the simulated run has got"
fi
[ $status -eq 0 ] || fail "timeline.py exited with status $status: $(tail -5 "$dir/progress")"
archive="$dir/run/trace/traces.otf2"
grep -q "^archive: $archive " "$dir/said" || fail "timeline.py does not say where the archive is"
grep -q "^picture: $dir/run/timeline.png$" "$dir/said" || fail "timeline.py does not say where the picture is"
grep -Eq "^P = $ranks: .*longest phase \(MPI_Finalize aside\): .* at rank [0-9]+, .*slowest rank [0-9]+" "$dir/said" ||
    fail "no line of the run's main figures"
grep -q "^\[check\] ok: $ranks ranks, $values values" "$dir/progress" ||
    fail "the output was not checked"

png_ok() { [ -s "$1" ] && [ "$(head -c 4 "$1" | tail -c 3)" = PNG ]; }
png_ok "$dir/run/timeline.png" || fail "no PNG at $dir/run/timeline.png"

# The archive read back with the OTF2 library (python3-otf2, Debian's python).
/usr/bin/python3 - "$archive" "$ranks" > "$dir/read" 2>&1 <<'PY' || fail "the archive: $(cat "$dir/read")"
import sys
import otf2

archive, ranks = sys.argv[1], int(sys.argv[2])
ORDER = ["start-up", "data set made", "data set sent", "bucket taken out", "bucket sorted",
         "buckets gathered", "summary line and reduction", "report written", "MPI_Finalize"]
phases, stacks, mpi = {}, {}, {}
with otf2.reader.open(archive) as trace:
    locations = list(trace.definitions.locations)
    for location, event in trace.events:
        rank = location._ref
        stack = stacks.setdefault(rank, [])
        if isinstance(event, otf2.events.Enter):
            stack.append((event.region.name, event.time))
        elif isinstance(event, otf2.events.Leave):
            name, start = stack.pop()
            assert name == event.region.name, "rank %d leaves %s inside %s" % (
                rank, event.region.name, name)
            if not stack:
                phases.setdefault(rank, []).append((name, start, event.time))
        elif isinstance(event, otf2.events.MpiSend):
            mpi.setdefault(rank, []).append(("send", event.receiver))
        elif isinstance(event, otf2.events.MpiRecv):
            mpi.setdefault(rank, []).append(("recv", event.sender))
        elif isinstance(event, otf2.events.MpiCollectiveEnd):
            mpi.setdefault(rank, []).append((str(event.collective_op).split(".")[-1], event.root))
assert len(locations) == ranks, "%d locations, not %d" % (len(locations), ranks)
for rank in range(ranks):
    expected = [p.replace("sent", "received") if rank > 0 else p for p in ORDER]
    names = [name for name, _, _ in phases.get(rank, [])]
    assert names == expected, "rank %d's phases: %s" % (rank, names)
    for (a, _, a_end), (b, b_start, _) in zip(phases[rank], phases[rank][1:]):
        assert b_start >= a_end, "rank %d: %s starts before %s ends" % (rank, b, a)
    assert all(start <= end for _, start, end in phases[rank]), "a phase ends before it starts"
    expected_mpi = ([("send", r) for r in range(1, ranks)] if rank == 0 else [("recv", 0)]) + \
        [("GATHER", 0), ("GATHERV", 0), ("REDUCE", 0)]
    assert mpi.get(rank) == expected_mpi, "rank %d's MPI events: %s" % (rank, mpi.get(rank))
received = {r: dict((n, e) for n, _, e in phases[r])["data set received"] for r in range(1, ranks)}
for rank in range(2, ranks):
    assert received[rank] > received[rank - 1], \
        "rank %d's copy of the data set arrived before rank %d's" % (rank, rank - 1)
print("read back: %d ranks, phases in order, receives one after another" % ranks)
PY

# otf2-print, the library's own reader, reads it whole.
if otf2-print "$archive" > "$dir/printed" 2>&1; then
    for region in "start-up" "bucket sorted" "MPI_Finalize" "MPI_Send" "MPI_Gatherv"; do
        grep -q "Region: \"$region\"" "$dir/printed" || fail "otf2-print shows no region $region"
    done
    [ "$(grep -c '^MPI_RECV ' "$dir/printed")" -eq $((ranks - 1)) ] ||
        fail "otf2-print does not show $((ranks - 1)) receives"
else
    fail "otf2-print cannot read the archive: $(tail -3 "$dir/printed")"
fi

# The picture from the archive alone.
"$timeline" --draw "$archive" -o "$dir/drawn" > "$dir/drawn.said" 2>&1 ||
    fail "timeline.py --draw failed: $(tail -3 "$dir/drawn.said")"
png_ok "$dir/drawn/timeline.png" || fail "--draw made no PNG"

# Fewer rows than ranks: as many drawn as --rows says, and said so alike in
# the log, the title and the data.
"$timeline" --draw "$archive" --rows 3 -o "$dir/rows" > /dev/null 2> "$dir/rows.said" ||
    fail "timeline.py --draw --rows 3 failed: $(tail -3 "$dir/rows.said")"
grep -qx "\[picture\] drawing 3 ranks with gnuplot" "$dir/rows.said" ||
    fail "--rows 3: the log says $(grep '^\[picture\]' "$dir/rows.said")"
grep -q "^set title \".* (3 of $ranks ranks)\"" "$dir/rows/timeline.gp" ||
    fail "--rows 3: the title says $(grep '^set title' "$dir/rows/timeline.gp")"
drawn_rows=$(grep -v '^#' "$dir/rows/timeline.dat" | cut -d' ' -f1 | sort -u | tr '\n' ' ')
[ "$drawn_rows" = "0 1 2 " ] || fail "--rows 3: timeline.dat holds rows $drawn_rows"
# Which ranks, for jobs of every kind of size and slowest rank: exactly
# --rows of them, rank 0, the last and the slowest among them.
/usr/bin/python3 - "$(dirname "$timeline")" > "$dir/rows.check" 2>&1 <<'PY' || fail "rows drawn: $(cat "$dir/rows.check")"
import sys
sys.path.insert(0, sys.argv[1])
from timeline import rows_drawn

for ranks, limit, slowest in [(64, 40, 0), (64, 40, 63), (64, 40, 17), (4096, 40, 0),
                              (4096, 40, 2047), (41, 40, 40), (41, 40, 0), (5, 3, 2),
                              (40, 40, 5), (12, 40, 5)]:
    drawn = rows_drawn(list(range(ranks)), limit, slowest)
    case = "%d ranks, --rows %d, slowest %d: %s" % (ranks, limit, slowest, drawn)
    assert len(drawn) == min(ranks, limit), case
    assert drawn == sorted(set(drawn)), case
    assert {0, ranks - 1, slowest} <= set(drawn), case
PY

if [ "$mode" = measured ]; then
    binary=$4 mpi=$6 mpirun=$7
    preload="$build/bench/libphase_times.so"
    checker="$build/tools/check_output"
    : > "$dir/a_file"
    mkdir "$dir/read_only"
    chmod 555 "$dir/read_only"
    # As root every directory takes files but a file system's that takes none.
    unwritable="$dir/read_only"
    [ "$(id -u)" -eq 0 ] && unwritable=/sys
    for case in "missing:$dir/missing:No such file or directory" \
                "a file:$dir/a_file:Not a directory" \
                "not writable:$unwritable:(Permission denied|Operation not permitted|Read-only file system)" \
                "holding a trace:$dir/run/trace:already holds one"; do
        IFS=: read -r what trace why <<< "$case"
        if [ "$mpi" = mpich ]; then
            options=(-n 3 -genv LD_PRELOAD "$preload" -genv BUCKET_SORT_TRACE_DIR "$trace")
        else
            options=(-np 3 --oversubscribe -x "LD_PRELOAD=$preload" -x "BUCKET_SORT_TRACE_DIR=$trace")
            [ "$(id -u)" -eq 0 ] && options+=(--allow-run-as-root)
        fi
        "$mpirun" "${options[@]}" "$binary" > "$dir/out" 2> "$dir/err"
        status=$?
        [ $status -eq 0 ] || fail "$what: the job exited with status $status"
        "$checker" --values "$values" --ranks 3 "$dir/out" > "$dir/check" ||
            fail "$what: $(cat "$dir/check")"
        [ "$(grep -c '^phase_times: no trace written' "$dir/err")" -eq 1 ] ||
            fail "$what: not one line saying that no trace is written"
        grep -Eq "^phase_times: no trace written: .*'$trace'.*$why" "$dir/err" ||
            fail "$what: the line does not name the directory and why: $(grep 'no trace' "$dir/err")"
        grep -q '^phase_times: MPI_Finalize ' "$dir/err" || fail "$what: no phase table"
    done
    { [ ! -e "$dir/missing" ] && [ ! -e /sys/traces.otf2 ]; } || fail "a trace was written after all"
    [ -z "$(ls -A "$dir/read_only")" ] || fail "the read-only directory holds files"

    # timeline.py's own ends: what, its arguments, its one line, a path it must not leave.
    mkdir "$dir/kept"
    while IFS='|' read -r what arguments line left; do
        # shellcheck disable=SC2086 # the arguments, a word each
        "$timeline" $arguments --mpi "$mpi" --build-dir "$build" < /dev/null > "$dir/end.out" \
            2> "$dir/end.err"
        status=$?
        { [ $status -eq 1 ] && [ "$(grep -c '^timeline: ' "$dir/end.err")" -eq 1 ] &&
            [ "$(tail -1 "$dir/end.err")" = "$line" ] && ! grep -q Traceback "$dir/end.err"; } ||
            fail "$what: status $status, not the one line '$line': $(tail -3 "$dir/end.err")"
        [ ! -e "$left" ] || fail "$what: left $left"
    done <<EOF
under a file|2 -o $dir/a_file/x|timeline: $dir/a_file is not a directory: name another --output-dir|$dir/a_file/x
a file|2 -o $dir/a_file|timeline: $dir/a_file is not a directory: name another --output-dir|$dir/a_file/trace
a failed run|1 --binary /bin/false -o $dir/failed/run|timeline: false, P = 1 exited with status 1|$dir/failed
a failed run in a directory there|1 --binary /bin/false -o $dir/kept|timeline: false, P = 1 exited with status 1|$dir/kept/trace
no archive to draw|--draw $dir/nowhere/d/traces.otf2 -o $dir/nowhere/d|timeline: no OTF2 archive $dir/nowhere/d/traces.otf2 to draw|$dir/nowhere
no archive to draw, no -o|--draw $dir/nowhere/d/traces.otf2|timeline: no OTF2 archive $dir/nowhere/d/traces.otf2 to draw|$dir/nowhere
EOF
    [ -d "$dir/kept" ] || fail "a failed run in a directory there: the directory was removed"
fi

if [ $failed -ne 0 ]; then
    echo "--- progress"; cat "$dir/progress"; echo "--- said"; cat "$dir/said"
    exit 1
fi
echo "timeline ($mode): $(cat "$dir/read"); otf2-print reads it; the PNG drawn from the run" \
     "and from the archive${binary:+; bad trace directories named, the run unaffected}"
