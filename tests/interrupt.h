// What a test binary has started, so that an interrupted binary (SIGINT,
// SIGTERM, SIGHUP) ends it before it dies: the process groups of its jobs and
// every process that carries a job's marker, whatever runs a program copied into one of its temporary directories, the
// directories themselves, and the clean-up commands of its fixtures (a set of
// namespace hosts taken down, a Slurm job cancelled). The binary then dies of
// the signal, as it would have without this. The first registration installs
// the handler.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A process group of a job started by the tests, and its end.
void on_interrupt_end_group(pid_t group);
void group_ended(pid_t group);

// The variable a job's command is started with, and its value given the
// job's group: the job's processes keep it in whatever group or session they
// move to (hydra's proxies and ranks, Open MPI's ranks), and are ended by it
// with the group.
extern const char JOB_MARKER[];
std::string job_marker_value(pid_t group);

// A temporary directory: processes whose executable is a file in it are
// killed, then it is removed. Forgotten once the tests removed it themselves.
void on_interrupt_remove_dir(const std::string& dir);
void dir_removed(const std::string& dir);

// A command run once the jobs are ended, before the directories go; the
// token takes it back when the fixture has cleaned up itself.
int on_interrupt_run(const std::vector<std::string>& argv);
void cleanup_done(int token);
