/*
 * Maps engine names to removal calls and counts the threads this process may use. zEngineKnown
 * searches the list from zEngineNames, but zRunEngine compares names itself, so a new engine needs
 * both an entry there and a branch here. zRunEngine passes the thread count on uncapped.
 */
#include "zEngines.h"

#include <cerrno>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include "zFastRemoval.h"

std::vector<std::string> zEngineNames() { return {"fast", "reference"}; }

std::string zEngineDefault() { return "fast"; }

bool zEngineKnown(const std::string& name) {
    for (const std::string& n : zEngineNames())
        if (n == name) return true;
    return false;
}

int zUsableThreads() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        // Each step clears the lowest set bit, so the loop runs once per allowed CPU: 1011 becomes
        // 1010, 1000, 0, giving 3.
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
#elif defined(__linux__)
    // CPU_ALLOC for machines beyond the 1024 CPUs of a plain cpu_set_t.
    for (int cpus = 1024; cpus <= 1 << 16; cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            if (count > 0) return count;
            break;
        }
        // Read before CPU_FREE, which may overwrite errno. EINVAL means the mask is smaller than
        // the kernel's, so the next round tries four times the CPUs, up to 65536; other errors end
        // the loop.
        const bool tooSmall = errno == EINVAL;
        CPU_FREE(set);
        if (!tooSmall) break;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown.
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

void zRunEngine(const std::string& name, int threads, zGrid& src, zGrid& diffuse, zRemovalSink& sink) {
    if (name == "fast") {
        zFastRemoveHighlights(src, diffuse, sink, threads);
        return;
    }
    if (name == "reference") {
        // The literal engine runs on the calling thread; `threads` does not apply.
        zHighlightRemoval removal(src, diffuse, sink);
        return;
    }
    throw std::invalid_argument("unknown engine \"" + name + "\"");
}
