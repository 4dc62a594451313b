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
