#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_flow.h"
#include "file_io.h"
#include "image.h"
#include "progress.h"
#include "stop_signals.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"

namespace orvanel {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::string baseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stemOf(const std::string& path) {
    std::string base = baseName(path);
    std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string shown(const std::string& path, bool output) { return shownName(path, output); }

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

// What the tool does with the file flow's reports: messages on standard
// error (by -q and -v), the trace on standard output, the progress bar on
// a terminal, and the stop signals around the removal.
class ToolControl : public FileControl {
public:
    ToolControl(const Options& o, bool progressBar, std::string label)
        : o_(o), progressBar_(progressBar), label_(std::move(label)) {}

    void trace(const char* text) override { std::fputs(text, stdout); }

    // The bar lives from the reading of the input to the writing of its
    // last output.
    void stepBegins(Step step, const std::string& file) override {
        if (step == Step::Reading) {
            if (bar_) bar_->step("reading", false);
            else startBar("reading");
        } else if (bar_) {
            bar_->step("writing " + baseName(file), true);
        }
    }

    void removalBegins() override {
        startBar();
        if (bar_) bar_->passDone(0, zHighlightRemoval::zPassCount);
        // A signal that comes as the removal ends (or fails) still stops
        // the run.
        beginRemoval();
    }

    void removalEnds(bool) override {
        try {
            endRemoval();
        } catch (...) {
            bar_.reset();
            throw;
        }
        if (o_.trace) std::fflush(stdout);
    }

    void passDone(int pass, int passes) override {
        if (bar_) bar_->passDone(pass, passes);
    }

    // A signal is taken by the stop watcher, which stops the removal
    // through this; at any other time it removes the temporary files and
    // ends the tool itself.
    bool stopRequested(bool often) override { return often && stopSignal() != 0; }

    void note(const std::string& text) override {
        if (o_.verbose) say("orvanel: " + text + "\n");
    }

    void warning(const std::string& file, const std::string& what) override {
        say("orvanel: warning: " + file + ": " + what + "\n");
    }

    void failed(const std::string& file, const std::string& reason) override {
        bar_.reset();
        std::fflush(stdout);
        std::fprintf(stderr, "orvanel: error: %s: %s\n", file.c_str(), reason.c_str());
    }

    void skipped(const std::string& input, const std::string& output) override {
        if (!o_.quiet)
            std::fprintf(stderr, "orvanel: %s: skipped, its output %s exists (--no-clobber)\n",
                         shown(input, false).c_str(), output.c_str());
    }

    void finished(const FileJob& job, int width, int height, double seconds) override {
        bar_.reset();
        if (o_.quiet) return;
        std::string names;
        for (const FileOutput& p : job.outputs) names += (names.empty() ? "" : ", ") + shown(p.path, true);
        std::fprintf(stderr, "orvanel: %s -> %s (%dx%d, %.1f s)\n", shown(job.input, false).c_str(), names.c_str(),
                     width, height, seconds);
    }

private:
    void startBar(const std::string& status = std::string()) {
        // The bar would be torn apart by a trace on the same terminal.
        if (!bar_ && progressBar_ && !o_.quiet && ::isatty(2) && !(o_.trace && ::isatty(1)))
            bar_.reset(new TerminalBar(label_, status));
    }

    // A message on standard error, under the bar when there is one.
    void say(const std::string& text) {
        if (bar_) bar_->print(text);
        else std::fputs(text.c_str(), stderr);
    }

    const Options& o_;
    bool progressBar_;
    std::string label_;
    std::unique_ptr<TerminalBar> bar_;
};

// The command line's checks of what goes with what, the batch's schedule,
// and the one file flow under each input.
class Tool {
public:
    explicit Tool(const Options& o) : o_(o) {}

    int run() {
        if (o_.haveOutputDir) return runBatch();
        return runSingle();
    }

private:
    FileOutput planFor(const std::string& path, Content content) const {
        if (isStdio(path)) {
            // Standard output has no name to take a format from.
            if (content != Content::Diffuse) throw UsageError("only OUTPUT can be - (standard output)");
            if (o_.trace) throw UsageError("--trace prints on standard output, which - as OUTPUT takes for the image");
            if (::isatty(1)) throw UsageError("refusing to write image data to a terminal (redirect standard output)");
            FileOutput p;
            p.path = path;
            p.content = content;
            p.format = o_.format;
            p.haveDepth = o_.haveDepth;
            p.depth = o_.depth;
            p.quality = o_.quality;
            checkDepth(p.format, o_.haveDepth, o_.depth, "--format " + std::string(formatName(p.format)));
            return p;
        }
        return plannedOutput(path, content, o_.haveDepth, o_.depth, o_.quality);
    }

    // The job of one input, but for its outputs.
    FileJob jobFor(const std::string& input) const {
        FileJob job;
        job.input = input;
        job.engine = o_.engine;
        job.threads = threads_;
        job.threadShare = threadShare_;
        job.floatRange = o_.floatRange;
        job.noClobber = o_.noClobber;
        job.trace = o_.trace;
        job.protectedInputs = &inputs_;
        return job;
    }

