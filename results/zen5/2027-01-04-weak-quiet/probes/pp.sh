#!/bin/bash
cd /work/wt/weak2 || exit 1
uptime
for ints in 1000000 3000000 1000000 3000000 1000000 3000000; do
  echo "ints $ints: $(env OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,vader "OMPI_MCA_hwloc_base_topo_file=$PWD/build/.topology-cb5be81f-cpus0_14-mems0.xml" mpirun -np 2 --allow-run-as-root --oversubscribe build/bench/ping_pong 20 "$ints" | tr '\n' ' ')"
done
uptime
