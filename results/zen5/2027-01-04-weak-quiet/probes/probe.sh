#!/bin/bash
# P=15, 3M values, phase layer preloaded; mode direct (ranks write the pipe the checker reads) or file (launcher forwards into a file)
B=/work/wt/weak2/build-values-3000000
mode=$1
envs=("OMPI_MCA_pml=ob1" "OMPI_MCA_btl=self,vader" "OMPI_MCA_hwloc_base_binding_policy=numa:overload-allowed,if-supported"
      "OMPI_MCA_hwloc_base_topo_file=/work/wt/weak2/build/.topology-cb5be81f-cpus0_14-mems0.xml")
cmd=(mpirun -np 15 --allow-run-as-root --oversubscribe -x "LD_PRELOAD=$B/bench/libphase_times.so")
if [ "$mode" = direct ]; then
  rm -f f; mkfifo f
  "$B/tools/check_output" --values 3000000 --ranks 15 - < f > chk.txt &
  ck=$!
  exec 4<>f
  s=$(date +%s.%N)
  # The wrapper's words are run by the ranks' shell, not this one.
  # shellcheck disable=SC2016
  env "${envs[@]}" "${cmd[@]}" /bin/sh -c 'out=$1; shift; exec "$@" >>"$out"' "" "$PWD/f" "$B/src/bucket_sort" 2> err.txt
  e=$(date +%s.%N)
  exec 4>&-
  wait $ck
else
  s=$(date +%s.%N)
  env "${envs[@]}" "${cmd[@]}" "$B/src/bucket_sort" > out.txt 2> err.txt
  e=$(date +%s.%N)
fi
echo "$mode wall $(echo "$e - $s" | bc)"; grep -E "sent to|sorted|gathered|report" err.txt
