#ifndef ORVANEL_CLI_OPTIONS_H
#define ORVANEL_CLI_OPTIONS_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image.h"

namespace orvanel {

extern const char* const kUsage;

// A mistake in the command line: reported with the usage, exit status 2.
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
    // Batch inputs processed at once; 0: as many as pay on this machine.
    int jobs = 1;
    bool haveJobs = false;
    bool trace = false;
    bool quiet = false;
    bool verbose = false;
    // PFM samples are scaled by 1/255 on reading (and by 255 on writing)
    // unless they are taken as stored: 1 (the convention of other tools)
    // or 255 (the core's own scale).
    int floatRange = 1;
    // --quality, or kQualityNotGiven (JPEG then takes its default, WebP is
    // written lossless).
    int quality = kQualityNotGiven;
    bool noClobber = false;
    std::string nameTemplate;  // batch output names; empty: {stem}.{format}
    // For a caller of runTool that takes a file's failure itself (the
    // Python binding's process_file): it is thrown, not printed.
    bool throwFailures = false;
    // For a caller of runTool with a stop request of its own (the Python
    // binding's Ctrl-C): asked between the removal's sweeps, with `often`
    // true (it may answer from its last look), and once more before the
    // outputs are put in place, with `often` false. True stops the file as
    // a stop signal does (zRemovalCancelled, nothing left behind).
    std::function<bool(bool often)> stopRequested;
    bool help = false;
    bool version = false;
};

// One option as --help lists it: its names ("-q, --quiet"), the value it
// takes ("DIR", or empty) and its help lines. The list is the one source of
// the options' names and values: --help prints it, and a test holds the
// parser and the manual's option table (docs/cli.md) to it.
struct OptionInfo {
    const char* names;
    const char* value;
    const char* help;  // lines separated by '\n'
};
const std::vector<OptionInfo>& toolOptions();

// Throws UsageError for anything it cannot take.
Options parseArguments(int argc, char** argv);

void printHelp();

}  // namespace orvanel

#endif
