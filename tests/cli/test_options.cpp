// The tool's option list (toolOptions) is the one source of the options'
// names: the parser must take every option it lists and nothing else, and
// the manual's option table (docs/cli.md) must show exactly the listed
// names and values.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "options.h"
#include "zEngines.h"

namespace {

using orvanel::OptionInfo;
using orvanel::Options;
using orvanel::UsageError;

std::vector<std::string> namesOf(const OptionInfo& option) {
    std::vector<std::string> names;
    std::string all = option.names;
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t comma = all.find(", ", at);
        if (comma == std::string::npos) comma = all.size();
        names.push_back(all.substr(at, comma - at));
        at = comma + 2;
    }
    return names;
}

// A value each kind of option value accepts.
std::string sampleValue(const std::string& value) {
    if (value == "DIR") return "out";
    if (value == "FMT") return "tiff";
    if (value == "8|16|float") return "16";
    if (value == "FILE") return "side.png";
    if (value == "NAME") return zEngineDefault();
    if (value == "N") return "3";
    if (value == "TEMPLATE") return "{stem}_diffuse.{format}";
    if (value == "1|255") return "255";
    ADD_FAILURE() << "no sample for the option value " << value;
    return "";
}

Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvanel");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    return orvanel::parseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(ToolOptions, TheParserTakesEveryListedOptionAndNoOther) {
    for (const OptionInfo& option : orvanel::toolOptions())
        for (const std::string& name : namesOf(option)) {
            std::vector<std::string> args = {name};
            if (option.value[0] != '\0') args.push_back(sampleValue(option.value));
            args.push_back("in.png");
            args.push_back("out.png");
            EXPECT_NO_THROW(parse(args)) << name;
            // One that takes no value refuses one given inline, and one
            // that takes a value needs it.
            if (name.compare(0, 2, "--") == 0 && option.value[0] == '\0') {
                EXPECT_THROW(parse({name + "=1"}), UsageError) << name;
            }
            if (option.value[0] != '\0') {
                EXPECT_THROW(parse({name}), UsageError) << name;
            }
        }
    for (const char* unlisted : {"--output", "-x", "--depths", "--specular-fre", "--help-me"})
        EXPECT_THROW(parse({unlisted, "in.png", "out.png"}), UsageError) << unlisted;
}

TEST(ToolOptions, TheManualsTableShowsExactlyTheListedOptions) {
    std::ifstream in(std::string(ORVANEL_SOURCE_DIR) + "/docs/cli.md");
    ASSERT_TRUE(in) << "cannot read docs/cli.md";
    const std::string manual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t section = manual.find("\n## Options\n");
    ASSERT_NE(section, std::string::npos) << "docs/cli.md has no Options section";
    // The first column of each table row: every `...` in it.
    std::set<std::string> shown;
    std::size_t at = manual.find("\n| --- |", section);
    ASSERT_NE(at, std::string::npos);
    at = manual.find('\n', at + 1);
    while (at != std::string::npos && manual.compare(at + 1, 2, "| ") == 0) {
        const std::size_t end = manual.find('\n', at + 1);
        const std::string row = manual.substr(at + 1, end - at - 1);
        const std::string first = row.substr(2, row.find(" | ") - 2);
        for (std::size_t open = first.find('`'); open != std::string::npos; open = first.find('`', open + 1)) {
            const std::size_t close = first.find('`', open + 1);
            std::string name = first.substr(open + 1, close - open - 1);
            for (std::size_t bar; (bar = name.find("\\|")) != std::string::npos;) name.replace(bar, 2, "|");
            shown.insert(name);
            open = close;
        }
        at = end;
    }
    // Each name as the manual writes it: the value after the last name.
    std::set<std::string> listed;
    for (const OptionInfo& option : orvanel::toolOptions()) {
        std::vector<std::string> names = namesOf(option);
        if (option.value[0] != '\0') names.back() += std::string(" ") + option.value;
        listed.insert(names.begin(), names.end());
    }
    EXPECT_EQ(shown, listed);
}

}  // namespace

namespace {

// Short options as getopt takes them: flags combined in one argument, the
// last of them perhaps one that takes a value, attached or as the next
// argument; anything else in a combination is named as unknown.
TEST(ToolOptions, ShortOptionsCombineAsGetoptTakesThem) {
    struct Case {
        std::vector<std::string> args;
        bool quiet, verbose, noClobber;
        std::string outputDir;  // empty: no -o
        int jobs;
        std::vector<std::string> positional;
    } cases[] = {
        {{"-qo", "DIR", "a.png"}, true, false, false, "DIR", 1, {"a.png"}},
        {{"-qoDIR", "a.png"}, true, false, false, "DIR", 1, {"a.png"}},
        {{"-qj0", "-o", "out", "a.png"}, true, false, false, "out", 0, {"a.png"}},
        {{"-qj", "3", "-oout", "a.png"}, true, false, false, "out", 3, {"a.png"}},
        {{"-qvn", "a.png", "b.png"}, true, true, true, "", 1, {"a.png", "b.png"}},
        {{"-nvq", "-j2", "-ox", "a.png"}, true, true, true, "x", 2, {"a.png"}},
        // A value attached is all of the rest, letters of flags included.
        {{"-ojq", "a.png"}, false, false, false, "jq", 1, {"a.png"}},
        {{"-q", "--", "-qv", "b.png"}, true, false, false, "", 1, {"-qv", "b.png"}},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE(line);
        const Options o = parse(k.args);
        EXPECT_EQ(o.quiet, k.quiet);
        EXPECT_EQ(o.verbose, k.verbose);
        EXPECT_EQ(o.noClobber, k.noClobber);
        EXPECT_EQ(o.haveOutputDir, !k.outputDir.empty());
        EXPECT_EQ(o.outputDir, k.outputDir);
        EXPECT_EQ(o.jobs, k.jobs);
        EXPECT_EQ(o.positional, k.positional);
    }
    // What cannot be taken: the message names the letter and the argument.
    struct Refused {
        std::vector<std::string> args;
        std::string says;
    } refused[] = {
        {{"-qx", "a.png", "b.png"}, "unknown option -x (in -qx)"},
        {{"-q=1", "a.png", "b.png"}, "unknown option -= (in -q=1)"},
        {{"-qo"}, "-o needs a value"},
        {{"-vj"}, "-j needs a value"},
        {{"-qjx", "a.png"}, "-j needs a whole number"},
        {{"-jo", "out", "a.png"}, "-j needs a whole number"},  // "o" is -j's value, not -o
        {{"-x", "a.png", "b.png"}, "unknown option -x"},
    };
    for (const Refused& k : refused) {
        SCOPED_TRACE(k.args[0]);
        try {
            parse(k.args);
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
