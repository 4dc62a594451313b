// orvanel: removes specular highlights from colour image files.
//
//   orvanel [options] INPUT OUTPUT
//   orvanel [options] -o DIR INPUT...
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "file_io.h"
#include "image.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"

#ifndef ORVANEL_VERSION
#define ORVANEL_VERSION "unknown"
#endif

namespace orvanel {
namespace {

const char* const kUsage =
    "Usage: orvanel [options] INPUT OUTPUT\n"
    "       orvanel [options] -o DIR INPUT...\n";

// Stopping on SIGINT, SIGTERM and SIGHUP. The signals are blocked in every
// thread (the engine's threads inherit the mask) and taken by one thread of
// our own with sigwait, so that what is done about them runs as ordinary
// code, never in the middle of creating or renaming a temporary file: the
// table of temporary files is locked for those.
//
// During the removal a signal only asks it to stop: the sink tells the
// engine, the engine throws zRemovalCancelled before its next sweep, and
// the tool unwinds (removing its temporary files, clearing the progress
// bar) and then ends by the signal itself. At any other time, or at a
// second signal, the temporary files are removed at once and the tool
// ends by the signal. Either way the exit status is that of a process
// killed by the signal (a shell shows 130, 143 or 129), no partial or
// temporary file is left, and every existing file is as it was, but for
// the outputs of the files a batch had already finished.
std::atomic<int> gStopSignal{0};     // the signal that asked for a stop, or 0
std::atomic<bool> gRemoving{false};  // a removal is running: it can stop by itself

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

void watchStopSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::unique_lock<std::mutex> lock = lockTemporaries();
        if (gRemoving.load() && gStopSignal.load() == 0) {
            gStopSignal.store(sig);  // the removal stops at its next sweep
            continue;
        }
        removeAllTemporaries();
        endBySignal(sig);
    }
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

void printHelp() {
    std::printf("%s", kUsage);
    std::printf(
        "\n"
        "Removes specular highlights from colour photographs and writes the\n"
        "diffuse image, the same size as the input.\n"
        "\n"
        "Options:\n"
        "  -o DIR               write each INPUT into DIR under its own base name,\n"
        "                       in the format given by --format\n"
        "  --format FMT         output format with -o: png (default), jpg, jpeg,\n"
        "                       tif, tiff, ppm, pfm\n"
        "  --depth 8|16|float   sample depth of every output (see below)\n"
        "  --specular-free FILE also write the specular-free image\n"
        "  --specular FILE      also write the removed component (input - diffuse,\n"
        "                       clamped at 0)\n"
        "  --engine NAME        removal engine:");
    for (const std::string& name : zEngineNames()) std::printf(" %s", name.c_str());
    std::printf(" (default %s)\n", zEngineDefault().c_str());
    std::printf(
        "  --threads N          threads for engines that use them; 0 = as many as\n"
        "                       the cores and the image size make worth it\n"
        "                       (default 0)\n"
        "  --trace              print the removal's threshold trace on standard output\n"
        "  -q, --quiet          no progress bar and no informational messages (the\n"
        "                       bar is drawn only when standard error is a terminal,\n"
        "                       and not with --trace on the same terminal)\n"
        "  -h, --help           show this help\n"
        "  --version            show the version\n"
        "\n"
        "Formats, chosen by file extension (any case): .png (8/16-bit RGB or RGBA),\n"
        ".jpg .jpeg (8-bit), .tif .tiff (8/16-bit RGB or RGBA), .ppm (binary P6,\n"
        "maxval 1-65535), .pfm (colour PF, 32-bit float). Greyscale images are\n"
        "refused: the removal separates highlights by their colour.\n"
        "\n"
        "Values: 8-bit samples are used as they are, 16-bit ones as v/257 and PFM\n"
        "floats as stored, all on a 0-255 scale.\n"
        "\n"
        "Output depth: the input's, unless --depth says otherwise. When the output\n"
        "format cannot hold the input's depth, its nearest is used: JPEG is always\n"
        "8-bit; PNG, TIFF and PPM get 16 bits from a PFM input; PFM is always float.\n"
        "--depth float needs a .pfm output, --depth 16 refuses JPEG, and PFM takes\n"
        "no other depth. 8-bit outputs round to nearest and clamp to 0-255; 16-bit\n"
        "outputs store round(v*257) clamped to 0-65535; NaN or infinite values are\n"
        "written as 0 in integer formats. An alpha channel is carried through\n"
        "unchanged to PNG and TIFF outputs and dropped for the others. JPEG is\n"
        "written at quality 95 without chroma subsampling.\n"
        "\n"
        "Every output appears complete or not at all: it is written to a\n"
        "temporary file beside it and renamed into place, and with several\n"
        "outputs none is replaced until all are written. Each output is checked\n"
        "before the removal starts (its folder exists, a file can be created\n"
        "there, no folder has its name). An output may not be an input file, and\n"
        "two outputs may not be the same file. A symbolic link as output is\n"
        "written through to its target, also a target that does not exist yet;\n"
        "a link loop is refused.\n"
        "\n"
        "Exit status: 0 on success, 1 when a file could not be processed (with\n"
        "several inputs the others are still processed), 2 for a usage error.\n"
        "SIGINT (Ctrl-C), SIGTERM or SIGHUP stop the run within a sweep of the\n"
        "removal, a batch as a whole: no partial or temporary file is left,\n"
        "files not yet replaced keep their contents, and the tool ends as killed\n"
        "by that signal (status 130, 143 or 129 in a shell).\n");
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::vector<std::string> positional;
    std::string outputDir;
    bool haveOutputDir = false;
    bool haveFormat = false;
    Format format = Format::Png;
    bool haveDepth = false;
    Depth depth = Depth::U8;
    std::string specularFree;
    std::string specular;
    std::string engine;
    int threads = 0;
    bool trace = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

int parseThreads(const std::string& text) {
    if (text.empty() || text.size() > 9) throw UsageError("--threads needs a whole number of at least 0, not \"" + text + "\"");
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw UsageError("--threads needs a whole number of at least 0, not \"" + text + "\"");
        v = v * 10 + (c - '0');
    }
    return v;
}

Options parseArguments(int argc, char** argv) {
    Options o;
    o.engine = zEngineDefault();
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                inlineValue = true;
            }
        } else if (arg.compare(0, 2, "-o") == 0 && arg.size() > 2) {
            name = "-o";
            value = arg.substr(2);
            inlineValue = true;
        }
        auto takeValue = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= argc) throw UsageError(name + " needs a value");
            return argv[++i];
        };
        auto noValue = [&]() {
            if (inlineValue) throw UsageError(name + " takes no value");
        };
        if (name == "-h" || name == "--help") {
            noValue();
            o.help = true;
        } else if (name == "--version") {
            noValue();
            o.version = true;
        } else if (name == "-q" || name == "--quiet") {
            noValue();
            o.quiet = true;
        } else if (name == "--trace") {
            noValue();
            o.trace = true;
        } else if (name == "-o") {
            o.outputDir = takeValue();
            o.haveOutputDir = true;
            if (o.outputDir.empty()) throw UsageError("-o needs a folder");
        } else if (name == "--format") {
            std::string f = takeValue();
            if (!formatFromName(f, o.format))
                throw UsageError("unknown format \"" + f + "\" (use png, jpg, jpeg, tif, tiff, ppm or pfm)");
            o.haveFormat = true;
        } else if (name == "--depth") {
            std::string d = takeValue();
            if (d == "8") o.depth = Depth::U8;
            else if (d == "16") o.depth = Depth::U16;
            else if (d == "float") o.depth = Depth::Float;
            else throw UsageError("--depth must be 8, 16 or float, not \"" + d + "\"");
            o.haveDepth = true;
        } else if (name == "--specular-free") {
            o.specularFree = takeValue();
            if (o.specularFree.empty()) throw UsageError("--specular-free needs a file name");
        } else if (name == "--specular") {
            o.specular = takeValue();
            if (o.specular.empty()) throw UsageError("--specular needs a file name");
        } else if (name == "--engine") {
            o.engine = takeValue();
            if (!zEngineKnown(o.engine)) {
                std::string known;
                for (const std::string& n : zEngineNames()) known += (known.empty() ? "" : ", ") + n;
                throw UsageError("unknown engine \"" + o.engine + "\" (available: " + known + ")");
            }
        } else if (name == "--threads") {
            o.threads = parseThreads(takeValue());
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    return o;
}

