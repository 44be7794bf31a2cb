// Stands in for a launcher at the end of its job, for the tests of what ends
// one that hangs there.
//   stuck_launcher N hang      starts N children that end at once, never reaps
//                              them and never exits, as Open MPI 4.1's mpirun
//                              may after an MPI_Abort
//   stuck_launcher N reap      reaps them, then goes on 8 s and exits 0, as a
//                              launcher still busy with the output may
//   stuck_launcher N running   leaves them unreaped while one more child runs
//                              8 s, then exits 0, as while the last rank sorts
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr unsigned LINGER_SECONDS = 8;

int main(int argc, char** argv) {
    const int children = argc > 1 ? std::atoi(argv[1]) : 3;
    const char* mode = argc > 2 ? argv[2] : "hang";
    // A child that ends stays a zombie only while its parent neither waits
    // nor ignores SIGCHLD.
    signal(SIGCHLD, SIG_DFL);
    for (int i = 0; i < children; ++i) {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        if (child < 0) return 1;
    }
    std::printf("started %d children\n", children);
    std::fflush(stdout);
    if (std::strcmp(mode, "reap") == 0) {
        for (int i = 0; i < children; ++i) wait(nullptr);
        sleep(LINGER_SECONDS);
        return 0;
    }
    if (std::strcmp(mode, "running") == 0) {
        const pid_t last = fork();
        if (last == 0) {
            sleep(LINGER_SECONDS);
            _exit(0);
        }
        waitpid(last, nullptr, 0);
        return 0;
    }
    for (;;) pause();
}
