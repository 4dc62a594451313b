// peak_memory COMMAND [ARGS...]: runs the command and prints, on standard
// output, its exit status and its peak resident memory in KiB (the
// kernel's count for that process alone), as "STATUS PEAK". The command's
// own output is left as it is.
//
// A small program of its own, so that the measurement is of the command:
// a process's peak includes what it held before exec, and a fork of a large
// test program would hold that program's pages.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: peak_memory COMMAND [ARGS...]\n");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (::wait4(child, &status, 0, &usage) != child) return 3;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%d %ld\n", code, usage.ru_maxrss);
    return 0;
}
