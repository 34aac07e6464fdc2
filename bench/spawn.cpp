// Starts one tool and reports its wall time and resource use. A separate small program because
// Linux charges a child's peak memory (ru_maxrss) with the memory its parent had mapped at the
// fork, even after the exec: forked from the benchmark, with its emulators and wire logs, the
// tool would be billed for them. Forked from this fresh, tiny process it is billed for itself.
//
// ws_bench_spawn RESULT CWD STDIN OUTPUT SLACK_NS TOOL [ARG...]
//   Runs TOOL in CWD with standard input from STDIN and both output streams into OUTPUT. SLACK_NS
//   >= 0 sets the tool's timer slack (inherited through the exec), -1 leaves it as inherited.
//   Writes one line to RESULT: exit status (-N for signal N), start and end on the monotonic
//   clock in ns (from just before the fork to the reaping of the tool), user us, system us,
//   peak resident KiB, the tool's timer slack in ns.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long micros(const timeval& tv) {
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s RESULT CWD STDIN OUTPUT SLACK_NS TOOL [ARG...]\n", argv[0]);
        return 2;
    }
    const char* result_path = argv[1];
    const char* cwd = argv[2];
    const long slack = std::strtol(argv[5], nullptr, 10);
    const int in = open(argv[3], O_RDONLY | O_CLOEXEC);
    const int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        std::perror("ws_bench_spawn");
        return 2;
    }
    if (slack >= 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0UL, 0UL, 0UL);
    }
    const long tool_slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);

    const long long start = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(cwd) != 0) {
            _exit(126);
        }
        execv(argv[6], argv + 6);
        _exit(127);
    }
    if (pid < 0) {
        std::perror("ws_bench_spawn: fork");
        return 2;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("ws_bench_spawn: wait4");
            return 2;
        }
    }
    const long long end = now_ns();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);

    FILE* result = std::fopen(result_path, "w");
    if (!result) {
        std::perror("ws_bench_spawn");
        return 2;
    }
    std::fprintf(result, "%d %lld %lld %lld %lld %ld %ld\n", code, start, end,
                 micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss, tool_slack);
    return std::fclose(result) == 0 ? 0 : 2;
}
