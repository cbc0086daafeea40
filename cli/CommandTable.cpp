/*
 * Keeps the list of commands and derives from it the lookup by name, the option groups for the
 * parser and the help text. A command entered in Commands() is therefore found, has its options
 * parsed and appears in the help without further changes here.
 */
#include "cli/CommandTable.h"

#include "cli/CliCommon.h"

#include <iostream>

namespace {

constexpr std::string_view kUsageLine = "usage: vx7update-cli [options] COMMAND\n";

constexpr std::string_view kExitCodes =
    "Exit codes: 0 verified OK, 1 NG, 2 usage or configuration error, 3 no supported\n"
    "reader. With several modules: 0 only when every one ended OK, 1 when any ended\n"
    "NG or was stopped (Ctrl+C), 3 when no supported reader was found at all. watch:\n"
    "0 when every module it updated ended OK, else 1.\n"
    "Ctrl+C or SIGTERM during an update stops it: every module's port closed, each\n"
    "recorded as interrupted, exit 1. A second Ctrl+C ends the program at once (exit\n"
    "130).\n";

struct SectionTitle {
    HelpSection section;
    const char* title;
};
// The help prints its sections in this order. A group whose section has no row here is still
// parsed, but its options do not show in the help.
constexpr SectionTitle kSections[] = {
    {HelpSection::PortAndSearch, "Port and search"},
    {HelpSection::Update, "Update"},
    {HelpSection::Station, "Station (watch)"},
    {HelpSection::Report, "Report"},
#ifndef _WIN32
    {HelpSection::Database, "Database (collect, report --database; Linux)"},
#endif
    {HelpSection::Settings, "Settings (as the settings dialog has them)"},
};

} // namespace

// Built on the first call, so the commands' own functions run then and not during static
// initialisation, whose order across source files is not fixed.
const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> commands = {
        &PortsCommand(),   &FindCommand(),  &UpdateCommand(), &LoadCommand(),
        &DiagCommand(),    &WatchCommand(), &ReportCommand(),
#ifndef _WIN32
        &CollectCommand(),
#endif
    };
    return commands;
}

// The match is exact and case-sensitive; nullptr means that no command has the name.
const Command* CommandNamed(std::string_view name) {
    for (const Command* command : Commands())
        if (command->name == name)
            return command;
    return nullptr;
}

// Groups that share a section appear in the help in the order they are added here, so the power
// switch's rows come after those of any command in the same section.
std::vector<const OptionGroup*> EveryOption() {
    std::vector<const OptionGroup*> groups = {&PortAndSearchOptions(), &SettingsOptions()};
    for (const Command* command : Commands())
        groups.push_back(&command->options);
    groups.push_back(&PowerSwitchOptions());
    return groups;
}

std::string HelpText() {
    std::string text(kUsageLine);
    text += "\nCommands:\n";
    for (const Command* command : Commands()) {
        std::string label = "  " + std::string(command->name);
        if (!command->operands.empty())
            label += " " + std::string(command->operands);
        text += HelpRow(label, command->summary);
    }
    for (const auto& [section, title] : kSections) {
        text += "\n";
        text += title;
        text += ":\n";
        for (const OptionGroup* group : EveryOption())
            if (group->section == section)
                text += OptionRows(group->options);
    }
    text += "\n";
    text += kExitCodes;
    return text;
}

// The caller must have at least one word in args, as words[0] is read unchecked. A refused setting
// ends the run before the unknown command is reported, with the same exit code 2.
int RunUnknownCommand(const Arguments& args) {
    OneUnit unit(args, FindProductFiles(args), false);
    if (!unit.TakeSettings())
        return kUsage;
    std::cerr << "vx7update-cli: unknown command " << args.words[0] << " (see --help)\n";
    return kUsage;
}