    int runSingle() {
        if (o_.positional.size() != 2)
            throw UsageError(o_.positional.size() < 2 ? "INPUT and OUTPUT are needed"
                                                      : "too many arguments (for several inputs, the last must be a "
                                                        "folder, or use -o DIR)");
        if (o_.haveFormat && !isStdio(o_.positional[1]))
            throw UsageError(
                "--format applies only with -o DIR, a folder as OUTPUT or - as OUTPUT; otherwise OUTPUT's extension "
                "decides");
        if (!o_.nameTemplate.empty()) throw UsageError("--name applies only with -o DIR or a folder as OUTPUT");
        if (o_.haveJobs) throw UsageError("-j applies only with -o DIR or a folder as OUTPUT (several inputs)");
        std::vector<FileOutput> outputs;
        outputs.push_back(planFor(o_.positional[1], Content::Diffuse));
        if (!o_.specularFree.empty()) outputs.push_back(planFor(o_.specularFree, Content::SpecularFree));
        if (!o_.specular.empty()) outputs.push_back(planFor(o_.specular, Content::Specular));
        checkOutputsDistinct(outputs);
        capThreads();
        FileJob job = jobFor(o_.positional[0]);
        job.outputs = std::move(outputs);
        identifyInputs({o_.positional[0]});
        ToolControl control(o_, true, baseName(job.input));
        return processFile(job, control) == FileOutcome::Failed ? 1 : 0;
    }

    int runBatch() {
        if (!o_.specularFree.empty() || !o_.specular.empty())
            throw UsageError(std::string("--specular-free and --specular need a single INPUT OUTPUT pair, not ") +
                             (o_.outputDirFromLast ? "a folder as OUTPUT" : "-o DIR"));
        if (o_.positional.empty()) throw UsageError("no INPUT given");
        for (const std::string& input : o_.positional)
            if (isStdio(input))
                throw UsageError(std::string("- (standard input) needs a single INPUT OUTPUT pair, not ") +
                                 (o_.outputDirFromLast ? "a folder as OUTPUT" : "-o DIR"));
        checkDepth(o_.format, o_.haveDepth, o_.depth, "--format " + std::string(formatName(o_.format)));
        if (o_.trace && o_.jobs != 1)
            throw UsageError("--trace needs -j 1: the traces of several inputs at once would be mixed");
        const auto start = std::chrono::steady_clock::now();
        std::string dir = o_.outputDir;
        if (dir.back() != '/') dir += '/';
        const std::string nameTemplate = o_.nameTemplate.empty() ? "{stem}.{format}" : o_.nameTemplate;
        // Every name first: one that the command line makes wrong is a
        // usage error before any folder is made.
        std::vector<FileOutput> plans;
        std::vector<std::size_t> earlier;  // by input: the last input before it with the same output name
        std::unordered_map<std::string, std::size_t> lastOfName;
        for (const std::string& input : o_.positional) {
            FileOutput plan;
            plan.path = dir + fillTemplate(nameTemplate, input, o_.format);
            plan.haveDepth = o_.haveDepth;
            plan.depth = o_.depth;
            plan.quality = o_.quality;
            // A name with an image extension of its own is written in that
            // format; --format, when given, must agree with it.
            plan.format = o_.format;
            Format named;
            if (formatFromPath(plan.path, named)) {
                if (o_.haveFormat && named != o_.format)
                    throw UsageError("--name gives " + baseName(plan.path) + ", which is not " + formatName(o_.format));
                plan.format = named;
                checkDepth(plan.format, o_.haveDepth, o_.depth, plan.path);
            }
            auto last = lastOfName.find(plan.path);
            earlier.push_back(last != lastOfName.end() ? last->second : kNone);
            lastOfName[plan.path] = plans.size();
            plans.push_back(plan);
        }
        try {
            makeFolders(o_.outputDir);
        } catch (const FileError& e) {
            std::fprintf(stderr, "orvanel: error: %s: %s\n", e.path().c_str(), e.what());
            return 1;
        }
        capThreads();
        identifyInputs(o_.positional);
        const std::size_t n = o_.positional.size();
        const std::size_t jobs = jobsFor(n);
        // Each job's removal gets its share of the hardware threads; with
        // one job the engine's own choice stands.
        if (jobs > 1) {
            threadShare_ = std::max(1, zUsableThreads() / static_cast<int>(jobs));
            progressBar_ = false;  // one bar for one file; several would tear each other apart
        }
        BatchState state;
        state.earlier = std::move(earlier);
        state.order = batchOrder(state.earlier, jobs);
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
        std::condition_variable changed;   // an input finished
        std::vector<std::size_t> earlier;  // by input: the last before it of the same output name, or kNone
        std::vector<std::size_t> order;    // the inputs in the order they are taken
        std::vector<bool> finished;        // by input
        std::size_t next = 0;              // in `order`
        std::size_t done = 0, failed = 0, skipped = 0;
        FileTable written;  // the outputs written, by the input they are of
        std::exception_ptr ended;
    };

