#pragma once

#include "cli/CommandLine.h"

#include <string>
#include <string_view>
#include <vector>

// A command of vx7update-cli: the word that runs it, its lines in the help, the options
// declared with it, and its run. An option is declared once, with the command whose section
// of the help shows it (or in CliCommon when several commands share it); the command line
// is read alike for every command, so any command may read any option, as it always could.
struct Command {
    std::string_view name{};
    std::string_view operands{}; // the help shows them after the name: "FILE"
    std::string_view summary{};  // the help's text for it, line by line
    OptionGroup options{};
    int (*run)(const Arguments& args) = nullptr;
};

// Each in its own file.
const Command& PortsCommand();
const Command& FindCommand();
const Command& UpdateCommand();
const Command& LoadCommand();
const Command& DiagCommand();
const Command& WatchCommand();
const Command& ReportCommand();
#ifndef _WIN32
const Command& CollectCommand(); // the database client is built for Linux only
#endif

// Every command, in the help's order.
const std::vector<const Command*>& Commands();
const Command* CommandNamed(std::string_view name);
// The groups the command line is read by: the shared ones and every command's.
std::vector<const OptionGroup*> EveryOption();
std::string HelpText();
// A word that names no command: refused once the configuration and the settings are read,
// as the commands that talk to a module read them.
int RunUnknownCommand(const Arguments& args);
