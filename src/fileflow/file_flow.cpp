#include "file_flow.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "input_file.h"
#include "zAllDark.h"
#include "zEngines.h"
#include "zFastRemoval.h"
#include "zHighlightRemoval.h"
#include "zImageView.h"

namespace orvanel {

void FileControl::trace(const char*) {}
void FileControl::removalBegins() {}
void FileControl::removalEnds(bool) {}
void FileControl::passDone(int, int) {}
void FileControl::stepBegins(Step, const std::string&) {}
bool FileControl::stopRequested(bool) { return false; }
void FileControl::note(const std::string&) {}
void FileControl::warning(const std::string&, const std::string&) {}
void FileControl::failed(const std::string&, const std::string&) {}
void FileControl::skipped(const std::string&, const std::string&) {}
void FileControl::finished(const FileJob&, int, int, double) {}

std::size_t FileTable::KeyHash::operator()(const Key& k) const {
    return std::hash<unsigned long long>()(k.first) ^
           (std::hash<unsigned long long>()(k.second) * 0x9e3779b97f4a7c15ull);
}

void FileTable::add(const FileIdentity& id, const std::string& name) {
    const Entry e{next_++, name};
    if (id.exists)
        byInode_.emplace(Key{static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.inode)}, e);
    else byPathMissing_.emplace(id.resolved, e);
    byPath_.emplace(id.resolved, e);
}

std::string FileTable::find(const FileIdentity& id) const {
    const Entry* found = nullptr;
    auto earliest = [&found](const auto& map, const auto& key) {
        auto it = map.find(key);
        if (it != map.end() && (found == nullptr || it->second.order < found->order)) found = &it->second;
    };
    if (id.exists) {
        earliest(byInode_, Key{static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.inode)});
        earliest(byPathMissing_, id.resolved);
    } else {
        earliest(byPath_, id.resolved);
    }
    return found != nullptr ? found->name : std::string();
}

bool isStdio(const std::string& path) { return path == "-"; }

std::string shownName(const std::string& path, bool output) {
    return isStdio(path) ? (output ? "standard output" : "standard input") : path;
}

void checkDepth(Format format, bool haveDepth, Depth depth, const std::string& what) {
    if (haveDepth && !formatStoresDepth(format, depth)) {
        std::string why = depth == Depth::Float ? "--depth float needs a .pfm output"
                          : !formatStoresDepth(format, Depth::U16)
                              ? std::string(formatName(format)) + " stores only 8-bit samples"
                              : "PFM stores only 32-bit floats (use --depth float)";
        throw JobError(why + ": " + what);
    }
}

FileOutput plannedOutput(const std::string& path, Content content, bool haveDepth, Depth depth, int quality) {
    FileOutput p;
    p.path = path;
    p.content = content;
    p.haveDepth = haveDepth;
    p.depth = depth;
    p.quality = quality;
    if (!formatFromPath(path, p.format))
        throw JobError(path + ": unknown output format (use " + formatExtensionList() + ")");
    checkDepth(p.format, haveDepth, depth, path);
    return p;
}

void checkOutputsDistinct(const std::vector<FileOutput>& outputs) {
    // At most three outputs: each pair is compared.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (!isStdio(outputs[i].path) && !isStdio(outputs[j].path) &&
                sameFile(identify(outputs[i].path), identify(outputs[j].path)))
                throw JobError("two outputs name the same file: " + outputs[i].path + " and " + outputs[j].path);
}

namespace {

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

// The removal's reports, passed on to the control; the specular-free image
// is kept when an output holds it.
class FlowSink : public zRemovalSink {
public:
    FlowSink(const FileJob& job, FileControl& control, bool keepSpecularFree)
        : job_(job), control_(control), keep_(keepSpecularFree) {}

    void zTrace(const char* text) override {
        if (job_.trace) control_.trace(text);
    }
    void zPassDone(int pass, int passes) override { control_.passDone(pass, passes); }
    bool zCancelRequested() override { return control_.stopRequested(true); }
    void zSpecularFree(zGrid& sf) override {
        if (!keep_) return;
        specularFree.resize(static_cast<std::size_t>(sf.maxY) * sf.maxX * 3);
        zGridToView(sf, zInterleavedView(specularFree.data(), zSampleType::Float, sf.maxY, sf.maxX, 3, 255.0f));
    }

