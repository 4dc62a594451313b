#ifndef ORVANEL_CLI_OPTIONS_H
#define ORVANEL_CLI_OPTIONS_H

#include <string>
#include <vector>

#include "file_flow.h"  // JobError
#include "image.h"

namespace orvanel {

extern const char* const kUsage;

// A mistake in the command line: reported with the usage, exit status 2.
// A job the file flow refuses as described (JobError) is one too.
struct UsageError : JobError {
    using JobError::JobError;
};

struct Options {
    std::vector<std::string> positional;
    std::string outputDir;
    bool haveOutputDir = false;
    // The folder came as the last argument (an existing folder, or a name
    // ending in '/'), as cp takes one, rather than from -o.
    bool outputDirFromLast = false;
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
