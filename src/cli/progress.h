#ifndef ORVANEL_CLI_PROGRESS_H
#define ORVANEL_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "image.h"
#include "stop_signals.h"
#include "zHighlightRemoval.h"

namespace orvanel {

// Where the removal's side output goes: the trace to standard output when
// asked for, the progress bar to a terminal, and the specular-free image
// into memory when it is wanted as a file. It also passes a stop signal
// on to the engine.
class ToolSink : public zRemovalSink {
public:
    ToolSink(bool trace, bool progress, bool keepSpecularFree, std::string label)
        : trace_(trace), progress_(progress), keep_(keepSpecularFree), label_(std::move(label)),
          start_(std::chrono::steady_clock::now()) {
        if (progress_) drawBar(0, zHighlightRemoval::zPassCount);
    }

    void zTrace(const char* text) override {
        if (trace_) zRemovalSink::zTrace(text);
    }

    void zPassDone(int pass, int passes) override {
        if (progress_) drawBar(pass, passes);
    }

    bool zCancelRequested() override { return stopSignal() != 0; }

    void zSpecularFree(zGrid& sf) override;

    // Removes the bar so that the next message starts on a clean line.
    void finish();

    ~ToolSink() override { finish(); }

    Image specularFree;  // colour only; the caller completes it

private:
    void drawBar(int pass, int passes);

    bool trace_;
    bool progress_;
    bool keep_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0;
};

}  // namespace orvanel

#endif
