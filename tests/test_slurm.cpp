// The real program under a real Slurm: the batch script as a user submits it,
// srun on its own and the MPI's launcher inside an allocation, each with the
// programs of both MPIs (Open MPI's ranks speak PMIx to srun, MPICH's PMI-2);
// a job started with a PMI its ranks do not speak, and jobs that are
// cancelled, lose a node or run out of time. The cluster (tests/slurm_cluster.sh: munged, slurmctld and one slurmd
// per namespace host) is stood up once for the suite by ctest's fixture
// slurm_cluster_up and taken down by slurm_cluster_down; the tests take turns
// on it. Needs root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "interrupt.h"
#include "launch.h"
#include "netns_fixture.h"
#include "run_output.h"
#include "sound_run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int NODES = 3;
constexpr int VALUE_COUNT_REAL = 1000000;
const std::string CLUSTER = SLURM_CLUSTER_NAME;
// A rank with this much CPU time is past its share of the distribution
// (milliseconds) and inside a sort of 333,333 values (seconds).
constexpr double SORTING_CPU_SECONDS = 0.5;
// Bounds on what Slurm must do; the measured figures are printed.
constexpr double CLEAN_AFTER_CANCEL_SECONDS = 20.0;
// SlurmdTimeout=6 and MessageTimeout=5 (slurm_cluster.sh): the controller
// gives a silent node up within about 20 s.
constexpr double END_AFTER_NODE_LOST_SECONDS = 60.0;
// A node that answers again rejoins at the controller's next ping, and its
// slurmd then ends what is left of the job there.
constexpr double NODE_BACK_SECONDS = 120.0;
// Time limits are whole minutes; the controller looks at them every 30 s,
// and KillWait=2 follows SIGTERM with SIGKILL.
constexpr double END_AFTER_TIME_LIMIT_SECONDS = 60.0 + 30.0 + 30.0;

// The programs of one MPI: this tree's, or the other MPI's, built by the
// fixture slurm_other_mpi_build (empty paths when it could not be built).
struct MpiBuild {
    const char* name;
    std::string kind;  // openmpi or mpich
    std::string program;
    std::string small;
    std::string launcher;
};

MpiBuild build_of(const char* name, const std::string& kind) {
    if (kind == TREE_MPI) return {name, kind, BUCKET_SORT, BUCKET_SORT_SMALL, MPIEXEC};
    const std::string other = OTHER_MPI_BUILD;
    if (kind == OTHER_MPI && std::string(OTHER_MPIEXEC) != "" &&
        std::filesystem::exists(other + "/src/bucket_sort") &&
        std::filesystem::exists(other + "/src/bucket_sort_small"))
        return {name, kind, other + "/src/bucket_sort", other + "/src/bucket_sort_small", OTHER_MPIEXEC};
    return {name, kind, "", "", ""};
}

MpiBuild open_mpi() { return build_of("OpenMpi", "openmpi"); }
MpiBuild mpich() { return build_of("Mpich", "mpich"); }

// srun's PMI plugin for the MPI's ranks.
std::string plugin_of(const MpiBuild& mpi) { return mpi.kind == "mpich" ? "pmi2" : "pmix"; }

