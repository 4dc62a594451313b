// The fast engine's threading service: a team of threads that runs one job
// at a time on all its members, and the progress marks by which the rows
// of a sweep are handed from thread to thread. Part of the one compiled
// unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTTEAM_H
#define ORVANEL_ZFASTTEAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define ORVANEL_PAUSE() _mm_pause()
#else
#define ORVANEL_PAUSE() ((void)0)
#endif

namespace zfast {

inline void relax(int& spins) {
    if (++spins < 64) {
        ORVANEL_PAUSE();
    } else {
        std::this_thread::yield();
    }
}

// A spinning rendezvous for a fixed team: the calling thread is member 0,
// the others are workers that run each job as it is posted. Sweeps are
// short and there are hundreds per removal, so waking through the kernel
// would cost more than the work.
class Team {
public:
    explicit Team(int wanted) {
        workers.reserve(static_cast<std::size_t>(wanted));
        for (int k = 1; k < wanted; ++k) {
            try {
                workers.emplace_back([this, k] { serve(k); });
            } catch (...) {
                // No thread (system_error) or no memory for one (bad_alloc):
                // go on with the threads there are; the result is the same.
                break;
            }
        }
        size = 1 + static_cast<int>(workers.size());
    }

    ~Team() {
        quit.store(true, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_release);
        for (std::thread& t : workers) t.join();
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int members() const { return size; }

    // Runs job(member) on every member, the caller being member 0, and
    // returns when all have finished. The job is any callable taking the
    // member's number.
    template <typename F>
    void run(F&& work) {
        Bound<typename std::remove_reference<F>::type> bound(work);
        runJob(bound);
    }

private:
    struct Job {
        virtual void operator()(int member) = 0;

    protected:
        ~Job() = default;
    };
    template <typename F>
    struct Bound final : Job {
        explicit Bound(F& callable) : call(callable) {}
        void operator()(int member) override { call(member); }
        F& call;
    };

    void runJob(Job& j) {
        job = &j;
        arrived.store(0, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_release);
        j(0);
        int spins = 0;
        while (arrived.load(std::memory_order_acquire) != size - 1) relax(spins);
    }

    void serve(int member) {
        std::uint64_t seen = 0;
        for (;;) {
            int spins = 0;
            std::uint64_t now;
            while ((now = posted.load(std::memory_order_acquire)) == seen) relax(spins);
            seen = now;
            if (quit.load(std::memory_order_relaxed)) return;
            (*job)(member);
            arrived.fetch_add(1, std::memory_order_release);
        }
    }

    std::vector<std::thread> workers;
    int size = 1;
    Job* job = nullptr;
    std::atomic<std::uint64_t> posted{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> quit{false};
};

// Per row of a sweep, how far it has got: the sweep's number above the
// count of columns done, so a row's mark from the previous sweep never
// satisfies a wait.
class RowProgress {
public:
    static constexpr std::uint64_t kRowDone = 0xFFFFFFFFu;

    void allocate(int rows) {
        progress.reset(new Progress[static_cast<std::size_t>(rows)]);
        for (int y = 0; y < rows; ++y) progress[y].v.store(0, std::memory_order_relaxed);
    }
    void release() { progress.reset(); }

    // A new sweep: every row's mark of the last one is out of date.
    void nextSweep() { ++epoch; }

    std::uint64_t mark(std::uint64_t col) const { return (static_cast<std::uint64_t>(epoch) << 32) | col; }
    void publish(int y, std::uint64_t col) { progress[y].v.store(mark(col), std::memory_order_release); }
    void waitFor(int y, std::uint64_t col) const { waitAtLeast(y, col); }

    // Waits until row y has done `need` columns; returns its progress.
    std::uint64_t waitAtLeast(int y, std::uint64_t need) const {
        const std::uint64_t want = mark(need);
        std::uint64_t now = progress[y].v.load(std::memory_order_acquire);
        int spins = 0;
        while (now < want) {
            relax(spins);
            now = progress[y].v.load(std::memory_order_acquire);
        }
        return now;
    }

private:
    // Per row, on a cache line of its own: the rows at a strip's edge are
    // published by one thread and waited for by another, and neighbouring
    // counters sharing a line would move it between cores at every handover.
    struct alignas(64) Progress {
        std::atomic<std::uint64_t> v;
    };
    std::unique_ptr<Progress[]> progress;
    std::uint32_t epoch = 0;
};

}  // namespace zfast

#endif
