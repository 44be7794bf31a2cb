# Open MPI's options for the namespace hosts of tests/netns_hosts.sh, as
# tests/netns_fixture.cpp gives them; sourced from the tree's root by
# measure.sh and sitting.sh.
netns_options=(--mca plm_rsh_agent "$PWD/scripts/mpi_netns_agent.sh" --mca plm_rsh_no_tree_spawn 1
    --mca btl tcp,self --mca btl_tcp_if_include 10.213.0.0/24 --mca oob_tcp_if_include 10.213.0.0/24
    --mca oob_tcp_keepalive_time 3 --mca oob_tcp_keepalive_intvl 1 --mca oob_tcp_keepalive_probes 10
    --mca rtc ^hwloc --mca orte_startup_timeout 30 --mca orte_leave_session_attached 1)
