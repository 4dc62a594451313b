#ifndef ORVANEL_TESTS_BUSY_LOOPS_H
#define ORVANEL_TESTS_BUSY_LOOPS_H

// Another program's load, for the engine's tests and benchmark on a busy
// machine: busy loops pinned to given CPUs, in child processes of their
// own, ended (by their process ids) when the object goes. Linux only.

#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

class BusyLoops {
public:
    explicit BusyLoops(const std::vector<int>& cpus) {
        for (int cpu : cpus) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
                for (volatile unsigned long k = 0;; k = k + 1) {
                }
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t count() const { return pids.size(); }

    // The CPUs this process may run on (its affinity).
    static std::vector<int> allowedCpus() {
        std::vector<int> cpus;
        cpu_set_t mine;
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) return cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
        return cpus;
    }

private:
    std::vector<pid_t> pids;
};

#endif
