/*
 * Turns the command line into one Options value and prints the help text. parseArguments walks the
 * arguments once, from left to right, and passes each option to a single matching chain, which
 * checks its value and stores it; the first mistake leaves as a UsageError. The chain does not
 * read the table in toolOptions, which feeds printHelp, so a new option has to be added in both
 * places. How options and positional arguments fit together is not judged here: the positionals
 * are handed on just as they were collected.
 */
#include "options.h"

#include <cstdio>
#include <string>
#include <vector>

#include "zEngines.h"

namespace orvanel {

// Ends in a newline because main prints it with its "Try" line directly after it, and printHelp
// starts its own text with a blank line.
const char* const kUsage =
    "Usage: orvanel [options] INPUT OUTPUT\n"
    "       orvanel [options] INPUT... DIR/\n"
    "       orvanel [options] -o DIR INPUT...\n";

namespace {

// --help follows it with the engines the library has and its default.
const char* const kEngineHelp = "removal engine:";

// A whole number from `low` to `high` for the option `name`.
int parseWhole(const std::string& name, const std::string& text, int low, int high, const std::string& expected) {
    int v = 0;
    bool good = !text.empty() && text.size() <= 9;
    for (char c : text) {
        if (c < '0' || c > '9') good = false;
        else v = v * 10 + (c - '0');
    }
    // A character that is not a digit is left out of v, so "12x" still gives 12 and only `good`
    // tells it apart from a real 12. Signs and spaces are refused in the same way, while leading
    // zeros pass: "007" is 7.
    if (!good || v < low || v > high) throw UsageError(name + " needs " + expected + ", not \"" + text + "\"");
    return v;
}

// A batch output name: {stem}, {ext} and {format} are the only fields, and
// the name stays inside the output folder.
void checkNameTemplate(const std::string& t) {
    // An empty template in Options stands for the default {stem}.{format}, so an explicit empty
    // --name would look as if it had not been given.
    if (t.empty()) throw UsageError("--name needs a template such as {stem}.{format}");
    if (t.find('/') != std::string::npos)
        throw UsageError("--name makes names inside the -o folder: no '/' in \"" + t + "\"");
    // Each search starts one past the last brace found. In "{stem}_x.{format}" the braces are
    // found at 0 and 9. A field without its closing brace runs to the end of the template and so
    // matches none of the three names; a '}' with no '{' before it is plain text.
    for (std::size_t open = t.find('{'); open != std::string::npos; open = t.find('{', open + 1)) {
        std::size_t close = t.find('}', open);
        std::string field = close == std::string::npos ? t.substr(open) : t.substr(open, close - open + 1);
        if (field != "{stem}" && field != "{ext}" && field != "{format}")
            throw UsageError("--name: unknown field " + field + " (use {stem}, {ext} or {format})");
    }
}

}  // namespace

const std::vector<OptionInfo>& toolOptions() {
    // The names this build knows, png (the list's first, "png, ") named as
    // the default.
    static const std::string formatHelp =
        "output format with -o or - as OUTPUT: png (default),\n" + formatNameList().substr(5);
    // The rows hold bare pointers, so formatHelp has to be static as well and built before this
    // table: its c_str() must stay valid for as long as the table does.
    static const std::vector<OptionInfo> options = {
        {"-o", "DIR",
         "write each INPUT into DIR (made when missing), named\nby --name, in --format's format; a last argument\n"
         "that is a folder (or ends in /) does the same"},
        {"--format", "FMT", formatHelp.c_str()},
        {"--depth", "8|16|float", "sample depth of every output (see below)"},
        {"--specular-free", "FILE", "also write the specular-free image"},
        {"--specular", "FILE", "also write the removed component (input - diffuse,\nclamped at 0)"},
        {"--engine", "NAME", kEngineHelp},
        {"--threads", "N",
         "threads for engines that use them; 0 (default) = as\nmany as the cores and the image size make worth it"},
        {"-j, --jobs", "N",
         "with -o: N inputs at once, the hardware threads shared\nbetween them; 0 = as many as pay (default 1)"},
        {"--name", "TEMPLATE",
         "output names with -o: {stem} and {ext} of the input,\n{format} of the output (default {stem}.{format})"},
        {"-n, --no-clobber", "", "keep existing outputs: such an input is skipped"},
        {"--quality", "N",
         "JPEG quality, 1-100 (default 95); WebP is written\nlossy at this quality, lossless without it"},
        {"--float-range", "1|255",
         "PFM values: 1 = 0-1 as other tools write them\n(default), 255 = as stored, on the 0-255 scale"},
        {"--trace", "", "print the removal's threshold trace on standard output"},
        {"-q, --quiet", "",
         "no progress bar, no informational messages (the bar\nis drawn only on a terminal, not with --trace there)"},
        {"-v, --verbose", "", "also say how the work is done (threads, notes)"},
        {"-h, --help", "", "show this help"},
        {"--version", "", "show the version"},
    };
    return options;
}

// Options and positionals may be mixed in any order, and when an option is repeated the last value
// stands. --help and --version only set a flag and the walk goes on, so a mistake after --help is
// still thrown as an error.
Options parseArguments(int argc, char** argv) {
    Options o;
    // Options itself leaves the engine name empty, so the library's default goes in first and
    // --engine replaces it.
    o.engine = zEngineDefault();
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as a positional, which lets it
        // stand for standard input or output. Once options have ended, a second "--" is a
        // positional too.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // One option: `name` as it is matched ("--format", "-q"), its
        // value when the argument held it (`--name=value`, `-oDIR`).
        auto take = [&](const std::string& name, bool inlineValue, const std::string& value) {
            // Moves the outer loop's index on when the value is the next argument, so that
            // argument is not parsed again; call it once per option. The next argument is taken
            // whatever it looks like: "-o -q" names a folder "-q". An inline value may be empty,
            // as in "--format=", and is left to the option's own check.
            auto takeValue = [&]() -> std::string {
                if (inlineValue) return value;
                if (i + 1 >= argc) throw UsageError(name + " needs a value");
                return argv[++i];
            };
            // Refuses forms such as "--quiet=1". Short flags never get here with an inline value.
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
                    throw UsageError("unknown format \"" + f + "\" (use " + formatNameList() + ")");
                o.haveFormat = true;
            } else if (name == "--depth") {
                std::string d = takeValue();
                if (d == "8") o.depth = Depth::U8;
                else if (d == "16") o.depth = Depth::U16;
                else if (d == "float") o.depth = Depth::Float;
                else throw UsageError("--depth must be 8, 16 or float, not \"" + d + "\"");
                // U8 is also the default of the field, so this flag is what tells "--depth 8" from
                // no --depth at all.
                o.haveDepth = true;
            } else if (name == "--specular-free") {
                o.specularFree = takeValue();
                // Empty is the field's initial value, so an empty name could not be told from the
                // option being absent.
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
                // The upper bound is the largest number of nine digits, the length parseWhole
                // accepts, so here the limit in practice is the length.
                o.threads = parseWhole(name, takeValue(), 0, 999999999, "a whole number of at least 0");
            } else if (name == "-j" || name == "--jobs") {
                o.jobs = parseWhole(name, takeValue(), 0, 999999999, "a whole number of at least 0 (0: automatic)");
                // Tells an explicit "-j 1" from the default, which is 1 as well.
                o.haveJobs = true;
            } else if (name == "--quality") {
                o.quality = parseWhole(name, takeValue(), 1, 100, "a whole number from 1 to 100");
            } else if (name == "--float-range") {
                std::string r = takeValue();
                // Compared as text, not as a number: "1.0" and "01" are refused.
                if (r == "1") o.floatRange = 1;
                else if (r == "255") o.floatRange = 255;
                else throw UsageError("--float-range must be 1 or 255, not \"" + r + "\"");
            } else if (name == "-n" || name == "--no-clobber") {
                noValue();
                o.noClobber = true;
            } else if (name == "--name") {
                o.nameTemplate = takeValue();
                checkNameTemplate(o.nameTemplate);
            } else if (name == "-v" || name == "--verbose") {
                noValue();
                o.verbose = true;
            } else {
                // True for a group of short options, where the letter alone may be hard to find:
                // "-qx" reports "unknown option -x (in -qx)", while "-x" reports just its name.
                const bool combined = arg.compare(0, 2, "--") != 0 && arg.size() > 2;
                throw UsageError("unknown option " + name + (combined ? " (in " + arg + ")" : ""));
            }
        };
        if (arg.compare(0, 2, "--") == 0) {
            // Splits at the first '=', so the value may contain more of them: "--name=a=b" gives
            // the value "a=b".
            const std::size_t eq = arg.find('=');
            if (eq == std::string::npos) take(arg, false, "");
            else take(arg.substr(0, eq), true, arg.substr(eq + 1));
            continue;
        }
        // Short options as getopt takes them: several flags in one
        // argument (-qv), the last of them may be one that takes a value,
        // attached (-qoDIR, -qj0) or as the next argument (-qo DIR).
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const std::string name = std::string("-") + arg[at];
            // These two letters take the rest of the argument as their value, and the loop must
            // then end or the value's letters would be read as flags. For "-qoDIR", position 1
            // takes -q and position 2 takes -o with "DIR". Another short option with a value has
            // to be named here as well as in the chain above.
            if (arg[at] == 'o' || arg[at] == 'j') {
                if (at + 1 < arg.size()) take(name, true, arg.substr(at + 1));
                else take(name, false, "");
                break;
            }
            take(name, false, "");
        }
    }
    return o;
}