    std::vector<float> specularFree;  // interleaved RGB, when kept

private:
    const FileJob& job_;
    FileControl& control_;
    bool keep_;
};

// The threads the engine is given, and the note that says how many run.
int threadsFor(const FileJob& job, const std::string& engine, const Image& image, FileControl& control) {
    const int usable = zUsableThreads();
    const int threads = job.threads > usable ? usable : job.threads;
    // A job of a batch run with several at once takes no more than its share.
    const int automatic = zFastAutomaticThreads(image.height, image.width);
    const int shared = threads == 0 && job.threadShare > 0 && automatic > job.threadShare ? job.threadShare : 0;
    // The literal engine runs on the calling thread alone.
    const bool threaded = engine == "fast";
    const int used = !threaded ? 1 : threads > 0 ? threads : shared > 0 ? shared : automatic;
    std::string how = used == 1 ? "1 thread" : std::to_string(used) + " threads";
    if (threaded && threads == 0)
        how += shared > 0 ? " (its share of the hardware threads)" : " (the number that pays for this size)";
    control.note(std::to_string(image.width) + "x" + std::to_string(image.height) + ", engine " + engine + ", " + how);
    return shared > 0 ? shared : threads;
}

// With noClobber: the first output that exists, or "".
std::string existingOutput(const FileJob& job) {
    for (const FileOutput& p : job.outputs) {
        struct stat st;
        if (!isStdio(p.path) && ::lstat(p.path.c_str(), &st) == 0) return p.path;
    }
    return std::string();
}

void run(const FileJob& job, FileControl& control) {
    const std::string& input = job.input;
    const std::string engine = job.engine.empty() ? zEngineDefault() : job.engine;
    Format inputFormat = Format::Png;
    const bool named = !isStdio(input) && formatFromPath(input, inputFormat);
    if (!isStdio(input) && !named && !isStreamInput(input))  // a stream without one: its signature
        throw ImageError("unsupported file type (use " + formatExtensionList() + ")");
    // Refused before anything is read or computed: an output that is
    // one of the inputs would destroy it.
    FileTable ownInput;
    const FileTable* inputs = job.protectedInputs;
    if (inputs == nullptr) {
        if (!isStdio(input)) {
            const FileIdentity id = identify(input);
            if (id.exists) ownInput.add(id, input);
        }
        inputs = &ownInput;
    }
    for (const FileOutput& p : job.outputs) {
        if (isStdio(p.path)) continue;
        const FileIdentity id = identify(p.path);
        const std::string in = id.exists ? inputs->find(id) : std::string();
        if (!in.empty()) throw FileError(p.path, "refusing to write over the input file " + in);
    }
    // Each output's temporary file is made now, so that one that cannot
    // be written is reported before the work. The side outputs come
    // first: the main output is the last to be replaced.
    OutputSet outputs;
    for (std::size_t i = job.outputs.size(); i-- > 0;)
        if (!isStdio(job.outputs[i].path)) outputs.reserve(job.outputs[i].path);

    const auto start = std::chrono::steady_clock::now();
    Image image;
    control.stepBegins(FileControl::Step::Reading, shownName(input, false));
    image = isStdio(input) ? readStandardInputImage(inputFormat) : readImageInput(input, inputFormat, named);
    for (const std::string& w : image.warnings) control.warning(shownName(input, false), w);
    for (const FileOutput& p : job.outputs) {
        try {
            checkFormatHolds(p.format, image.width, image.height);
        } catch (const ImageError& e) {
            throw FileError(p.path, e.what());
        }
    }
    // PFM files of other tools hold 0-1; the core works on 0-255.
    if (inputFormat == Format::Pfm && job.floatRange == 1)
        for (float& v : image.rgb) v = v * 255.0f;
    const int threads = threadsFor(job, engine, image, control);

    // The image library's samples are interleaved floats on the grid's
    // 0-255 scale: the core's one conversion takes them as they are.
    zGrid src, diffuse;
    zGridFromView(zInterleavedView(image.rgb.data(), zSampleType::Float, image.height, image.width, 3, 255.0f), src);
    bool keepSpecularFree = false;
    for (const FileOutput& p : job.outputs) keepSpecularFree = keepSpecularFree || p.content == Content::SpecularFree;
    FlowSink sink(job, control, keepSpecularFree);
    control.removalBegins();
    try {
        zRunEngine(engine, threads, src, diffuse, sink);
    } catch (...) {
        control.removalEnds(false);
        throw;
    }
    control.removalEnds(true);
    // Every pixel dark: nothing was changed, and the likely cause is an
    // image on a 0-1 scale.
    if (zAllDark(src))
        control.warning(
            shownName(input, false),
            std::string("every pixel is dark (all samples below 10 of 255), so the result "
                        "is the input; the values are likely on a 0-1 scale, and the removal expects 0-255") +
                (inputFormat == Format::Pfm && job.floatRange == 255
                     ? " (--float-range 255 takes PFM values as stored; the default reads 0-1)"
                     : ""));

    // Every output has the input's size and alpha.
    auto shaped = [&](std::vector<float> rgb) {
        Image out;
        out.width = image.width;
        out.height = image.height;
        out.depth = image.depth;
        out.hasAlpha = image.hasAlpha;
        out.alphaAssociated = image.alphaAssociated;
        out.alpha = image.alpha;
        if (job.keepMetadata) {
            out.icc = image.icc;
            out.orientation = image.orientation;
        }
        out.rgb = std::move(rgb);
        return out;
    };
    std::vector<std::uint8_t> toStdout;
    for (std::size_t i = job.outputs.size(); i-- > 0;) {
        const FileOutput& p = job.outputs[i];
        control.stepBegins(FileControl::Step::Writing, shownName(p.path, true));
        std::vector<float> rgb(image.rgb.size());
        if (p.content == Content::SpecularFree) {
            rgb = sink.specularFree;
        } else if (p.content == Content::Diffuse) {
            zGridToView(diffuse,
                        zInterleavedView(rgb.data(), zSampleType::Float, image.height, image.width, 3, 255.0f));
        } else {
            for (int y = 0; y < image.height; ++y) {
                const zPixelRec* row = diffuse.zRow(y);
                float* out = rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
                const float* in = image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
                for (int x = 0; x < image.width; ++x) {
                    const float d[3] = {row[x].r, row[x].g, row[x].b};
                    for (int c = 0; c < 3; ++c) {
                        // NaN compares false and becomes 0 too.
                        const float s = in[3 * x + c] - d[c];
                        out[3 * x + c] = s > 0.0f ? s : 0.0f;
                    }
                }
            }
        }
        if (p.format == Format::Pfm && job.floatRange == 1)
            for (float& v : rgb) v = v / 255.0f;
        Image result = shaped(std::move(rgb));
        std::vector<std::string> left;
        const Depth depth = p.haveDepth ? p.depth : defaultOutputDepth(p.format, image.depth);
        std::vector<std::uint8_t> bytes = encodeImage(p.format, result, depth, p.quality, &left);
        for (const std::string& w : left) control.warning(shownName(p.path, true), w);
        if (isStdio(p.path)) toStdout = std::move(bytes);
        else outputs.stage(p.path, bytes);
    }
    if (control.stopRequested(false)) throw zRemovalCancelled();
    // Standard output cannot be renamed into place, nor taken back once
    // written, while the files can still be left as they were: it is
    // written first, every other output being complete in its temporary
    // file by then, and the files are replaced only once it has all been
    // written. A failure to write it (a full disk, a reader that went
    // away) then leaves every file as it was. The other order would
    // replace the side files and then fail, beyond undoing. What is left
    // to fail after it is a rename, which the checks of reserve and commit
    // make unlikely; the image sent is then complete, and the error says
    // which file was not replaced.
    if (!toStdout.empty()) writeStandardOutput(toStdout);
    outputs.commit();

    control.finished(job, image.width, image.height,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

FileOutcome processFile(const FileJob& job, FileControl& control) {
    if (job.noClobber) {
        const std::string existing = existingOutput(job);
        if (!existing.empty()) {
            control.skipped(job.input, existing);
            return FileOutcome::Skipped;
        }
    }
    // The boundary for one input: whatever goes wrong is reported against
    // the file, and nothing of its outputs is left behind.
    try {
        run(job, control);
        return FileOutcome::Done;
    } catch (const JobError&) {
        throw;
    } catch (const zRemovalCancelled&) {
        throw;  // the whole run stops
    } catch (...) {
        std::string file = job.input;
        const std::string reason = failureReason(std::current_exception(), file);
        control.failed(file, reason);
        return FileOutcome::Failed;
    }
}

}  // namespace orvanel
