#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "file_io.h"
#include "image.h"
#include "progress.h"
#include "stop_signals.h"
#include "zEngines.h"
#include "zHighlightRemoval.h"

namespace orvanel {
namespace {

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
        beginRemoval();
        try {
            zRunEngine(o_.engine, o_.threads, src, diffuse, sink);
        } catch (...) {
            endRemoval();
            throw;
        }
        endRemoval();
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

int runTool(const Options& options) {
    Tool tool(options);
    return tool.run();
}

}  // namespace orvanel