double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// `command` with the cluster's configuration, in the controller's namespace
// ("head") or a node's ("node2").
std::vector<std::string> on_cluster(const std::vector<std::string>& command,
                                    const std::string& where = "head") {
    std::vector<std::string> argv = {SLURM_CLUSTER, "run", CLUSTER, where};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

Finished slurm(const std::vector<std::string>& command, int timeout_seconds = 60) {
    return run_command(on_cluster(command), timeout_seconds);
}

std::string host_namespace(int node) { return CLUSTER + "-h" + std::to_string(node); }

// scontrol's one-line record of a job, field by field; empty once the
// controller has forgotten the job.
std::map<std::string, std::string> job_record(const std::string& id) {
    std::map<std::string, std::string> fields;
    const Finished f = slurm({"scontrol", "-o", "show", "job", id}, 30);
    std::istringstream in(f.out);
    for (std::string field; in >> field;) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return fields;
}

bool job_has_ended(const std::map<std::string, std::string>& job) {
    static const std::set<std::string> running = {"PENDING", "CONFIGURING", "RUNNING",
                                                  "COMPLETING", "SUSPENDED", "REQUEUED", ""};
    const auto state = job.find("JobState");
    return state != job.end() && running.count(state->second) == 0;
}

// Polls the controller until the job has ended (sbatch --wait polls at 2 s,
// then 10 s, then 42 s); its last record, which job_has_ended() rejects on timeout.
std::map<std::string, std::string> wait_for_job(const std::string& id, double timeout) {
    const auto from = Clock::now();
    std::map<std::string, std::string> job;
    while (seconds_since(from) < timeout) {
        job = job_record(id);
        if (job_has_ended(job)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return job;
}

std::string node_states() {
    return slurm({"sinfo", "-h", "-N", "-o", "%N %t"}, 30).out;
}

bool all_nodes_idle() {
    const std::string states = node_states();
    std::istringstream in(states);
    int idle = 0;
    for (std::string node, state; in >> node >> state;) idle += state == "idle";
    return idle == NODES;
}

// The network namespace a process is in, as the inode of its namespace file.
ino_t namespace_of(const std::string& proc_ns_path) {
    struct stat st {};
    return stat(proc_ns_path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Which node (1..NODES) a process runs on; 0 if none.
int node_of(pid_t pid) {
    const ino_t ns = namespace_of("/proc/" + std::to_string(pid) + "/ns/net");
    for (int node = 1; node <= NODES; ++node)
        if (ns != 0 && ns == namespace_of("/run/netns/" + host_namespace(node))) return node;
    return 0;
}

// Processes of a job on any node: its ranks, found by their executable, and
// Slurm's step daemons for it ("slurmstepd: [ID.0]", "[ID.batch]").
std::vector<std::string> job_processes(const std::string& id, const std::string& program) {
    std::vector<std::string> found;
    for (const pid_t pid : processes_running(program)) found.push_back("rank pid " + std::to_string(pid));
    const std::string title = "slurmstepd: [" + id + ".";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string cmdline = read_file((entry.path() / "cmdline").string());
        if (cmdline.compare(0, title.size(), title) == 0)
            found.push_back(cmdline.substr(0, cmdline.find('\0')) + " pid " +
                            entry.path().filename().string());
    }
    return found;
}

// Waits up to `timeout` seconds for the job to leave nothing on any node; the
// seconds it took, or a negative number if something was still there.
double wait_until_gone(const std::string& id, const std::string& program, double timeout,
                       std::vector<std::string>& left) {
    const auto from = Clock::now();
    do {
        left = job_processes(id, program);
        if (left.empty()) return seconds_since(from);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (seconds_since(from) < timeout);
    return -1.0;
}

std::string field(const std::map<std::string, std::string>& job, const std::string& name) {
    const auto it = job.find(name);
    return it == job.end() ? "" : it->second;
}

// The ranks of a running job as seen on the nodes: rank -> node.
class RankWatch {
public:
    explicit RankWatch(std::string program) : program_(std::move(program)) {}
    void look() {
        for (const pid_t pid : processes_running(program_)) {
            // mpirun's daemons hand their ranks OMPI_COMM_WORLD_RANK and
            // hydra's proxies PMI_RANK (with their own SLURM_PROCID); srun
            // sets SLURM_PROCID alone.
            std::string rank = environment_value(pid, "OMPI_COMM_WORLD_RANK");
            if (rank.empty()) rank = environment_value(pid, "PMI_RANK");
            if (rank.empty()) rank = environment_value(pid, "SLURM_PROCID");
            if (!rank.empty() && placed_.count(std::stoi(rank)) == 0) {
                const int node = node_of(pid);
                if (node != 0) placed_[std::stoi(rank)] = node;
            }
        }
    }
    const std::map<int, int>& placed() const { return placed_; }

private:
    std::string program_;
    std::map<int, int> placed_;
};

class Slurm : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to stand up the Slurm cluster in network namespaces; "
                            "run the tests as root, as CI does";
        // A test before this one may have left a node on its way back.
        const auto from = Clock::now();
        while (!all_nodes_idle() && seconds_since(from) < NODE_BACK_SECONDS)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(all_nodes_idle())
            << "the cluster " << CLUSTER << " is not up with " << NODES << " idle nodes (ctest "
            << "stands it up in the test slurm_cluster_up; by hand: " << SLURM_CLUSTER << " up "
            << CLUSTER << " " << NODES << "); sinfo says:\n" << node_states();

        const std::string source = program_source();
        if (source.empty())
            GTEST_SKIP() << "no build of this MPI: the fixture slurm_other_mpi_build builds it "
                            "when its compiler wrapper is installed";
        program_ = std::make_unique<ProgramCopy>(source);
        // A tree as a user has it, whose program is this test's own copy.
        tree_ = make_temp_dir();
        std::filesystem::create_directory_symlink(std::string(SOURCE_DIR) + "/scripts", tree_ + "/scripts");
        std::filesystem::create_directories(tree_ + "/build/src");
        std::filesystem::create_symlink(program_->path(), tree_ + "/build/src/bucket_sort");
    }

    void TearDown() override {
        if (!id_.empty()) slurm({"scancel", id_}, 30);
        if (cancel_token_ != 0) cleanup_done(cancel_token_);
        if (!tree_.empty()) remove_tree(tree_);
    }

    // The program the tree's build/src/bucket_sort is a copy of; none, and
    // the test is skipped, when that build is missing.
    virtual std::string program_source() const { return BUCKET_SORT; }

    // The job this test submitted, cancelled should the binary be interrupted.
    void own_job(const std::string& id) {
        id_ = id;
        if (!id.empty() && cancel_token_ == 0) cancel_token_ = on_interrupt_run(on_cluster({"scancel", id}));
    }

    const std::string& program() const { return program_->path(); }

    // The batch script submitted from the tree's root as a user does, one
    // rank per node, on the plain-loop build (BUCKET_SORT, as the script
    // allows): buckets of 333,333 values take it about a minute, so that the
    // ranks are still sorting when the test acts, however fast the machine.
    // Returns once every rank is in the middle of its sort, with their pids,
    // or none if that did not come. The job's id is in id_.
    std::vector<pid_t> start_sorting_job(const std::vector<std::string>& options) {
        std::vector<std::string> command = {"env", "-C", tree_, "sbatch", "--parsable", "-N", "3",
                                            "--ntasks-per-node=1",
                                            "--export=ALL,BUCKET_SORT=" + sorting_program_.path()};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back("scripts/slurm/bucket_sort.sbatch");
        const Finished f = slurm(command);
        EXPECT_EQ(f.exit_status, 0) << "sbatch: " << f.err;
        own_job(f.out.substr(0, f.out.find_first_of(";\n")));
        if (id_.empty()) return {};
        const std::vector<pid_t> ranks = wait_for_ranks(NODES, SORTING_CPU_SECONDS, 120);
        if (ranks.empty()) ADD_FAILURE() << "job " << id_ << ": " << field(job_record(id_), "JobState");
        return ranks;
    }

    std::string report_of(const std::string& id) const { return read_file(tree_ + "/bucket_sort-" + id + ".out"); }
    std::string errors_of(const std::string& id) const { return read_file(tree_ + "/bucket_sort-" + id + ".err"); }

    // Every rank of a job running, each with `cpu` CPU seconds at least;
    // their pids, or none if that did not come within `timeout` seconds.
    std::vector<pid_t> wait_for_ranks(int ranks, double cpu, double timeout) {
        return wait_for_busy_processes(sorting_program_.path(), ranks, cpu, timeout);
    }

    // Two ranks per node, in rank order, and each node's link carried its
    // share of the data.
    // MPICH's UCX transport sees that the ranks of these nodes all run on
    // one machine and reaches them through its memory: the links carry only
    // the start-up's bytes.
    // Forced onto TCP (UCX_TLS=tcp,self) the job is exact but hangs in
    // MPI_Finalize at two ranks per node. Its links are measured, not judged.
    void expect_spread_over_tcp(const RankWatch& watch, const RunOutput& run,
                                const std::vector<long long>& bytes_before,
                                const MpiBuild& mpi) {
        std::map<int, int> expected;
        for (int rank = 0; rank < 2 * NODES; ++rank) expected[rank] = rank / 2 + 1;
        EXPECT_EQ(watch.placed(), expected) << "rank -> node, as seen while the job ran";
        // Each rank off the root's node got the whole data set, and the
        // root's node got each such rank's sorted bucket.
        std::vector<long long> at_least(NODES, 0);
        for (const SummaryLine& line : run.summaries) {
            const int node = line.rank / 2;
            if (node == 0) continue;
            at_least[node] += 4LL * VALUE_COUNT_REAL;
            at_least[0] += 4LL * line.count;
        }
        for (int node = 1; node <= NODES; ++node) {
            const long long got = bytes_received(host_namespace(node)) - bytes_before[node - 1];
            const bool judged = mpi.kind != "mpich";
            std::printf("[ measured ] node%d received %lld bytes (%s %lld)\n", node, got,
                        judged ? "at least" : "over TCP it would be", at_least[node - 1]);
            if (judged) {
                EXPECT_GE(got, at_least[node - 1]) << "node" << node;
            }
        }
    }

    std::vector<long long> bytes_in_now() {
        std::vector<long long> bytes;
        for (int node = 1; node <= NODES; ++node) bytes.push_back(bytes_received(host_namespace(node)));
        return bytes;
    }

    std::unique_ptr<ProgramCopy> program_;
    ProgramCopy sorting_program_{BUCKET_SORT_PLAIN};  // for start_sorting_job
    std::string tree_;
    std::string id_;
    int cancel_token_ = 0;
};

// A test run with the programs of each MPI in turn.
class WithEachMpi : public Slurm, public testing::WithParamInterface<MpiBuild> {
protected:
    std::string program_source() const override { return GetParam().program; }


    // `script` submitted from `from` with sbatch --wait, as a user who
    // waits for the job would run it, two ranks on each node; the ranks
    // watched while it runs. Fails the test unless the job completed with
    // nothing on its standard error; returns its sound report, or none.
    std::optional<RunOutput> expect_batch_job_sound(const std::string& from, const std::string& script,
                                                    RankWatch& watch) {
        const time_t started = std::time(nullptr);
        const auto submitted = Clock::now();
        Started sbatch = start_command(on_cluster(
            {"env", "-u", "BUCKET_SORT", "-C", from, "sbatch", "--wait", "--parsable", "-N", "3",
             "--ntasks-per-node=2", script}));
        std::string id;
        std::map<std::string, std::string> job;
        while (seconds_since(submitted) < 300) {
            watch.look();
            if (id.empty()) {
                const std::string out = read_file(sbatch.dir + "/stdout");
                if (out.find('\n') != std::string::npos) own_job(id = out.substr(0, out.find_first_of(";\n")));
            } else if (job_has_ended(job = job_record(id))) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double wall = seconds_since(submitted);
        const Finished waited = wait_command(sbatch, 120);
        const time_t ended = std::time(nullptr);
        std::printf("[ measured ] %s, batch job %s of %s, 6 ranks on 3 nodes: ended %.2f s after sbatch, "
                    "state %s, exit code %s; sbatch --wait returned after %.2f s with status %d\n",
                    GetParam().name, id.c_str(), script.c_str(), wall, field(job, "JobState").c_str(),
                    field(job, "ExitCode").c_str(), waited.seconds, waited.exit_status);
        EXPECT_FALSE(id.empty()) << "sbatch printed no job id: " << waited.err;
        if (id.empty()) return std::nullopt;
        EXPECT_TRUE(job_has_ended(job)) << "job " << id << " did not end: " << field(job, "JobState");
        EXPECT_EQ(field(job, "JobState"), "COMPLETED");
        EXPECT_EQ(field(job, "ExitCode"), "0:0");
        EXPECT_EQ(field(job, "NodeList"), "node[1-3]");
        EXPECT_EQ(waited.exit_status, 0) << "sbatch --wait: " << waited.err;
        const std::string out = from + "/bucket_sort-" + id + ".out";
        EXPECT_EQ(read_file(from + "/bucket_sort-" + id + ".err"), "");
        const RunOutput run = expect_sound_output(read_file(out), {2 * NODES, VALUE_COUNT_REAL, started, ended});
        if (HasFailure()) return std::nullopt;
        return run;
    }
};

std::string mpi_name(const testing::TestParamInfo<MpiBuild>& info) { return info.param.name; }

// --- Sound runs ---------------------------------------------------------------

TEST_P(WithEachMpi, TheBatchScriptAsAUserSubmitsItSortsSoundlyOverThreeNodes) {
    const std::vector<long long> before = bytes_in_now();
    RankWatch watch(program());
    const auto run = expect_batch_job_sound(tree_, "scripts/slurm/bucket_sort.sbatch", watch);
    if (run) expect_spread_over_tcp(watch, *run, before, GetParam());
}

// The batch script as the install leaves it, submitted by its installed path
// from a directory without a build, runs the installed program: every rank
// is that program.
TEST_P(WithEachMpi, TheInstalledBatchScriptRunsTheInstalledProgramSoundly) {
    const std::string build = GetParam().kind == TREE_MPI ? BUILD_DIR : OTHER_MPI_BUILD;
    const std::string prefix = tree_ + "/prefix", elsewhere = tree_ + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    const Finished install = run_command({CMAKE_COMMAND, "--install", build, "--prefix", prefix}, 120);
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    std::string script;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix))
        if (entry.path().filename() == "bucket_sort.sbatch") script = entry.path().string();
    ASSERT_FALSE(script.empty()) << "no bucket_sort.sbatch installed: " << install.out;
    const std::string installed = std::filesystem::path(script).parent_path() / "bucket_sort";
    RankWatch watch(installed);
    expect_batch_job_sound(elsewhere, script, watch);
    EXPECT_EQ(watch.placed().size(), static_cast<size_t>(2 * NODES)) << "ranks seen running " << installed;
}

INSTANTIATE_TEST_SUITE_P(Mpi, WithEachMpi, testing::Values(open_mpi(), mpich()), mpi_name);

// --- A PMI the ranks do not speak ----------------------------------------------

// Each task then starts as a job of one rank of its own, prints a whole
// report and ends 0 (MPICH under PMIx), or fails to start (Open MPI under
// PMI-2). Neither may end COMPLETED.
struct WrongPlugin {
    const char* name;
    MpiBuild (*mpi)();
    const char* plugin;  // forced on the batch script (BUCKET_SORT_PMI)
    // One of these; none named: any but 0:0. A task that fails to start
    // ends srun with its status, or srun ends the others by a signal first,
    // or the script's own look at the output comes first (3).
    std::vector<std::string> exit_codes;
    // In the job's error output. The reports the tasks print at once are
    // interleaved by srun in pieces of their long lines, so that how many
    // of them begin a line varies.
    std::vector<std::string> said;
};

void PrintTo(const WrongPlugin& w, std::ostream* out) { *out << w.name; }

class UnderAWrongPlugin : public Slurm, public testing::WithParamInterface<WrongPlugin> {
protected:
    std::string program_source() const override { return GetParam().mpi().small; }
};

TEST_P(UnderAWrongPlugin, TheBatchJobFailsSayingSo) {
    const WrongPlugin& w = GetParam();
    const auto submitted = Clock::now();
    const Finished f = slurm({"env", "-C", tree_, "sbatch", "--parsable", "-N", "3", "--ntasks-per-node=1",
                              std::string("--export=ALL,BUCKET_SORT_PMI=") + w.plugin,
                              "scripts/slurm/bucket_sort.sbatch"});
    ASSERT_EQ(f.exit_status, 0) << "sbatch: " << f.err;
    own_job(f.out.substr(0, f.out.find_first_of(";\n")));
    const auto job = wait_for_job(id_, 120);
    std::printf("[ measured ] %s, job %s: ended %.2f s after sbatch, state %s, exit code %s; its .err:\n%s",
                w.name, id_.c_str(), seconds_since(submitted), field(job, "JobState").c_str(),
                field(job, "ExitCode").c_str(),
                errors_of(id_).substr(0, 2000).c_str());
    ASSERT_TRUE(job_has_ended(job)) << "the job still " << field(job, "JobState");
    EXPECT_EQ(field(job, "JobState"), "FAILED");
    const std::string exit_code = field(job, "ExitCode");
    if (w.exit_codes.empty())
        EXPECT_NE(exit_code, "0:0");
    else
        EXPECT_NE(std::find(w.exit_codes.begin(), w.exit_codes.end(), exit_code),
                  w.exit_codes.end())
            << "exit code " << exit_code;
    for (const std::string& piece : w.said)
        EXPECT_NE(errors_of(id_).find(piece), std::string::npos) << piece;
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, UnderAWrongPlugin,
    testing::Values(
        WrongPlugin{"MpichUnderPmix", mpich, "pmix", {"3:0"},
                    {"bucket_sort.sbatch: the 3 tasks did not run as one job of 3 ranks (",
                     "): srun --mpi=pmix does not suit the MPI the program is built on (mpich); "
                     "the output is not the report of one job\n"}},
        // Open MPI's own explanation may be cut off when srun ends the
        // other tasks; srun's line on the failed task is always there.
        WrongPlugin{"OpenMpiUnderPmi2", open_mpi, "pmi2", {},
                    {"srun: error: ", ": Exited with exit code 1"}}),
    [](const testing::TestParamInfo<WrongPlugin>& info) { return std::string(info.param.name); });

// The two ways to start the ranks by hand: srun, and the MPI's launcher
// inside an allocation, which reads the allocation and starts its daemons
// (Open MPI) or proxies (MPICH's hydra) with srun.
struct Launcher {
    const char* name;
    std::vector<std::string> (*command)(const MpiBuild& mpi, const std::string& program);
};

std::vector<std::string> srun_command(const MpiBuild& mpi, const std::string& program) {
    return {"srun", "--mpi=" + plugin_of(mpi), "-N", "3", "--ntasks-per-node=2", program};
}

std::vector<std::string> launcher_in_allocation(const MpiBuild& mpi, const std::string& program) {
    std::vector<std::string> argv = {"salloc", "-N", "3", "--ntasks-per-node=2", mpi.launcher};
    if (mpi.kind == "mpich") {
        // The proxies call back to the address of the launcher's host name,
        // which here is the machine's, outside the cluster's network.
        argv.insert(argv.end(), {"-localhost", "10.213.0.1"});
    } else {
        argv.insert(argv.end(), {"--oversubscribe", "-np", std::to_string(2 * NODES)});
        if (geteuid() == 0) argv.push_back("--allow-run-as-root");
        // Every daemon shares this one machine's topology, as in the multi-host tests.
        argv.insert(argv.end(), ONE_MACHINE.begin(), ONE_MACHINE.end());
    }
    argv.push_back(program);
    return argv;
}

// Standard error without salloc's own notes on the allocation, and without
// the warning of the srun that hydra starts its proxies with: it runs one
// task per node, and salloc's --ntasks-per-node=2 reaches it too.
std::string without_salloc_notes(const std::string& err) {
    std::string kept;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("salloc: ", 0) != 0 &&
            line.rfind("srun: Warning: can't honor --ntasks-per-node", 0) != 0)
            kept += line + "\n";
    return kept;
}

class ByHand : public Slurm,
               public testing::WithParamInterface<std::tuple<Launcher, MpiBuild>> {
protected:
    std::string program_source() const override { return std::get<1>(GetParam()).program; }
};

TEST_P(ByHand, SortsSoundlyOverThreeNodes) {
    const auto& [launcher, mpi] = GetParam();
    const std::vector<long long> before = bytes_in_now();
    RankWatch watch(program());
    const time_t started = std::time(nullptr);
    Started job = start_command(on_cluster(launcher.command(mpi, program())));
    while (!has_ended(job) && seconds_since_start(job) < 300) {
        watch.look();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Finished finished = wait_command(job, 300);
    const time_t ended = std::time(nullptr);
    std::printf("[ measured ] %s, %s, 6 ranks on 3 nodes: %.2f s, exit status %d\n", mpi.name,
                launcher.name, finished.seconds, finished.exit_status);
    ASSERT_FALSE(finished.timed_out);
    ASSERT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_EQ(without_salloc_notes(finished.err), "");
    const RunOutput run = expect_sound_output(finished.out, {2 * NODES, VALUE_COUNT_REAL, started, ended});
    if (HasFailure()) return;
    expect_spread_over_tcp(watch, run, before, mpi);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ByHand,
    testing::Combine(testing::Values(Launcher{"Srun", srun_command},
                                     Launcher{"LauncherInAnAllocation", launcher_in_allocation}),
                     testing::Values(open_mpi(), mpich())),
    [](const testing::TestParamInfo<std::tuple<Launcher, MpiBuild>>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// --- Jobs ended from outside, in the middle of their sort ---------------------

struct Ending {
    const char* name;
    bool cancel;        // scancel the job, or SIGKILL its rank 2
    const char* state;  // JobState at the end
    const char* said;   // in the job's error output
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class EndedFromOutside : public Slurm, public testing::WithParamInterface<Ending> {};

TEST_P(EndedFromOutside, EveryRankOnEveryNodeEndsInBoundedTime) {
    const Ending& e = GetParam();
    const std::vector<pid_t> ranks = start_sorting_job({});
    ASSERT_EQ(static_cast<int>(ranks.size()), NODES) << "the ranks were never seen sorting";

    if (e.cancel) {
        const Finished cancel = slurm({"scancel", id_});
        ASSERT_EQ(cancel.exit_status, 0) << cancel.err;
    } else {
        ASSERT_EQ(kill(pid_of_rank(ranks, "SLURM_PROCID", 2), SIGKILL), 0);
    }
    const auto acted = Clock::now();
    std::vector<std::string> left;
    const double clean =
        wait_until_gone(id_, sorting_program_.path(), CLEAN_AFTER_CANCEL_SECONDS, left);
    const auto job = wait_for_job(id_, 60);
    std::printf("[ measured ] %s mid-sort, job %s: nodes clean after %.2f s, ended after %.2f s, "
                "state %s, exit code %s\n",
                e.name, id_.c_str(), clean, seconds_since(acted), field(job, "JobState").c_str(),
                field(job, "ExitCode").c_str());
    EXPECT_GE(clean, 0.0) << "left after " << CLEAN_AFTER_CANCEL_SECONDS
                          << " s: " << testing::PrintToString(left);
    EXPECT_EQ(field(job, "JobState"), e.state);
    EXPECT_NE(field(job, "ExitCode"), "0:0");
    EXPECT_EQ(report_of(id_).find("After sort:"), std::string::npos) << "the job finished its sort";
    EXPECT_NE(errors_of(id_).find(e.said), std::string::npos) << errors_of(id_);
}

INSTANTIATE_TEST_SUITE_P(
    Ending, EndedFromOutside,
    testing::Values(Ending{"Scancel", true, "CANCELLED", "CANCELLED AT"},
                    // --kill-on-bad-exit in the batch script ends the others.
                    Ending{"RankKilled", false, "FAILED", "task 2: Killed"}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(Slurm, ANodeLostMidJobEndsItAsANodeFailure) {
    const int lost = NODES;  // not the batch host, node1
    const std::vector<pid_t> ranks = start_sorting_job({});
    ASSERT_EQ(static_cast<int>(ranks.size()), NODES) << "the ranks were never seen sorting";
    const std::string id = id_;

    const Finished cut = run_command({NETNS_HOSTS, "cut", CLUSTER, host_namespace(lost)}, 30);
    ASSERT_EQ(cut.exit_status, 0) << cut.err;
    const auto cut_at = Clock::now();
    const auto job = wait_for_job(id, END_AFTER_NODE_LOST_SECONDS);
    const double to_end = seconds_since(cut_at);

    // The link back: the node must rejoin and its slurmd end the job's rank there.
    const Finished back = run_command({NETNS_HOSTS, "mend", CLUSTER, host_namespace(lost)}, 30);
    ASSERT_EQ(back.exit_status, 0) << back.err;
    const auto back_at = Clock::now();
    std::vector<std::string> left;
    const double gone = wait_until_gone(id, sorting_program_.path(), NODE_BACK_SECONDS, left);
    while (!all_nodes_idle() && seconds_since(back_at) < NODE_BACK_SECONDS)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double rejoined = seconds_since(back_at);

    std::printf("[ measured ] node%d cut off mid-sort: job %s ended %.2f s later, state %s, reason "
                "%s, exit code %s; link back: job's processes gone after %.2f s, all nodes idle "
                "after %.2f s\n",
                lost, id.c_str(), to_end, field(job, "JobState").c_str(),
                field(job, "Reason").c_str(), field(job, "ExitCode").c_str(), gone, rejoined);
    ASSERT_TRUE(job_has_ended(job)) << "the job still " << field(job, "JobState") << " "
                                << END_AFTER_NODE_LOST_SECONDS << " s after node" << lost << " was cut off";
    EXPECT_EQ(field(job, "JobState"), "NODE_FAIL");
    EXPECT_NE(field(job, "ExitCode"), "0:0");
    EXPECT_EQ(report_of(id).find("After sort:"), std::string::npos);
    EXPECT_GE(gone, 0.0) << "left: " << testing::PrintToString(left);
    EXPECT_TRUE(all_nodes_idle()) << node_states();
}

TEST_F(Slurm, TheTimeLimitEndsAJobWhoseRankHangs) {
    // The shortest limit Slurm has, one minute, given as a user would.
    const auto submitted = Clock::now();
    const std::vector<pid_t> ranks = start_sorting_job({"--time=1"});
    ASSERT_EQ(static_cast<int>(ranks.size()), NODES) << "the ranks were never seen sorting";
    const std::string id = id_;
    ASSERT_EQ(kill(pid_of_rank(ranks, "SLURM_PROCID", 1), SIGSTOP), 0);

    const auto job = wait_for_job(id, END_AFTER_TIME_LIMIT_SECONDS);
    const double to_end = seconds_since(submitted);
    std::vector<std::string> left;
    const double clean =
        wait_until_gone(id, sorting_program_.path(), CLEAN_AFTER_CANCEL_SECONDS, left);
    std::printf("[ measured ] job %s with rank 1 stopped, --time=1: ended %.2f s after sbatch, "
                "state %s, exit code %s; nodes clean %.2f s after that\n",
                id.c_str(), to_end, field(job, "JobState").c_str(), field(job, "ExitCode").c_str(),
                clean);
    ASSERT_TRUE(job_has_ended(job)) << "the job still " << field(job, "JobState");
    EXPECT_EQ(field(job, "JobState"), "TIMEOUT");
    EXPECT_NE(field(job, "ExitCode"), "0:0");
    EXPECT_GE(clean, 0.0) << "left: " << testing::PrintToString(left);
    EXPECT_EQ(report_of(id).find("After sort:"), std::string::npos);
    EXPECT_NE(errors_of(id).find("DUE TO TIME LIMIT"), std::string::npos) << errors_of(id);
}

// --- The cluster itself -----------------------------------------------------

// Clusters whose owner (the process that stood them up, for ctest ctest
// itself) has ended without taking them down: the owner's watcher takes its
// cluster down within seconds, and the next set-up's clean (which up runs
// first) takes down one whose watcher is gone too, also when the owner's pid
// now names another process. No other cluster is touched.
struct Abandoning {
    const char* name;
    bool through_clean;  // the watcher gone first, the clean-up left to clean
    bool pid_reused;     // the owner's pid names another process, else it ended
};

void PrintTo(const Abandoning& a, std::ostream* out) { *out << a.name; }

class AbandonedCluster : public testing::TestWithParam<Abandoning> {};

TEST_P(AbandonedCluster, IsRemovedAndNoOther) {
    const Abandoning& a = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to stand up a Slurm cluster in network namespaces";
    // An owner that runs until the test ends it.
    Started owner = start_command({"sleep", "600"});
    const std::string abandoned = std::string("bsortslurmabandoned") + std::to_string(getpid()) +
                                  (a.through_clean ? "c" : "w") + (a.pid_reused ? "r" : "e");
    const int token = on_interrupt_run({SLURM_CLUSTER, "down", abandoned});
    const Finished up =
        run_command({SLURM_CLUSTER, "up", abandoned, "1", std::to_string(owner.pid)}, 120);
    ASSERT_EQ(up.exit_status, 0) << up.err;
    const std::string dir = run_command({SLURM_CLUSTER, "dir", abandoned}, 10).out;
    const std::string its_dir = dir.substr(0, dir.find('\n'));
    ASSERT_TRUE(std::filesystem::exists(its_dir + "/slurm.conf"));

    const pid_t watcher = std::stoi(read_file(its_dir + "/run/watch.pid"));
    if (a.through_clean) {
        ASSERT_EQ(kill(watcher, SIGKILL), 0);
    }
    if (a.pid_reused) {
        // As if the owner had ended and its pid gone to a process started later.
        FILE* record = std::fopen((its_dir + "/owner_start").c_str(), "w");
        ASSERT_NE(record, nullptr);
        std::fputs("1\n", record);
        std::fclose(record);
    } else {
        kill(owner.pid, SIGKILL);
    }
    const auto from = Clock::now();
    Finished clean;
    if (a.through_clean) clean = run_command({SLURM_CLUSTER, "clean"}, 120);
    // Gone once the watcher, which may be the one taking it down, has ended.
    while ((std::filesystem::exists(its_dir) || kill(watcher, 0) == 0) && seconds_since(from) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double gone = seconds_since(from);
    std::printf("[ measured ] %s: the cluster was gone %.2f s later\n", a.name, gone);
    wait_command(owner, 1);
    if (a.through_clean) {
        EXPECT_EQ(clean.exit_status, 0) << clean.err;
        EXPECT_NE(clean.err.find("taking down " + abandoned), std::string::npos) << clean.err;
    }
    EXPECT_FALSE(std::filesystem::exists(its_dir)) << its_dir;
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + abandoned + "-head"));
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + abandoned + "-h1"));
    EXPECT_EQ(run_command({"pgrep", "-f", its_dir + "/"}, 10).out, "");
    if (std::filesystem::exists(its_dir)) run_command({SLURM_CLUSTER, "down", abandoned}, 120);
    cleanup_done(token);
    // The suite's own cluster, whose owner runs, is still there.
    if (std::filesystem::exists("/run/netns/" + CLUSTER + "-head")) {
        EXPECT_TRUE(all_nodes_idle()) << node_states();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owner, AbandonedCluster,
    testing::Values(Abandoning{"EndedTheWatcherTakesItDown", false, false},
                    Abandoning{"EndedWithTheWatcherGoneCleanTakesItDown", true, false},
                    Abandoning{"PidReusedWithTheWatcherGoneCleanTakesItDown", true, true}),
    [](const testing::TestParamInfo<Abandoning>& info) { return std::string(info.param.name); });

}  // namespace