    // --threads above the hardware threads this process may use (its CPU
    // affinity: taskset, a cpuset) only adds threads that wait for one
    // another: it is capped (results do not depend on it).
    void capThreads() {
        const int usable = zUsableThreads();
        threads_ = o_.threads;
        if (threads_ > usable) {
            if (o_.verbose)
                std::fprintf(stderr,
                             "orvanel: note: --threads %d is more than the %d hardware threads this process may use; "
                             "using %d\n",
                             threads_, usable, usable);
            threads_ = usable;
        }
    }

    // The inputs a batch runs at once: -j as given (0: one per usable
    // hardware thread, which measured best: bench/batch_bench.py), never more than there are inputs.
    std::size_t jobsFor(std::size_t inputs) const {
        std::size_t jobs = static_cast<std::size_t>(o_.jobs);
        if (jobs == 0) jobs = static_cast<std::size_t>(zUsableThreads());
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
    std::vector<std::size_t> batchOrder(const std::vector<std::size_t>& earlier, std::size_t jobs) const {
        const std::size_t n = earlier.size();
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        if (jobs <= 1) return order;
        std::vector<long long> size(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            struct stat st;
            if (::stat(o_.positional[i].c_str(), &st) == 0) size[i] = static_cast<long long>(st.st_size);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const bool laterA = earlier[a] != kNone, laterB = earlier[b] != kNone;
            if (laterA != laterB) return !laterA;
            return !laterA && size[a] > size[b];
        });
        return order;
    }

    // One job: takes the inputs in order, one at a time, until none is left
    // or a stop signal came. With a single job this is the batch in order.
    void runBatchJobs(const std::vector<FileOutput>& plans, BatchState& state) {
        const std::size_t n = plans.size();
        for (;;) {
            std::unique_lock<std::mutex> lock(state.mutex);
            if (state.next >= n || stopSignal() != 0) return;
            const std::size_t i = state.order[state.next++];
            const std::string& input = o_.positional[i];
            const FileOutput& plan = plans[i];
            // An earlier input of the same output name is taken before
            // this one: its outcome decides. (That one has waited for the
            // one before it in turn.)
            if (state.earlier[i] != kNone) {
                const std::size_t j = state.earlier[i];
                state.changed.wait(lock, [&] { return state.finished[j] || stopSignal() != 0 || state.ended; });
            }
            if (stopSignal() != 0 || state.ended) return;
            // An output that would replace another input's result: one
            // written already, under any name for the same file.
            const std::string clashWith = state.written.find(identify(plan.path));
            auto finish = [&] {
                state.finished[i] = true;
                state.changed.notify_all();
            };
            if (!clashWith.empty()) {
                std::fprintf(stderr, "orvanel: error: %s: its output %s would replace the result of %s\n",
                             input.c_str(), plan.path.c_str(), clashWith.c_str());
                ++state.failed;
                finish();
                continue;
            }
            lock.unlock();
            FileJob job = jobFor(input);
            job.outputs.push_back(plan);
            ToolControl control(o_, progressBar_,
                                "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + baseName(input));
            FileOutcome outcome = FileOutcome::Failed;
            try {
                outcome = processFile(job, control);
            } catch (...) {
                lock.lock();
                finish();
                throw;
            }
            lock.lock();
            if (outcome == FileOutcome::Done) {
                state.written.add(identify(plan.path), input);
                ++state.done;
            } else if (outcome == FileOutcome::Skipped) {
                ++state.skipped;
            } else {
                ++state.failed;
            }
            finish();
        }
    }

    // Each input is identified once, as the run starts: the check of every
    // output against every input is then a look-up, not a pass over all
    // of them (a batch of thousands of files would otherwise cost the
    // square of its size in system calls).
    void identifyInputs(const std::vector<std::string>& inputs) {
        for (const std::string& in : inputs) {
            if (isStdio(in)) continue;
            const FileIdentity id = identify(in);
            if (id.exists) inputs_.add(id, in);
        }
    }

    const Options& o_;
    int threads_ = 0;          // --threads, capped
    int threadShare_ = 0;      // a batch job's most threads (0: no limit)
    bool progressBar_ = true;  // false when several jobs run at once
    FileTable inputs_;         // every existing input of this run: none may be overwritten
};

}  // namespace

int runTool(const Options& options) {
    Options o = options;
    // Without -o, a last argument that is a folder (an existing one, or a
    // name ending in '/', made when missing) takes every name before it
    // as an input, as cp does: `orvanel a.png b.png out/` is
    // `orvanel -o out/ a.png b.png`. With -o every name is an input.
    if (!o.haveOutputDir && o.positional.size() >= 2) {
        const std::string& last = o.positional.back();
        struct stat st;
        const bool folder = !last.empty() && !isStdio(last) &&
                            (last.back() == '/' || (::stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
        if (folder) {
            o.outputDir = last;
            o.haveOutputDir = true;
            o.outputDirFromLast = true;
            o.positional.pop_back();
        }
    }
    Tool tool(o);
    return tool.run();
}

}  // namespace orvanel
