#include "driver.h"

#include <errno.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <cstring>
#include <thread>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "file_io.h"
#include "image.h"
#include "input_file.h"
#include "progress.h"
#include "stop_signals.h"
#include "zAllDark.h"
#include "zEngines.h"
#include "zFastRemoval.h"
#include "zHighlightRemoval.h"

namespace orvanel {
namespace {

// The hardware threads this process may run on: those of its CPU affinity
// (taskset, a container's cpuset), which std::thread::hardware_concurrency
// does not see, else the machine's.
int usableThreads() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// One output file: where, in which format and depth, and what it holds.
enum class Content { Diffuse, SpecularFree, Specular };

struct OutputPlan {
    std::string path;
    Format format = Format::Png;
    Content content = Content::Diffuse;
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

// "-" stands for standard input as INPUT and standard output as OUTPUT.
bool isStdio(const std::string& path) { return path == "-"; }

std::string shown(const std::string& path, bool output) {
    return isStdio(path) ? (output ? "standard output" : "standard input") : path;
}

void writeStandardOutput(const std::vector<std::uint8_t>& bytes) {
    std::fflush(stdout);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("-", std::string("cannot write standard output: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Makes the folder and any missing folders above it, as mkdir -p does.
void makeFolders(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw FileError(dir, "it exists and is not a folder");
        return;
    }
    const std::size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) makeFolders(dir.substr(0, slash));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw FileError(dir, std::string("cannot create the output folder: ") + std::strerror(errno));
}

// The extension of a name without its dot ("" when it has none).
std::string extensionOf(const std::string& path) {
    std::string base = baseName(path);
    std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? "" : base.substr(dot + 1);
}

std::string fillTemplate(const std::string& t, const std::string& input, Format format) {
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        if (t.compare(i, 6, "{stem}") == 0) {
            out += stemOf(input);
            i += 6;
        } else if (t.compare(i, 5, "{ext}") == 0) {
            out += extensionOf(input);
            i += 5;
        } else if (t.compare(i, 8, "{format}") == 0) {
            out += formatExtension(format) + 1;
            i += 8;
        } else {
            out += t[i++];
        }
    }
    return out;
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
                              : !formatStoresDepth(format, Depth::U16) ? std::string(formatName(format)) + " stores only 8-bit samples"
                                                       : "PFM stores only 32-bit floats (use --depth float)";
            throw UsageError(why + ": " + path);
        }
    }

    OutputPlan planFor(const std::string& path, Content content) const {
        OutputPlan p;
        p.path = path;
        p.content = content;
        if (isStdio(path)) {
            // Standard output has no name to take a format from.
            if (content != Content::Diffuse) throw UsageError("only OUTPUT can be - (standard output)");
            if (o_.trace) throw UsageError("--trace prints on standard output, which - as OUTPUT takes for the image");
            if (::isatty(1)) throw UsageError("refusing to write image data to a terminal (redirect standard output)");
            p.format = o_.format;
            checkDepthFor(p.format, "--format " + std::string(formatName(p.format)));
            return p;
        }
        if (!formatFromPath(path, p.format))
            throw UsageError(path + ": unknown output format (use " + formatExtensionList() + ")");
        checkDepthFor(p.format, path);
        return p;
    }

    int runSingle() {
        if (o_.positional.size() != 2)
            throw UsageError(o_.positional.size() < 2 ? "INPUT and OUTPUT are needed" : "too many arguments (use -o DIR for several inputs)");
        if (o_.haveFormat && !isStdio(o_.positional[1]))
            throw UsageError("--format applies only with -o DIR or - as OUTPUT; otherwise OUTPUT's extension decides");
        if (!o_.nameTemplate.empty()) throw UsageError("--name applies only with -o DIR");
        if (o_.haveJobs) throw UsageError("-j applies only with -o DIR (several inputs)");
        std::vector<OutputPlan> plans;
        plans.push_back(planFor(o_.positional[1], Content::Diffuse));
        if (!o_.specularFree.empty()) plans.push_back(planFor(o_.specularFree, Content::SpecularFree));
        if (!o_.specular.empty()) plans.push_back(planFor(o_.specular, Content::Specular));
        for (std::size_t i = 0; i < plans.size(); ++i)
            for (std::size_t j = i + 1; j < plans.size(); ++j)
                if (!isStdio(plans[i].path) && !isStdio(plans[j].path) &&
                    sameFile(identify(plans[i].path), identify(plans[j].path)))
                    throw UsageError("two outputs name the same file: " + plans[i].path + " and " + plans[j].path);
        inputs_ = {o_.positional[0]};
        if (o_.noClobber && keepsExisting(o_.positional[0], plans)) return 0;
        return processGuarded(o_.positional[0], plans, "") ? 0 : 1;
    }