void printHelp() {
    std::printf("%s", kUsage);
    // This text is itself the format string, as is the closing one below, so a percent sign added
    // to either must be doubled.
    std::printf(
        "\n"
        "Removes specular highlights from colour photographs and writes the\n"
        "diffuse image, the same size as the input. The result is darker: white\n"
        "and near-white are taken for highlight. The first row and the first\n"
        "column are unchanged, and grey pixels (r = g = b), clipped highlights\n"
        "among them, are never changed. Values are on 0-255: a 0-1 image is all\n"
        "dark (every channel below 10) and comes back unchanged. See docs/method.md.\n"
        "\n"
        "Options:\n");
    for (const OptionInfo& option : toolOptions()) {
        std::string usage = option.names;
        if (option.value[0] != '\0') usage += std::string(" ") + option.value;
        // Two spaces, 20 columns and one space make the 23 columns that continuation lines are
        // indented by. "--specular-free FILE" fills the 20 exactly; a longer entry would push its
        // first help line out of line with the rest.
        std::printf("  %-20s ", usage.c_str());
        for (const char* c = option.help; *c != '\0'; ++c) {
            std::putchar(*c);
            if (*c == '\n') std::printf("%23s", "");
        }
        // Compares pointers, not text: it holds because the table's row stores kEngineHelp itself.
        // A copy of the same words in that row would not be sure to match, and the engine list
        // could go missing.
        if (option.help == kEngineHelp) {
            for (const std::string& name : zEngineNames()) std::printf(" %s", name.c_str());
            std::printf(" (default %s)", zEngineDefault().c_str());
        }
        std::putchar('\n');
    }
    std::printf("\nFormats by extension: %s (colour only).\n", formatExtensionList().c_str());
    std::printf(
        "- as INPUT reads standard input, as OUTPUT writes standard output (--format).\n"
        "Values: 8-bit as they are, 16-bit as v/257, PFM as v*255 (0-1 files; see\n"
        "--float-range). Output depth: the input's or --depth; JPEG and WebP: 8-bit.\n"
        "The input's ICC profile and EXIF orientation go to all outputs but PPM and PFM.\n"
        "Each output is checked before the removal starts and appears complete or not\n"
        "at all. No output may be an input; a link loop is refused.\n"
        "Exit status: 0 done, 1 a file failed (a batch goes on), 2 usage error;\n"
        "SIGINT, SIGTERM or SIGHUP stop the run and leave no partial file.\n"
        "docs/cli.md in the source tree (or man orvanel) describes all of it in full.\n");
}

}  // namespace orvanel
