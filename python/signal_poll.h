// Ctrl-C for work done without the GIL: the binding's two modules ask a
// SignalPoll from inside that work whether to stop.
//
// It is asked between the removal's sweeps, on the thread that called the
// function and released the GIL; it then takes the GIL back for a moment
// and lets Python run its signal handlers (PyErr_CheckSignals). When a
// handler raised (SIGINT's default one raises KeyboardInterrupt, but a
// program's own may raise anything), that very exception is kept, the work
// is told to stop, and the function raises it once the work has unwound and
// the GIL is back.
//
// Python runs signal handlers on the main thread only, so work called from
// any other thread is never asked to stop, and the GIL is not even taken
// for it. On the main thread the GIL is taken at most once every
// kPollInterval of wall time: a sweep of a small image takes microseconds,
// and each taking of the GIL can wait for another Python thread to give it
// up (up to the interpreter's switch interval, 5 ms by default).
#ifndef ORVANEL_PYTHON_SIGNAL_POLL_H
#define ORVANEL_PYTHON_SIGNAL_POLL_H

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>

namespace orvanel_python {

class SignalPoll {
public:
    static constexpr std::chrono::milliseconds kPollInterval{50};

    // Made with the GIL held, on the calling thread.
    SignalPoll() : onMainThread_(isMainThread()), nextPoll_(std::chrono::steady_clock::now() + kPollInterval) {}

    // Asked without the GIL, on the thread that made it.
    bool stopRequested() {
        if (!onMainThread_) return false;
        if (raised_) return true;
        if (std::chrono::steady_clock::now() < nextPoll_) return false;
        return stopRequestedNow();
    }

    // The same, but looks whatever the time since the last look: for a
    // question asked once, where a signal that came just now must count.
    bool stopRequestedNow() {
        if (!onMainThread_) return false;
        if (raised_) return true;
        nextPoll_ = std::chrono::steady_clock::now() + kPollInterval;
        const PyGILState_STATE gil = PyGILState_Ensure();
        if (PyErr_CheckSignals() != 0) {
            // error_already_set takes the raised exception off the
            // interpreter as it is (type, value, traceback).
            try {
                throw pybind11::error_already_set();
            } catch (...) {
                raised_ = std::current_exception();
            }
        }
        PyGILState_Release(gil);
        return raised_ != nullptr;
    }

    // What a signal handler raised, or null. Released with the GIL held.
    const std::exception_ptr& raised() const { return raised_; }

private:
    static bool isMainThread() {
        const pybind11::object threading = pybind11::module_::import("threading");
        return threading.attr("current_thread")().is(threading.attr("main_thread")());
    }

    const bool onMainThread_;
    std::chrono::steady_clock::time_point nextPoll_;
    std::exception_ptr raised_;
};

}  // namespace orvanel_python

#endif
