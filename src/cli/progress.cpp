#include "progress.h"

#include <cstdio>
#include <cstring>

namespace orvanel {

void ToolSink::zSpecularFree(zGrid& sf) {
    if (!keep_) return;
    specularFree.rgb.resize(static_cast<std::size_t>(sf.maxY) * sf.maxX * 3);
    for (int y = 0; y < sf.maxY; ++y) {
        const zPixelRec* row = sf.zRow(y);
        float* out = specularFree.rgb.data() + static_cast<std::size_t>(y) * sf.maxX * 3;
        for (int x = 0; x < sf.maxX; ++x) {
            out[3 * x] = row[x].r;
            out[3 * x + 1] = row[x].g;
            out[3 * x + 2] = row[x].b;
        }
    }
}

void ToolSink::finish() {
    if (!progress_ || drawn_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_), "");
    std::fflush(stderr);
    drawn_ = 0;
}

void ToolSink::drawBar(int pass, int passes) {
    const int width = 30;
    const int filled = passes > 0 ? pass * width / passes : 0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    char line[512];
    int n = std::snprintf(line, sizeof line, "\r%s [%s] pass %d/%d  %.1f s", label_.c_str(), bar, pass, passes,
                          seconds);
    if (n < 0) return;
    std::size_t len = std::strlen(line) - 1;  // without the \r
    std::fputs(line, stderr);
    if (len < drawn_) std::fprintf(stderr, "%*s", static_cast<int>(drawn_ - len), "");
    std::fflush(stderr);
    drawn_ = len > drawn_ ? len : drawn_;
}

}  // namespace orvanel
