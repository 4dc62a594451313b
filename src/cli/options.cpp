#include "options.h"

#include <cstdio>
#include <string>
#include <vector>

#include "zEngines.h"

namespace orvanel {

const char* const kUsage =
    "Usage: orvanel [options] INPUT OUTPUT\n"
    "       orvanel [options] -o DIR INPUT...\n";

namespace {

// --help follows it with the engines the library has and its default.
const char* const kEngineHelp = "removal engine:";

int parseThreads(const std::string& text) {
    if (text.empty() || text.size() > 9) throw UsageError("--threads needs a whole number of at least 0, not \"" + text + "\"");
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw UsageError("--threads needs a whole number of at least 0, not \"" + text + "\"");
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

const std::vector<OptionInfo>& toolOptions() {
    static const std::vector<OptionInfo> options = {
        {"-o", "DIR", "write each INPUT into DIR under its own base name,\nin the format given by --format"},
        {"--format", "FMT", "output format with -o: png (default), jpg, jpeg,\ntif, tiff, ppm, pfm"},
        {"--depth", "8|16|float", "sample depth of every output (see below)"},
        {"--specular-free", "FILE", "also write the specular-free image"},
        {"--specular", "FILE", "also write the removed component (input - diffuse,\nclamped at 0)"},
        {"--engine", "NAME", kEngineHelp},
        {"--threads", "N",
         "threads for engines that use them; 0 = as many as\nthe cores and the image size make worth it\n(default 0)"},
        {"--trace", "", "print the removal's threshold trace on standard output"},
        {"-q, --quiet", "",
         "no progress bar and no informational messages (the\nbar is drawn only when standard error is a terminal,\n"
         "and not with --trace on the same terminal)"},
        {"-h, --help", "", "show this help"},
        {"--version", "", "show the version"},
    };
    return options;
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

void printHelp() {
    std::printf("%s", kUsage);
    std::printf(
        "\n"
        "Removes specular highlights from colour photographs and writes the\n"
        "diffuse image, the same size as the input.\n"
        "\n"
        "Options:\n");
    for (const OptionInfo& option : toolOptions()) {
        std::string usage = option.names;
        if (option.value[0] != '\0') usage += std::string(" ") + option.value;
        std::printf("  %-20s ", usage.c_str());
        for (const char* c = option.help; *c != '\0'; ++c) {
            std::putchar(*c);
            if (*c == '\n') std::printf("%23s", "");
        }
        if (option.help == kEngineHelp) {
            for (const std::string& name : zEngineNames()) std::printf(" %s", name.c_str());
            std::printf(" (default %s)", zEngineDefault().c_str());
        }
        std::putchar('\n');
    }
    std::printf(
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


}  // namespace orvanel
