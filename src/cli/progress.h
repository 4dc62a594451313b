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

// The progress bar on the terminal of standard error, for one file: the
// file flow's control (driver.cpp) shows its steps on it, "reading" while
// the input is read and decoded, each pass's end during the removal, and
// "writing NAME" while an output is encoded and written.
//
// The bar fits the terminal's width (read at every redraw, so a resized
// window is followed): a long label is shortened in the middle with "...",
// and the line never reaches the last column, where a terminal would wrap
// it. Besides each pass's end, a clock thread redraws it a few times a
// second, so that the time moves during a long pass too.
class TerminalBar {
public:
    // `status` is the first step shown (empty: pass 0).
    explicit TerminalBar(std::string label, std::string status = std::string());
    TerminalBar(const TerminalBar&) = delete;
    TerminalBar& operator=(const TerminalBar&) = delete;
    ~TerminalBar() { finish(); }

    void passDone(int pass, int passes);
    // A step outside the passes: "reading", "writing out.png". Reading
    // comes before the first pass (the bar empty), writing after the last
    // (the bar full).
    void step(const std::string& status, bool afterPasses);

    // A line of text (with its '\n') on standard error: the bar is taken
    // away for it and drawn again under it.
    void print(const std::string& text);

    // Stops the clock and removes the bar, so that the next message starts
    // on a clean line.
    void finish();

    // The bar's line for a terminal `columns` wide (without the carriage
    // return); never longer than columns - 1. `status` is what the bar is
    // at ("pass 3/51", "reading"); the pass count fills the bar.
    static std::string line(const std::string& label, const std::string& status, int pass, int passes, double seconds,
                            int columns);
    static std::string line(const std::string& label, int pass, int passes, double seconds, int columns);

private:
    void draw();  // the caller holds mutex_
    void tick();  // the clock thread

    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0;
    int pass_ = 0;
    int passes_ = zHighlightRemoval::zPassCount;
    std::string status_;  // empty: the pass count
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread clock_;
};

// For the stop watcher, which ends the tool at a signal that comes outside
// a removal (while a file is read or written): blanks the bar's line, if
// one is drawn, with a plain write(2) that waits for no stream.
void clearBarForExit();

}  // namespace orvanel

#endif