// One output file: where, in which format and depth, and what it holds.
enum class Content { Diffuse, SpecularFree, Specular };

struct OutputPlan {
    std::string path;
    Format format = Format::Png;
    Content content = Content::Diffuse;
};

// Where the removal's side output goes: the trace to standard output when
// asked for, the progress bar to a terminal, and the specular-free image
// into memory when it is wanted as a file.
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

    bool zCancelRequested() override { return gStopSignal.load() != 0; }

    void zSpecularFree(zGrid& sf) override {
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

    // Removes the bar so that the next message starts on a clean line.
    void finish() {
        if (!progress_ || drawn_ == 0) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_), "");
        std::fflush(stderr);
        drawn_ = 0;
    }

    ~ToolSink() override { finish(); }

    Image specularFree;  // colour only; the caller completes it

private:
    void drawBar(int pass, int passes) {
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

    bool trace_;
    bool progress_;
    bool keep_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::size_t drawn_ = 0;
};

std::string baseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stemOf(const std::string& path) {
    std::string base = baseName(path);
    std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

Depth outputDepth(const Options& o, Format format, Depth input) {
    return o.haveDepth ? o.depth : defaultOutputDepth(format, input);
}

class Tool {
public:
    explicit Tool(const Options& o) : o_(o) {}

    int run() {
        if (o_.haveOutputDir) return runBatch();
        return runSingle();
    }

private:
    // Checks that every output format can hold the depth asked for.
    void checkDepthFor(Format format, const std::string& path) const {
        if (o_.haveDepth && !formatStoresDepth(format, o_.depth)) {
            std::string why = o_.depth == Depth::Float ? "--depth float needs a .pfm output"
                              : format == Format::Jpeg ? "JPEG stores only 8-bit samples"
                                                       : "PFM stores only 32-bit floats (use --depth float)";
            throw UsageError(why + ": " + path);
        }
    }

    OutputPlan planFor(const std::string& path, Content content) const {
        OutputPlan p;
        p.path = path;
        p.content = content;
        if (!formatFromPath(path, p.format))
            throw UsageError(path + ": unknown output format (use .png .jpg .jpeg .tif .tiff .ppm .pfm)");
        checkDepthFor(p.format, path);
        return p;
    }

    int runSingle() {
        if (o_.haveFormat) throw UsageError("--format applies only with -o DIR; otherwise OUTPUT's extension decides");
        if (o_.positional.size() != 2)
            throw UsageError(o_.positional.size() < 2 ? "INPUT and OUTPUT are needed" : "too many arguments (use -o DIR for several inputs)");
        std::vector<OutputPlan> plans;
        plans.push_back(planFor(o_.positional[1], Content::Diffuse));
        if (!o_.specularFree.empty()) plans.push_back(planFor(o_.specularFree, Content::SpecularFree));
        if (!o_.specular.empty()) plans.push_back(planFor(o_.specular, Content::Specular));
        for (std::size_t i = 0; i < plans.size(); ++i)
            for (std::size_t j = i + 1; j < plans.size(); ++j)
                if (sameFile(identify(plans[i].path), identify(plans[j].path)))
                    throw UsageError("two outputs name the same file: " + plans[i].path + " and " + plans[j].path);
        inputs_ = {o_.positional[0]};
        return processGuarded(o_.positional[0], plans, "") ? 0 : 1;
    }

    int runBatch() {
        if (!o_.specularFree.empty() || !o_.specular.empty())
            throw UsageError("--specular-free and --specular need a single INPUT OUTPUT pair, not -o DIR");
        if (o_.positional.empty()) throw UsageError("no INPUT given");
        checkDepthFor(o_.format, "--format " + std::string(formatName(o_.format)));
        struct stat st;
        if (::stat(o_.outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error(o_.outputDir, "the output folder does not exist");
            return 1;
        }
        inputs_ = o_.positional;
        std::string dir = o_.outputDir;
        if (dir.back() != '/') dir += '/';
        bool allGood = true;
        std::vector<FileIdentity> written;
        std::vector<std::string> writtenFrom;
        const std::size_t n = o_.positional.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& input = o_.positional[i];
            OutputPlan plan;
            plan.path = dir + stemOf(input) + formatExtension(o_.format);
            plan.format = o_.format;
            FileIdentity id = identify(plan.path);
            bool clash = false;
            for (std::size_t k = 0; k < written.size(); ++k)
                if (sameFile(id, written[k])) {
                    error(input, "its output " + plan.path + " would replace the result of " + writtenFrom[k]);
                    clash = true;
                    break;
                }
            if (clash) {
                allGood = false;
                continue;
            }
            std::string label = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + baseName(input);
            if (processGuarded(input, {plan}, label)) {
                written.push_back(identify(plan.path));
                writtenFrom.push_back(input);
            } else {
                allGood = false;
            }
        }
        return allGood ? 0 : 1;
    }

    void error(const std::string& file, const std::string& reason) const {
        std::fprintf(stderr, "orvanel: error: %s: %s\n", file.c_str(), reason.c_str());
    }

    // The boundary for one input: whatever goes wrong is reported against
    // the file, and nothing of its outputs is left behind.
    bool processGuarded(const std::string& input, const std::vector<OutputPlan>& plans, const std::string& label) {
        try {
            process(input, plans, label.empty() ? baseName(input) : label);
            return true;
        } catch (const UsageError&) {
            throw;
        } catch (const zRemovalCancelled&) {
            throw;  // the whole run stops
        } catch (...) {
            std::string file = input;
            std::string reason = failureReason(std::current_exception(), file);
            std::fflush(stdout);
            error(file, reason);
            return false;
        }
    }

    void process(const std::string& input, const std::vector<OutputPlan>& plans, const std::string& label) {
        Format inputFormat;
        if (!formatFromPath(input, inputFormat))
            throw ImageError("unsupported file type (use .png .jpg .jpeg .tif .tiff .ppm .pfm)");
        // Refused before anything is read or computed: an output that is
        // one of the inputs would destroy it.
        for (const OutputPlan& p : plans)
            for (const std::string& in : inputs_) {
                FileIdentity a = identify(p.path), b = identify(in);
                if (a.exists && b.exists && sameFile(a, b)) throw FileError(p.path, "refusing to write over the input file " + in);
            }
        // Each output's temporary file is made now, so that one that cannot
        // be written is reported before the work. The side outputs come
        // first: the main output is the last to be replaced.
        OutputSet outputs;
        for (std::size_t i = plans.size(); i-- > 0;) outputs.reserve(plans[i].path);

        const auto start = std::chrono::steady_clock::now();
        Image image = readImageFile(input, inputFormat);

        zGrid src, diffuse;
        src.zAllocate(image.height, image.width);
        for (int y = 0; y < image.height; ++y) {
            zPixelRec* row = src.zRow(y);
            const float* in = image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
            for (int x = 0; x < image.width; ++x) {
                row[x].r = in[3 * x];
                row[x].g = in[3 * x + 1];
                row[x].b = in[3 * x + 2];
            }
        }
        bool keepSpecularFree = false;
        for (const OutputPlan& p : plans) keepSpecularFree = keepSpecularFree || p.content == Content::SpecularFree;
        // The bar would be torn apart by a trace on the same terminal.
        const bool progress = !o_.quiet && ::isatty(2) && !(o_.trace && ::isatty(1));
        ToolSink sink(o_.trace, progress, keepSpecularFree, label);
        // A signal that came as the removal ended (or failed) still stops
        // the run.
        auto removalEnded = [] {
            std::unique_lock<std::mutex> lock = lockTemporaries();
            gRemoving.store(false);
            if (gStopSignal.load() != 0) throw zRemovalCancelled();
        };
        gRemoving.store(true);
        try {
            zRunEngine(o_.engine, o_.threads, src, diffuse, sink);
        } catch (...) {
            removalEnded();
            throw;
        }
        removalEnded();
        if (o_.trace) std::fflush(stdout);
        sink.finish();

        // Every output has the input's size and alpha.
        auto shaped = [&](std::vector<float> rgb) {
            Image out;
            out.width = image.width;
            out.height = image.height;
            out.depth = image.depth;
            out.hasAlpha = image.hasAlpha;
            out.alphaAssociated = image.alphaAssociated;
            out.alpha = image.alpha;
            out.rgb = std::move(rgb);
            return out;
        };
        for (std::size_t i = plans.size(); i-- > 0;) {
            const OutputPlan& p = plans[i];
            std::vector<float> rgb(image.rgb.size());
            if (p.content == Content::SpecularFree) {
                rgb = sink.specularFree.rgb;
            } else {
                for (int y = 0; y < image.height; ++y) {
                    const zPixelRec* row = diffuse.zRow(y);
                    float* out = rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
                    const float* in = image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
                    for (int x = 0; x < image.width; ++x) {
                        const float d[3] = {row[x].r, row[x].g, row[x].b};
                        for (int c = 0; c < 3; ++c) {
                            if (p.content == Content::Diffuse) {
                                out[3 * x + c] = d[c];
                            } else {
                                // NaN compares false and becomes 0 too.
                                const float s = in[3 * x + c] - d[c];
                                out[3 * x + c] = s > 0.0f ? s : 0.0f;
                            }
                        }
                    }
                }
            }
            Image result = shaped(std::move(rgb));
            outputs.stage(p.path, encodeImage(p.format, result, outputDepth(o_, p.format, image.depth)));
        }
        outputs.commit();

        if (!o_.quiet) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::string names;
            for (const OutputPlan& p : plans) names += (names.empty() ? "" : ", ") + p.path;
            std::fprintf(stderr, "orvanel: %s -> %s (%dx%d, %.1f s)\n", input.c_str(), names.c_str(), image.width,
                         image.height, seconds);
        }
    }

    const Options& o_;
    std::vector<std::string> inputs_;  // every input of this run: none may be overwritten
};

}  // namespace
}  // namespace orvanel

int main(int argc, char** argv) {
    using namespace orvanel;
    startStopWatcher();
    try {
        Options o = parseArguments(argc, argv);
        if (o.help) {
            printHelp();
            return 0;
        }
        if (o.version) {
            std::printf("orvanel %s\n", ORVANEL_VERSION);
            return 0;
        }
        Tool tool(o);
        return tool.run();
    } catch (const zRemovalCancelled&) {
        // Everything of the file in hand has been unwound: its temporary
        // files are gone and the bar is cleared.
        std::fflush(stdout);
        endBySignal(gStopSignal.load() != 0 ? gStopSignal.load() : SIGINT);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "orvanel: error: %s\n%sTry 'orvanel --help' for more information.\n", e.what(), kUsage);
        return 2;
    } catch (...) {
        // Anything outside a file's own boundary (memory exhausted while
        // reading the command line, say).
        std::string file = "orvanel";
        std::string reason = failureReason(std::current_exception(), file);
        std::fprintf(stderr, "orvanel: error: %s: %s\n", file.c_str(), reason.c_str());
        return 1;
    }
}
