#include "file_flow.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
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

// The removal's reports, passed on to the control. The specular-free image
// is not kept from here: an output that holds it makes it again from the
// kept input after the removal (KeptInput), which costs less memory than
// a copy held through the removal.
class FlowSink : public zRemovalSink {
public:
    FlowSink(const FileJob& job, FileControl& control) : job_(job), control_(control) {}

    void zTrace(const char* text) override {
        if (job_.trace) control_.trace(text);
    }
    void zPassDone(int pass, int passes) override { control_.passDone(pass, passes); }
    bool zCancelRequested() override { return control_.stopRequested(true); }
    void zSpecularFree(zGrid&) override {}

private:
    const FileJob& job_;
    FileControl& control_;
};

// The input as the outputs made after the removal need it: the specular
// image (input - diffuse) and the specular-free image. Decoded samples are
// floats, 12 bytes a pixel; an 8-bit or 16-bit image is kept in its own
// samples, 3 or 6 bytes, when every float is exactly what the image
// library makes of one (v, or v / 257), so that it gives back the same
// bits. Anything else (a PFM, a float TIFF, values scaled on the way) is
// kept as the floats.
class KeptInput {
public:
    void keep(std::vector<float>& rgb, Depth depth, int rows, int cols) {
        rows_ = rows;
        cols_ = cols;
        if (depth == Depth::U8 && narrow(rgb, bytes_, [](float v, std::uint8_t& b) {
                if (!(v >= 0.0f && v <= 255.0f)) return false;
                b = static_cast<std::uint8_t>(v);
                return sameFloat(static_cast<float>(b), v);
            })) {
            type_ = zSampleType::Uint8;
        } else if (depth == Depth::U16 && narrow(rgb, words_, [](float v, std::uint16_t& w) {
                       if (!(v >= 0.0f && v <= 255.0f)) return false;
                       w = static_cast<std::uint16_t>(std::lround(static_cast<double>(v) * 257.0));
                       return sameFloat(zWordSample(w), v);
                   })) {
            type_ = zSampleType::Uint16;
        } else {
            floats_ = std::move(rgb);
            type_ = zSampleType::Float;
        }
        std::vector<float>().swap(rgb);
    }

    float operator[](std::size_t k) const {
        return type_ == zSampleType::Uint8    ? static_cast<float>(bytes_[k])
               : type_ == zSampleType::Uint16 ? zWordSample(words_[k])
                                              : floats_[k];
    }

    zImageView view() const {
        const void* data = type_ == zSampleType::Uint8    ? static_cast<const void*>(bytes_.data())
                           : type_ == zSampleType::Uint16 ? static_cast<const void*>(words_.data())
                                                          : static_cast<const void*>(floats_.data());
        return zInterleavedView(data, type_, rows_, cols_, 3, type_ == zSampleType::Uint16 ? 65535.0f : 255.0f);
    }

    // The specular-free image of the input as interleaved floats, by the
    // engines' own first stage, a block of rows at a time (each pixel's
    // result depends on that pixel alone).
    std::vector<float> specularFree() const {
        std::vector<float> out(static_cast<std::size_t>(rows_) * cols_ * 3);
        const zImageView to = zInterleavedView(out.data(), zSampleType::Float, rows_, cols_, 3, 255.0f);
        const int block = rows_ < 64 ? rows_ : 64;
        zGrid src, sf;
        src.zAllocate(block, cols_);
        sf.zAllocate(block, cols_);
        for (int y0 = 0; y0 < rows_; y0 += block) {
            const int y1 = y0 + block < rows_ ? y0 + block : rows_;
            zPixelRec* const p = src.zRow(0);
            zViewRowsToPixels(view(), y0, y1, p);
            for (std::size_t i = 0; i < static_cast<std::size_t>(y1 - y0) * cols_; ++i) p[i].label = 0.0f;
            zSpecularFreeRows(src, sf, 0, y1 - y0);
            zPixelsToViewRows(sf.zRow(0), to, y0, y1);
        }
        return out;
    }

private:
    static bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    template <typename T, typename Narrow>
    static bool narrow(const std::vector<float>& rgb, std::vector<T>& out, Narrow one) {
        out.resize(rgb.size());
        for (std::size_t k = 0; k < rgb.size(); ++k)
            if (!one(rgb[k], out[k])) {
                std::vector<T>().swap(out);
                return false;
            }
        return true;
    }

    int rows_ = 0, cols_ = 0;
    zSampleType type_ = zSampleType::Float;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint16_t> words_;
    std::vector<float> floats_;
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
    // 0-255 scale: the core's one conversion takes them as they are. The
    // decoded image is released as soon as the engine has read it, before
    // the engine's run makes its other arrays, so that the two are never
    // held at once; what an output needs of the input afterwards is kept,
    // in as few bytes as hold it exactly.
    bool keepInput = false;
    for (const FileOutput& p : job.outputs) keepInput = keepInput || p.content != Content::Diffuse;
    const std::size_t samples = image.pixelCount() * 3;
    FlowSink sink(job, control);
    KeptInput kept;
    auto release = [&] {
        if (keepInput) kept.keep(image.rgb, image.depth, image.height, image.width);
        else std::vector<float>().swap(image.rgb);
    };
    std::vector<float> diffuse;  // interleaved, as the image library holds colours
    bool allDark = false;
    control.removalBegins();
    try {
        const zImageView decoded =
            zInterleavedView(image.rgb.data(), zSampleType::Float, image.height, image.width, 3, 255.0f);
        if (engine == "fast") {
            zFastViewRemoval removal(decoded, sink, threads);
            release();
            removal.zRun();
            diffuse.resize(samples);
            removal.zStoreResult(
                zInterleavedView(diffuse.data(), zSampleType::Float, image.height, image.width, 3, 255.0f));
            allDark = removal.zAllDark();
        } else {
            zGrid src, result;
            zGridFromView(decoded, src);
            release();
            zRunEngine(engine, threads, src, result, sink);
            allDark = zAllDark(src);
            src.zRelease();
            diffuse.resize(samples);
            zGridToView(result,
                        zInterleavedView(diffuse.data(), zSampleType::Float, image.height, image.width, 3, 255.0f));
        }
    } catch (...) {
        control.removalEnds(false);
        throw;
    }
    control.removalEnds(true);
    // Every pixel dark: nothing was changed, and the likely cause is an
    // image on a 0-1 scale.
    if (allDark)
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
        std::vector<float> rgb;
        if (p.content == Content::SpecularFree) {
            rgb = kept.specularFree();
        } else if (p.content == Content::Diffuse) {
            rgb = diffuse;
        } else {
            rgb.resize(samples);
            for (std::size_t k = 0; k < samples; ++k) {
                // NaN compares false and becomes 0 too.
                const float s = kept[k] - diffuse[k];
                rgb[k] = s > 0.0f ? s : 0.0f;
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
