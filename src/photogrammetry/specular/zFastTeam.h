// The fast engine's threading service: a team of threads that runs one job
// at a time on all or some of its members, the waiting that survives a busy
// machine, and the progress marks by which the rows of a sweep are handed
// from thread to thread. Part of the one compiled
// unit zFastRemoval.cpp; not a public header.
#ifndef ORVANEL_ZFASTTEAM_H
#define ORVANEL_ZFASTTEAM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// How long a thread spins on a condition before it goes to sleep. Waits on
// an unloaded machine are short (a row's handover, the end of a sweep), and
// waking a sleeper through the kernel costs tens of microseconds, more than
// most waits; but a partner that is not running (another program has its
// core) can keep a spinning thread from doing anything for a whole time
// slice, and then its spinning takes the core from the very thread it
// waits for.
constexpr std::chrono::microseconds kSpinLimit{100};

// A place where members of a team wait for a condition that another member
// makes true: they spin for a short while, then sleep on a condition
// variable (the C++ library's, which every platform the core builds for
// has). A member that makes a condition true calls wake(), which costs a
// fence and a load when nobody sleeps.
class alignas(64) Gate {
public:
    // Returns once ready() holds; adds the time it slept, if it did, to
    // `slept` (nanoseconds). The spinning is not counted: a wait for the
    // wavefront to reach a thread's first strip is part of every sweep.
    template <typename Ready>
    void await(Ready ready, long long& slept) {
        if (ready()) return;
        typedef std::chrono::steady_clock Clock;
        const Clock::time_point t0 = Clock::now();
        for (unsigned k = 1;; ++k) {
            ORVANEL_PAUSE();
            if (ready()) return;
            if ((k & 63u) == 0 && Clock::now() - t0 > kSpinLimit) break;
        }
        const Clock::time_point t1 = Clock::now();
        {
            std::unique_lock<std::mutex> lock(m);
            sleepers.fetch_add(1, std::memory_order_relaxed);
            // Either wake() sees the sleeper, or the sleeper sees the
            // condition that wake() follows.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            while (!ready()) cv.wait(lock);
            sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
        slept += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t1).count();
    }

    // After a condition has been made true (by a release store).
    void wake() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_relaxed) == 0) return;
        { std::lock_guard<std::mutex> hold(m); }
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> sleepers{0};
};

// A fixed team of threads: the calling thread is member 0, the others are
// workers that run each job as it is posted. A job runs on the first
// `count` members only (see run()), so that the engine can go on with
// fewer threads when some of them are kept from running. Sweeps are short
// and there are hundreds per removal, so members spin before they sleep
// (see Gate).
class Team {
public:
    explicit Team(int wanted) {
        const int k0 = wanted > 1 ? wanted : 1;
        gates.reset(new Gate[static_cast<std::size_t>(k0)]);
        workers.reserve(static_cast<std::size_t>(k0));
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
        quit.store(true, std::memory_order_release);
        for (int k = 1; k < size; ++k) gates[k].wake();
        for (std::thread& t : workers) t.join();
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int members() const { return size; }

    // Runs job(member) on members 0 .. count-1 (at most the team's size),
    // the caller being member 0, and returns when all have finished. The
    // job is any callable taking the member's number; the others sleep.
    // `waited` gets the time member 0 waited for the others.
    template <typename F>
    void run(F&& work, int count, long long& waited) {
        Bound<typename std::remove_reference<F>::type> bound(work);
        runJob(bound, count < 1 ? 1 : count > size ? size : count, waited);
    }
    template <typename F>
    void run(F&& work) {
        long long ignored = 0;
        run(work, size, ignored);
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

    // A post: its number above the count of members it is for, in one
    // word, so that a worker reads both at once.
    static std::uint64_t postOf(std::uint64_t number, int count) {
        return (number << 16) | static_cast<std::uint64_t>(count);
    }

    void runJob(Job& j, int count, long long& waited) {
        if (count == 1) {
            j(0);
            return;
        }
        job = &j;
        arrived.store(0, std::memory_order_relaxed);
        ++number;
        posted.store(postOf(number, count), std::memory_order_release);
        for (int k = 1; k < count; ++k) gates[k].wake();
        j(0);
        gates[0].await([&] { return arrived.load(std::memory_order_acquire) == count - 1; }, waited);
    }

    void serve(int member) {
        std::uint64_t seen = 0;  // the number of the last post this member ran
        Gate& gate = gates[member];
        long long ignored = 0;
        for (;;) {
            std::uint64_t now = 0;
            gate.await(
                [&] {
                    if (quit.load(std::memory_order_acquire)) return true;
                    now = posted.load(std::memory_order_acquire);
                    return (now >> 16) != seen && member < static_cast<int>(now & 0xFFFFu);
                },
                ignored);
            if (quit.load(std::memory_order_acquire)) return;
            seen = now >> 16;
            (*job)(member);
            const int count = static_cast<int>(now & 0xFFFFu);
            if (arrived.fetch_add(1, std::memory_order_acq_rel) == count - 2) gates[0].wake();
        }
    }

    std::vector<std::thread> workers;
    std::unique_ptr<Gate[]> gates;  // per member: where it waits for a post (member 0: for the others)
    int size = 1;
    Job* job = nullptr;
    std::uint64_t number = 0;  // posts so far, member 0's count
    std::atomic<std::uint64_t> posted{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> quit{false};
};

// Per strip of a sweep, how far its last row has got: the sweep's number
// above the count of columns done, so a mark from the previous sweep never
// satisfies a wait. A strip's next strip waits on it as it goes; the strip
// above waits on it for the labelling of its own last row, which reads the
// strip's first row (see the sweep), and every row of a strip is done at
// the same moment. So one mark per strip serves every wait.
class StripProgress {
public:
    static constexpr std::uint64_t kDone = 0xFFFFFFFFu;

    void allocate(int strips) {
        progress.reset(new Progress[static_cast<std::size_t>(strips)]);
        for (int k = 0; k < strips; ++k) progress[k].v.store(0, std::memory_order_relaxed);
    }
    void release() { progress.reset(); }

    // A new sweep: every strip's mark of the last one is out of date.
    void nextSweep() { ++epoch; }

    std::uint64_t mark(std::uint64_t col) const { return (static_cast<std::uint64_t>(epoch) << 32) | col; }
    void publish(int strip, std::uint64_t col) {
        progress[strip].v.store(mark(col), std::memory_order_release);
        gate.wake();
    }
    void waitFor(int strip, std::uint64_t col, long long& waited) { waitAtLeast(strip, col, waited); }

    // Waits until strip k's last row has done `columns` columns; returns
    // its progress.
    std::uint64_t waitAtLeast(int k, std::uint64_t columns, long long& waited) {
        const std::uint64_t want = mark(columns);
        std::uint64_t now = 0;
        gate.await(
            [&] {
                now = progress[k].v.load(std::memory_order_acquire);
                return now >= want;
            },
            waited);
        return now;
    }

private:
    // Per strip, on a cache line of its own: a strip's mark is published by
    // one thread and waited for by another, and neighbouring counters
    // sharing a line would move it between cores at every handover.
    struct alignas(64) Progress {
        std::atomic<std::uint64_t> v;
    };
    std::unique_ptr<Progress[]> progress;
    std::uint32_t epoch = 0;
    Gate gate;
};

}  // namespace zfast

#endif
