#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "file_io.h"            // the table of temporary files
#include "progress.h"           // clearBarForExit
#include "zHighlightRemoval.h"  // zRemovalCancelled

namespace orvanel {
namespace {

std::atomic<int> gStopSignal{0};  // the signal that asked for a stop, or 0
// The removals running (a batch with -j runs several): while there is
// one, a first signal only asks them to stop.
std::atomic<int> gRemoving{0};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void watchStopSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::unique_lock<std::mutex> lock = lockTemporaries();
        if (gRemoving.load() > 0 && gStopSignal.load() == 0) {
            gStopSignal.store(sig);  // the removal stops at its next sweep
            continue;
        }
        removeAllTemporaries();
        clearBarForExit();  // one drawn while a file is read or written
        endBySignal(sig);
    }
}

}  // namespace

// Ends the process as the signal's default action would. Nothing is
// flushed here: the watcher must not wait for a stream the main thread may
// be writing.
[[noreturn]] void endBySignal(int sig) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::raise(sig);  // pending while blocked in this thread, so unblock after
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + sig);
}

// Before any other thread exists. Signals ignored when the tool was started
// (nohup, a background job) stay ignored.
void startStopWatcher() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread(watchStopSignals, set).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // no watcher: the default actions
    }
}

int stopSignal() { return gStopSignal.load(); }

void beginRemoval() { gRemoving.fetch_add(1); }

void endRemoval() {
    std::unique_lock<std::mutex> lock = lockTemporaries();
    gRemoving.fetch_sub(1);
    if (gStopSignal.load() != 0) throw zRemovalCancelled();
}

}  // namespace orvanel
