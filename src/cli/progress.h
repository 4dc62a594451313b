#ifndef ORVANEL_CLI_PROGRESS_H
#define ORVANEL_CLI_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "image.h"
#include "stop_signals.h"
#include "zHighlightRemoval.h"

namespace orvanel {

// Where the removal's side output goes: the trace to standard output when
// asked for, the progress bar to a terminal, and the specular-free image
// into memory when it is wanted as a file. It also passes a stop signal
// on to the engine.
//
// The bar fits the terminal's width (read at every redraw, so a resized
// window is followed): a long label is shortened in the middle with "...",
// and the line never reaches the last column, where a terminal would wrap
// it. Besides each pass's end, a clock thread redraws it a few times a
// second, so that the time moves during a long pass too.
class ToolSink : public zRemovalSink {
public:
    ToolSink(bool trace, bool progress, bool keepSpecularFree, std::string label);

    void zTrace(const char* text) override {
        if (trace_) zRemovalSink::zTrace(text);
    }

    void zPassDone(int pass, int passes) override;

    bool zCancelRequested() override { return stopSignal() != 0 || (stopRequested && stopRequested(true)); }

    void zSpecularFree(zGrid& sf) override;

    // Stops the clock and removes the bar, so that the next message starts
    // on a clean line.
    void finish();

    // The bar's line for a terminal `columns` wide (without the carriage
    // return); never longer than columns - 1.
    static std::string barLine(const std::string& label, int pass, int passes, double seconds, int columns);

    ~ToolSink() override { finish(); }

    Image specularFree;  // colour only; the caller completes it
    std::function<bool(bool)> stopRequested;  // Options::stopRequested

private:
    void drawBar();  // the caller holds mutex_
    void tick();     // the clock thread

    bool trace_;
    bool progress_;
    bool keep_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0;
    int pass_ = 0;
    int passes_ = zHighlightRemoval::zPassCount;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread clock_;
};

}  // namespace orvanel

#endif
