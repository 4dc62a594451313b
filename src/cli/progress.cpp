#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace orvanel {

namespace {

// The columns the bar drawn now takes (0: none), for clearBarForExit.
std::atomic<std::size_t> gDrawn{0};

// How often the clock thread redraws the bar.
constexpr std::chrono::milliseconds kTick(200);

// The width of the terminal on standard error; 80 when it will not say.
int terminalColumns() {
    struct winsize ws;
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// `text` in at most `width` bytes: the start and the end kept (a file
// name's extension stays visible), "..." between them.
std::string shortened(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    if (width < 5) return text.substr(0, width);
    const std::size_t keep = width - 3, head = keep / 2, tail = keep - head;
    return text.substr(0, head) + "..." + text.substr(text.size() - tail);
}

}  // namespace

TerminalBar::TerminalBar(std::string label, std::string status)
    : label_(std::move(label)), start_(std::chrono::steady_clock::now()), status_(std::move(status)) {
    std::lock_guard<std::mutex> lock(mutex_);
    draw();
    // Created after the stop watcher, the clock thread inherits the mask
    // that keeps the stop signals away from it.
    clock_ = std::thread(&TerminalBar::tick, this);
}

void TerminalBar::passDone(int pass, int passes) {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_ = pass;
    passes_ = passes;
    status_.clear();
    draw();
}

void TerminalBar::step(const std::string& status, bool afterPasses) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    pass_ = afterPasses ? passes_ : 0;
    draw();
}

void TerminalBar::print(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_ > 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_), "");
    drawn_ = 0;
    std::fputs(text.c_str(), stderr);
    draw();
}

void clearBarForExit() {
    const std::size_t drawn = gDrawn.load();
    if (drawn == 0) return;
    char blank[512];
    const std::size_t n = drawn + 2 < sizeof blank ? drawn + 2 : sizeof blank;
    std::memset(blank, ' ', n);
    blank[0] = '\r';
    blank[n - 1] = '\r';
    (void)!::write(2, blank, n);
}

void TerminalBar::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (wake_.wait_for(lock, kTick, [this] { return stopping_; })) break;
        draw();
    }
}

void TerminalBar::finish() {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (clock_.joinable()) clock_.join();
    if (drawn_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_), "");
    std::fflush(stderr);
    drawn_ = 0;
    gDrawn.store(0);
}

std::string TerminalBar::line(const std::string& label, int pass, int passes, double seconds, int columns) {
    return line(label, "pass " + std::to_string(pass) + "/" + std::to_string(passes), pass, passes, seconds, columns);
}

std::string TerminalBar::line(const std::string& label, const std::string& status, int pass, int passes, double seconds,
                              int columns) {
    char clock[32];
    std::snprintf(clock, sizeof clock, "  %.1f s", seconds);
    // A long output name in "writing NAME" is shortened as the label is.
    const std::string tail = " " + shortened(status, 40) + clock;
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    const std::size_t tailLen = tail.size();
    // The bar takes up to 30 columns, at least 6; the label what is left,
    // shortened when it must be; a very narrow terminal gets no bar.
    const std::size_t brackets = 3;  // " [" and "]"
    const std::size_t fewest = 6;
    std::size_t barWidth = 0;
    std::string name = label;
    if (room >= tailLen + brackets + fewest + 8) {
        const std::size_t free = room - tailLen - brackets;
        barWidth = free > name.size() + 30 ? 30 : free > name.size() + fewest ? free - name.size() : fewest;
        name = shortened(name, free - barWidth);
    } else {
        name = room > tailLen + 8 ? shortened(name, room - tailLen) : "";
    }
    std::string out = name;
    if (barWidth > 0) {
        const std::size_t filled =
            passes > 0 ? static_cast<std::size_t>(pass) * barWidth / static_cast<std::size_t>(passes) : 0;
        out += (out.empty() ? "[" : " [") + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
    }
    out += name.empty() && barWidth == 0 ? tail.substr(1) : tail;
    return out.size() > room ? out.substr(0, room) : out;
}

void TerminalBar::draw() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const int columns = terminalColumns();
    const std::string text = status_.empty() ? line(label_, pass_, passes_, seconds, columns)
                                             : line(label_, status_, pass_, passes_, seconds, columns);
    // What is left of a longer line before is blanked, within the width.
    const std::size_t room = static_cast<std::size_t>(columns - 1);
    drawn_ = drawn_ > room ? room : drawn_;
    std::fputc('\r', stderr);
    std::fputs(text.c_str(), stderr);
    if (text.size() < drawn_) std::fprintf(stderr, "%*s", static_cast<int>(drawn_ - text.size()), "");
    std::fflush(stderr);
    drawn_ = text.size() > drawn_ ? text.size() : drawn_;
    gDrawn.store(drawn_);
}

}  // namespace orvanel
