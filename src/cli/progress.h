#ifndef ORVANEL_CLI_PROGRESS_H
#define ORVANEL_CLI_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "zHighlightRemoval.h"

namespace orvanel {

// The progress bar on the terminal of standard error, for one file's
// removal: the file flow's control (driver.cpp) passes each pass's end on.
//
// The bar fits the terminal's width (read at every redraw, so a resized
// window is followed): a long label is shortened in the middle with "...",
// and the line never reaches the last column, where a terminal would wrap
// it. Besides each pass's end, a clock thread redraws it a few times a
// second, so that the time moves during a long pass too.
class TerminalBar {
public:
    explicit TerminalBar(std::string label);
    TerminalBar(const TerminalBar&) = delete;
    TerminalBar& operator=(const TerminalBar&) = delete;
    ~TerminalBar() { finish(); }

    void passDone(int pass, int passes);

    // Stops the clock and removes the bar, so that the next message starts
    // on a clean line.
    void finish();

    // The bar's line for a terminal `columns` wide (without the carriage
    // return); never longer than columns - 1.
    static std::string line(const std::string& label, int pass, int passes, double seconds, int columns);

private:
    void draw();  // the caller holds mutex_
    void tick();  // the clock thread

    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0;
    int pass_ = 0;
    int passes_ = zHighlightRemoval::zPassCount;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread clock_;
};

}  // namespace orvanel

#endif
