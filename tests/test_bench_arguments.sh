#!/bin/bash
# The bench tools refuse what makes no sense before they run anything: a
# number that is not one (nan, inf) or out of range, a --wrap the shell
# cannot split, rounds in the wrong order, an output that cannot be written,
# a table without its columns: each one line and its status, no traceback.
# And launch_costs.py without -o writes the launcher's own file beside the
# tracked platforms/launch_costs.csv, which stays as it was, and the study
# reads it.
# usage: test_bench_arguments.sh BENCH_DIR MPIEXEC
set -u
bench=$1 mpiexec=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/bench_arguments.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

printf 'mpi,job,round,wall,sort\nopenmpi,2,1,0.5,0.1\n' > "$dir/runs.csv"
# sitting.py names the files of --dir from the tree's root, where it runs.
from_root=$(realpath --relative-to="$bench/.." "$dir")
usage() { # TOOL MESSAGE: argparse's one line
    printf '%s.py: error: %s (%s.py --help)' "$1" "$2" "$1"
}
seconds="wants a finite number of seconds above 0, not"
whole="wants a whole number from 1, not"
# Where a tool given a bad argument would start anyway, it ends at once:
# no program to run, no tree to build.
harmless() { # TOOL
    case "$1" in
        scaling_study) echo --binary /bin/true --checker /bin/true --plain none -p 1 -r 1 -o "$dir/study" ;;
        calibrate) echo --build-dir /proc/nope ;;
        launch_costs | timeline | whole_run | run_sh_own_work) echo --build-dir "$dir/nothing" ;;
        sitting) echo --build-dir /proc/nope --mpich-build-dir /proc/nope --smpi-build-dir /proc/nope ;;
    esac
}
# tool|arguments (words of the shell)|status|the one line said
words=()
while IFS='|' read -r tool arguments status line; do
    eval "words=($arguments $(harmless "$tool"))"
    (cd "$bench" && timeout 60 python3 "$tool.py" "${words[@]}") > "$dir/out" 2> "$dir/err" < /dev/null
    got=$?
    said=$(cat "$dir/err")
    { [ "$got" -eq "$status" ] && [ "$said" = "$line" ]; } ||
        fail "$tool $arguments: status $got, said: $said; wanted $status, $line"
done <<EOF
scaling_study|--timeout nan|2|$(usage scaling_study "argument --timeout: $seconds 'nan'")
scaling_study|--timeout inf|2|$(usage scaling_study "argument --timeout: $seconds 'inf'")
scaling_study|--timeout 0|2|$(usage scaling_study "argument --timeout: $seconds '0'")
scaling_study|--timeout -1|2|$(usage scaling_study "argument --timeout: $seconds '-1'")
scaling_study|--values 0|2|$(usage scaling_study "argument --values: $whole '0'")
scaling_study|--values -5|2|$(usage scaling_study "argument --values: $whole '-5'")
scaling_study|--wrap '"'|2|$(usage scaling_study "argument --wrap: no closing quotation in '\"'")
calibrate|x --wrap '"'|2|$(usage calibrate "argument --wrap: no closing quotation in '\"'")
calibrate|x --host-timeout nan|2|$(usage calibrate "argument --host-timeout: $seconds 'nan'")
calibrate|x -n 0|2|$(usage calibrate "argument -n/--rounds: $whole '0'")
launch_costs|x --wrap '"'|2|$(usage launch_costs "argument --wrap: no closing quotation in '\"'")
launch_costs|x -p 0|2|$(usage launch_costs "argument -p/--processes: wants positive numbers, not '0'")
launch_costs|x -n 0|2|$(usage launch_costs "argument -n/--rounds: $whole '0'")
launch_costs|x -p 1 -n 1 -o /proc/nope/x.csv|1|launch_costs: cannot write /proc/nope/x.csv: No such file or directory
launch_costs|x -p 1 -n 1 -o $dir|1|launch_costs: cannot read $dir: Is a directory
launch_costs|../x|2|$(usage launch_costs "the launcher's name '../x' has more than letters, digits, '-', '_' and '.'")
timeline|--timeout nan 1|2|$(usage timeline "argument --timeout: $seconds 'nan'")
timeline|0|2|$(usage timeline "argument processes: $whole '0'")
whole_run|-p 0|2|$(usage whole_run "argument -p/--processes: $whole '0'")
run_sh_own_work|-n 0|2|$(usage run_sh_own_work "argument -n/--rounds: $whole '0'")
sitting|--dir $dir --name x measure 3 1|2|bench/sitting.py: error: measure takes FIRST [LAST], FIRST not past LAST, not 3 1 (bench/sitting.py --help)
sitting|--dir $dir --name x measure 0|2|bench/sitting.py: error: argument ROUND: $whole '0' (bench/sitting.py --help)
sitting|--dir $dir --name x -r 0 calibrate|2|bench/sitting.py: error: argument -r/--rounds: $whole '0' (bench/sitting.py --help)
sitting|--dir $dir --name x --mpis lam table|2|bench/sitting.py: error: --mpis wants openmpi, mpich or both, not 'lam' (bench/sitting.py --help)
sitting|--dir $dir --name x table|1|sitting: $from_root/runs.csv:1: no column wall_seconds, total_sort_seconds
EOF

# launch_costs.py without -o, in a copy of the tree's bench/ and platforms/,
# on a stand-in program that says its MPI_Finalize as the phase layer does.
mkdir -p "$dir/tree/platforms" "$dir/build/bench"
cp "$bench"/*.py "$dir/tree/" 2> /dev/null
mkdir "$dir/tree/bench" && mv "$dir/tree/"*.py "$dir/tree/bench/"
ln -s "$(cd "$bench/../scripts" && pwd)" "$dir/tree/scripts"
cp "$bench/../platforms/launch_costs.csv" "$dir/tree/platforms/"
for program in empty_mpi report_floor; do
    printf '#!/bin/sh\necho "phase_times: MPI_Finalize 0.001000" >&2\n' > "$dir/build/bench/$program"
    chmod +x "$dir/build/bench/$program"
done
touch "$dir/build/bench/libphase_times.so"
python3 "$dir/tree/bench/launch_costs.py" own -p 1 -n 1 --mpirun "$mpiexec" --build-dir "$dir/build" \
    > "$dir/own.out" 2> "$dir/own.err" || fail "launch_costs.py own: $(tail -3 "$dir/own.err")"
cmp -s "$bench/../platforms/launch_costs.csv" "$dir/tree/platforms/launch_costs.csv" ||
    fail "launch_costs.py without -o changed platforms/launch_costs.csv"
python3 - "$dir/tree" > "$dir/own.check" 2>&1 <<'PY' || fail "launch_costs.py own: $(cat "$dir/own.check")"
import os, sys
tree = sys.argv[1]
sys.path.insert(0, os.path.join(tree, "bench"))
import simulation
costs = simulation.launch_costs_file(os.path.join(tree, "platforms", "own.xml"), "own")
assert costs == os.path.join(tree, "platforms", "own.launch_costs.csv"), "the study reads " + costs
rows = simulation.read_launch_costs(costs, "own")
assert [(r["processes"], r["hosts"]) for r in rows] == [(1, 1)], rows
assert not [f for f in os.listdir(os.path.join(tree, "platforms")) if f.endswith(".new")]
PY

[ $failed -eq 0 ] || exit 1
echo "bench tools: each bad argument refused in one line; launch_costs.py wrote the launcher's own file"