    int runBatch() {
        if (!o_.specularFree.empty() || !o_.specular.empty())
            throw UsageError("--specular-free and --specular need a single INPUT OUTPUT pair, not -o DIR");
        if (o_.positional.empty()) throw UsageError("no INPUT given");
        for (const std::string& input : o_.positional)
            if (isStdio(input)) throw UsageError("- (standard input) needs a single INPUT OUTPUT pair, not -o DIR");
        checkDepthFor(o_.format, "--format " + std::string(formatName(o_.format)));
        if (o_.trace && o_.jobs != 1)
            throw UsageError("--trace needs -j 1: the traces of several inputs at once would be mixed");
        const auto start = std::chrono::steady_clock::now();
        std::string dir = o_.outputDir;
        if (dir.back() != '/') dir += '/';
        const std::string nameTemplate = o_.nameTemplate.empty() ? "{stem}.{format}" : o_.nameTemplate;
        // Every name first: one that the command line makes wrong is a
        // usage error before any folder is made.
        std::vector<OutputPlan> plans;
        for (const std::string& input : o_.positional) {
            OutputPlan plan;
            plan.path = dir + fillTemplate(nameTemplate, input, o_.format);
            // A name with an image extension of its own is written in that
            // format; --format, when given, must agree with it.
            plan.format = o_.format;
            Format named;
            if (formatFromPath(plan.path, named)) {
                if (o_.haveFormat && named != o_.format)
                    throw UsageError("--name gives " + baseName(plan.path) + ", which is not " + formatName(o_.format));
                plan.format = named;
                checkDepthFor(plan.format, plan.path);
            }
            plans.push_back(plan);
        }
        try {
            makeFolders(o_.outputDir);
        } catch (const FileError& e) {
            error(e.path(), e.what());
            return 1;
        }
        inputs_ = o_.positional;
        const std::size_t n = o_.positional.size();
        const std::size_t jobs = jobsFor(n);
        // Each job's removal gets its share of the hardware threads; with
        // one job the engine's own choice stands.
        if (jobs > 1) {
            threadShare_ = std::max(1, usableThreads() / static_cast<int>(jobs));
            progressBar_ = false;  // one bar for one file; several would tear each other apart
        }
        BatchState state;
        state.order = batchOrder(plans, jobs);
        state.finished.assign(n, false);
        std::vector<std::thread> workers;
        auto work = [&] {
            try {
                runBatchJobs(plans, state);
            } catch (...) {
                std::lock_guard<std::mutex> lock(state.mutex);
                if (!state.ended) state.ended = std::current_exception();
                state.next = n;  // no one starts another file
                state.changed.notify_all();
            }
        };
        try {
            for (std::size_t j = 1; j < jobs; ++j) workers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those there are do the work.
        }
        work();
        for (std::thread& t : workers) t.join();
        // A stop signal or a usage error ends the run once every job has
        // unwound (the files in hand left nothing behind).
        if (state.ended) std::rethrow_exception(state.ended);
        if (stopSignal() != 0) throw zRemovalCancelled();
        const std::size_t done = state.done, failed = state.failed, skipped = state.skipped;
        if (!o_.quiet) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "orvanel: %zu done, %zu failed, %zu skipped, %.1f s in all\n", done, failed, skipped,
                         seconds);
        }
        return failed == 0 ? 0 : 1;
    }

    // What the jobs of a batch share, under `mutex`: the next input to
    // take, the inputs finished, the outputs written (none may replace
    // another's), the counts, and what ended the run.
    struct BatchState {
        std::mutex mutex;
        std::condition_variable changed;  // an input finished
        std::vector<std::size_t> order;   // the inputs in the order they are taken
        std::vector<bool> finished;       // by input
        std::size_t next = 0;             // in `order`
        std::size_t done = 0, failed = 0, skipped = 0;
        std::vector<FileIdentity> written;
        std::vector<std::string> writtenFrom;
        std::exception_ptr ended;
    };

    // The inputs a batch runs at once: -j as given (0: one per usable
    // hardware thread, which measured best: bench/batch_bench.py), never more than there are inputs.
    std::size_t jobsFor(std::size_t inputs) const {
        std::size_t jobs = static_cast<std::size_t>(o_.jobs);
        if (jobs == 0) jobs = static_cast<std::size_t>(usableThreads());
        jobs = std::min(jobs, inputs);
        if (o_.verbose && jobs > 1) std::fprintf(stderr, "orvanel: %zu inputs at once\n", jobs);
        return std::max<std::size_t>(jobs, 1);
    }

    // The order the jobs take the inputs in. One job takes them as given.
    // Several take the largest files first: the last to start are then the
    // quick ones, so that the jobs end close together instead of all but
    // one waiting for a big photo (measured: 11.0x against 9.4x the one-
    // thread rate on 15 cores). An input whose output name an earlier
    // input has too comes after all the others, in the given order: it
    // waits for that input's outcome, so that the same one is refused as
    // one at a time (the earlier one's result, when it succeeded, stays).
    std::vector<std::size_t> batchOrder(const std::vector<OutputPlan>& plans, std::size_t jobs) const {
        const std::size_t n = plans.size();
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        if (jobs <= 1) return order;
        std::vector<long long> size(n, 0);
        std::vector<bool> later(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            struct stat st;
            if (::stat(o_.positional[i].c_str(), &st) == 0) size[i] = static_cast<long long>(st.st_size);
            for (std::size_t j = 0; j < i && !later[i]; ++j) later[i] = plans[j].path == plans[i].path;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (later[a] != later[b]) return !later[a];
            return !later[a] && size[a] > size[b];
        });
        return order;
    }

    // One job: takes the inputs in order, one at a time, until none is left
    // or a stop signal came. With a single job this is the batch in order.
    void runBatchJobs(const std::vector<OutputPlan>& plans, BatchState& state) {
        const std::size_t n = plans.size();
        for (;;) {
            std::unique_lock<std::mutex> lock(state.mutex);
            if (state.next >= n || stopSignal() != 0) return;
            const std::size_t i = state.order[state.next++];
            const std::string& input = o_.positional[i];
            const OutputPlan& plan = plans[i];
            // An earlier input of the same output name is taken before
            // this one: its outcome decides.
            for (std::size_t j = 0; j < i; ++j)
                if (plans[j].path == plan.path)
                    state.changed.wait(lock, [&] { return state.finished[j] || stopSignal() != 0 || state.ended; });
            if (stopSignal() != 0 || state.ended) return;
            // An output that would replace another input's result: one
            // written already, under any name for the same file.
            FileIdentity id = identify(plan.path);
            std::string clashWith;
            for (std::size_t k = 0; k < state.written.size() && clashWith.empty(); ++k)
                if (sameFile(id, state.written[k])) clashWith = state.writtenFrom[k];
            auto finish = [&] {
                state.finished[i] = true;
                state.changed.notify_all();
            };
            if (!clashWith.empty()) {
                error(input, "its output " + plan.path + " would replace the result of " + clashWith);
                ++state.failed;
                finish();
                continue;
            }
            if (o_.noClobber && keepsExisting(input, {plan})) {
                ++state.skipped;
                finish();
                continue;
            }
            lock.unlock();
            std::string label = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + baseName(input);
            bool ok = false;
            try {
                ok = processGuarded(input, {plan}, label);
            } catch (...) {
                lock.lock();
                finish();
                throw;
            }
            lock.lock();
            if (ok) {
                state.written.push_back(identify(plan.path));
                state.writtenFrom.push_back(input);
                ++state.done;
            } else {
                ++state.failed;
            }
            finish();
        }
    }

    // With --no-clobber: true (and said so) when an output of `input`
    // exists already, which keeps it and skips the input.
    bool keepsExisting(const std::string& input, const std::vector<OutputPlan>& plans) const {
        for (const OutputPlan& p : plans) {
            struct stat st;
            if (isStdio(p.path) || ::lstat(p.path.c_str(), &st) != 0) continue;
            if (!o_.quiet)
                std::fprintf(stderr, "orvanel: %s: skipped, its output %s exists (--no-clobber)\n",
                             shown(input, false).c_str(), p.path.c_str());
            return true;
        }
        return false;
    }

    void error(const std::string& file, const std::string& reason) const {
        std::fprintf(stderr, "orvanel: error: %s: %s\n", file.c_str(), reason.c_str());
    }

    // What a reader or writer left out of an otherwise sound file.
    void warning(const std::string& file, const std::string& what) const {
        std::fprintf(stderr, "orvanel: warning: %s: %s\n", file.c_str(), what.c_str());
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
            if (o_.throwFailures) throw;
            std::string file = input;
            std::string reason = failureReason(std::current_exception(), file);
            std::fflush(stdout);
            error(file, reason);
            return false;
        }
    }

    void process(const std::string& input, const std::vector<OutputPlan>& plans, const std::string& label) {
        Format inputFormat = Format::Png;
        const bool named = !isStdio(input) && formatFromPath(input, inputFormat);
        if (!isStdio(input) && !named && !isStreamInput(input))  // a stream without one: its signature
            throw ImageError("unsupported file type (use " + formatExtensionList() + ")");
        // Refused before anything is read or computed: an output that is
        // one of the inputs would destroy it.
        for (const OutputPlan& p : plans)
            for (const std::string& in : inputs_) {
                if (isStdio(p.path) || isStdio(in)) continue;
                FileIdentity a = identify(p.path), b = identify(in);
                if (a.exists && b.exists && sameFile(a, b)) throw FileError(p.path, "refusing to write over the input file " + in);
            }
        // Each output's temporary file is made now, so that one that cannot
        // be written is reported before the work. The side outputs come
        // first: the main output is the last to be replaced.
        OutputSet outputs;
        for (std::size_t i = plans.size(); i-- > 0;)
            if (!isStdio(plans[i].path)) outputs.reserve(plans[i].path);

        const auto start = std::chrono::steady_clock::now();
        Image image;
        image = isStdio(input) ? readStandardInputImage(inputFormat) : readImageInput(input, inputFormat, named);
        for (const std::string& w : image.warnings) warning(shown(input, false), w);
        for (const OutputPlan& p : plans) {
            try {
                checkFormatHolds(p.format, image.width, image.height);
            } catch (const ImageError& e) {
                throw FileError(p.path, e.what());
            }
        }
        // PFM files of other tools hold 0-1; the core works on 0-255.
        if (inputFormat == Format::Pfm && o_.floatRange == 1)
            for (float& v : image.rgb) v = v * 255.0f;
        const int threads = threadsFor(image);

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
        const bool progress = progressBar_ && !o_.quiet && ::isatty(2) && !(o_.trace && ::isatty(1));
        ToolSink sink(o_.trace, progress, keepSpecularFree, label);
        sink.stopRequested = o_.stopRequested;
        // A signal that came as the removal ended (or failed) still stops
        // the run.
        beginRemoval();
        try {
            zRunEngine(o_.engine, threads, src, diffuse, sink);
        } catch (...) {
            endRemoval();
            throw;
        }
        endRemoval();
        if (o_.trace) std::fflush(stdout);
        sink.finish();
        // Every pixel dark: nothing was changed, and the likely cause is an
        // image on a 0-1 scale.
        if (zAllDark(src))
            std::fprintf(stderr,
                         "orvanel: warning: %s: every pixel is dark (all samples below 10 of 255), so the result "
                         "is the input; the values are likely on a 0-1 scale, and the removal expects 0-255%s\n",
                         shown(input, false).c_str(),
                         inputFormat == Format::Pfm && o_.floatRange == 255
                             ? " (--float-range 255 takes PFM values as stored; the default reads 0-1)"
                             : "");

        // Every output has the input's size and alpha.
        auto shaped = [&](std::vector<float> rgb) {
            Image out;
            out.width = image.width;
            out.height = image.height;
            out.depth = image.depth;
            out.hasAlpha = image.hasAlpha;
            out.alphaAssociated = image.alphaAssociated;
            out.alpha = image.alpha;
            out.icc = image.icc;
            out.orientation = image.orientation;
            out.rgb = std::move(rgb);
            return out;
        };
        std::vector<std::uint8_t> toStdout;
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
            if (p.format == Format::Pfm && o_.floatRange == 1)
                for (float& v : rgb) v = v / 255.0f;
            Image result = shaped(std::move(rgb));
            std::vector<std::string> left;
            std::vector<std::uint8_t> bytes =
                encodeImage(p.format, result, outputDepth(o_, p.format, image.depth), o_.quality, &left);
            for (const std::string& w : left) warning(shown(p.path, true), w);
            if (isStdio(p.path)) toStdout = std::move(bytes);
            else outputs.stage(p.path, bytes);
        }
        if (o_.stopRequested && o_.stopRequested(false)) throw zRemovalCancelled();
        outputs.commit();
        // Standard output cannot be renamed into place: it gets the image
        // only once everything else has succeeded.
        if (!toStdout.empty()) writeStandardOutput(toStdout);

        if (!o_.quiet) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::string names;
            for (const OutputPlan& p : plans) names += (names.empty() ? "" : ", ") + shown(p.path, true);
            std::fprintf(stderr, "orvanel: %s -> %s (%dx%d, %.1f s)\n", shown(input, false).c_str(), names.c_str(), image.width,
                         image.height, seconds);
        }
    }

    // --threads above the machine's hardware threads only adds threads that
    // wait for one another: it is capped (results do not depend on it).
    int threadsFor(const Image& image) const {
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        int threads = o_.threads;
        if (hardware > 0 && threads > hardware) {
            if (o_.verbose)
                std::fprintf(stderr, "orvanel: note: --threads %d is more than the %d hardware threads; using %d\n",
                             threads, hardware, hardware);
            threads = hardware;
        }
        // A job of a batch run with -j takes no more than its share.
        const int automatic = zFastAutomaticThreads(image.height, image.width);
        const int shared = threads == 0 && threadShare_ > 0 && automatic > threadShare_ ? threadShare_ : 0;
        if (o_.verbose) {
            // The literal engine runs on the calling thread alone.
            const bool threaded = o_.engine == "fast";
            const int used = !threaded ? 1 : threads > 0 ? threads : shared > 0 ? shared : automatic;
            std::string how = used == 1 ? "1 thread" : std::to_string(used) + " threads";
            if (threaded && threads == 0)
                how += shared > 0 ? " (its share of the hardware threads)" : " (the number that pays for this size)";
            std::fprintf(stderr, "orvanel: %dx%d, engine %s, %s\n", image.width, image.height, o_.engine.c_str(),
                         how.c_str());
        }
        return shared > 0 ? shared : threads;
    }

    const Options& o_;
    int threadShare_ = 0;       // a batch job's most threads (0: no limit)
    bool progressBar_ = true;   // false when several jobs run at once
    std::vector<std::string> inputs_;  // every input of this run: none may be overwritten
};

}  // namespace

int runTool(const Options& options) {
    Tool tool(options);
    return tool.run();
}

}  // namespace orvanel
