// The console's command line read by the declarations, and the help printed from them.
#include "cli/CommandLine.h"
#include "cli/CommandTable.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

// Options of each kind: a flag, a value taken again and again, and one whose first value
// says how many follow.
const OptionGroup kOptions{
    HelpSection::Station,
    {
        {.name = "--all"},
        {.name = "--port", .values = 1, .shown = "COMn"},
        {.name = "--serial", .values = 1, .shown = "scan", .form = "scan"},
        {.name = "--serial", .values = 2, .shown = "list FILE", .form = "list"},
    }};

TEST(CommandLine, ReadsEachOptionByItsDeclaration) {
    struct Case {
        std::vector<std::string> argv;
        std::string error{}; // empty: read
        std::vector<std::string> words{};
        std::vector<std::string> ports{};  // every --port
        std::vector<std::string> serial{}; // the last --serial's values
        bool all = false;
    } cases[] = {
        {{"--port", "COM1", "watch", "--port", "COM2"}, "", {"watch"}, {"COM1", "COM2"}},
        {{"watch", "--serial", "list", "numbers.txt", "extra"},
         "",
         {"watch", "extra"},
         {},
         {"list", "numbers.txt"}},
        // A word after scan is a word: scan takes nothing more.
        {{"--serial", "scan", "watch"}, "", {"watch"}, {}, {"scan"}},
        // A form that names no other is one value, left for the command to refuse.
        {{"--serial", "tape", "watch"}, "", {"watch"}, {}, {"tape"}},
        // The list's file missing at the end: left out, for the command to say so.
        {{"watch", "--serial", "list"}, "", {"watch"}, {}, {"list"}},
        {{"--all", "update", "-x"}, "", {"update", "-x"}, {}, {}, true},
        // A value is the next word, whatever it looks like.
        {{"--port", "--all", "find"}, "", {"find"}, {"--all"}},
        {{"find", "--port"}, "--port needs a value"},
        {{"watch", "--serial"}, "--serial needs a value"},
        {{"--frob", "--port"}, "unknown option --frob"},
        {{"--"}, "unknown option --"},
        {{"--port=COM1", "find"}, "unknown option --port=COM1"},
    };
    for (const Case& c : cases) {
        std::ostringstream shown;
        for (const auto& arg : c.argv)
            shown << arg << ' ';
        SCOPED_TRACE(shown.str());
        Arguments args;
        std::string error;
        const bool read = ParseArguments({&kOptions}, c.argv, args, error);
        EXPECT_EQ(read, c.error.empty());
        EXPECT_EQ(error, c.error);
        if (!read)
            continue;
        EXPECT_EQ(args.words, c.words);
        EXPECT_EQ(args.EveryValue("--port"), c.ports);
        EXPECT_EQ(args.Value("--port"), c.ports.empty() ? "" : c.ports.back());
        EXPECT_EQ(args.Values("--serial"), c.serial);
        EXPECT_EQ(args.Has("--all"), c.all);
    }
}

// The option rows: the text from column 24, three spaces after a longer row, options side
// by side with their gaps, a note as it is.
TEST(CommandLine, LaysOutTheHelpRows) {
    const std::vector<Option> options = {
        {.name = "--lot", .values = 1, .shown = "NAME", .help = "the lot\nof the records"},
        {.name = "--power-cycle-timeout", .values = 1, .shown = "S", .help = "seconds"},
        {.name = "--ratio1", .values = 1, .shown = "N"},
        {.name = "--ratio2", .values = 1, .shown = "N", .sameRow = true, .rowGap = 2},
        {.name = "--wait-ms", .values = 1, .shown = "MS", .help = "the wait", .sameRow = true},
        {.name = "--help"},
        {.help = "A note,\nas it is."},
    };
    EXPECT_EQ(OptionRows(options), "  --lot NAME            the lot\n"
                                   "                        of the records\n"
                                   "  --power-cycle-timeout S   seconds\n"
                                   "  --ratio1 N   --ratio2 N  --wait-ms MS   the wait\n"
                                   "  --help\n"
                                   "  A note,\n"
                                   "  as it is.\n");
}

// The real table: every option the command line takes is in the help, an option declared
// twice is read alike, and every line fits an 80-column terminal.
TEST(CommandTable, HelpShowsEveryOptionTheCommandLineTakes) {
    const std::string help = HelpText();
    std::map<std::string_view, int> values;
    for (const OptionGroup* group : EveryOption()) {
        for (const Option& option : group->options) {
            if (option.name.empty())
                continue;
            SCOPED_TRACE(std::string(option.name));
            EXPECT_NE(help.find("  " + std::string(option.name)), std::string::npos);
            if (!option.form.empty())
                continue;
            const auto [known, added] = values.emplace(option.name, option.values);
            EXPECT_TRUE(added || known->second == option.values);
        }
    }
    for (const Command* command : Commands()) {
        EXPECT_NE(help.find("\n  " + std::string(command->name)), std::string::npos)
            << command->name;
        EXPECT_EQ(CommandNamed(command->name), command);
    }
    EXPECT_EQ(CommandNamed("frob"), nullptr);
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

} // namespace
