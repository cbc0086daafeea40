// vx7update-cli: the firmware update and its helpers without windows, over the same core
// as VX7Update. The commands are a table (cli/CommandTable.h), each in its own file.
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleStop.h"
#include "link/PortNames.h"
#include "paths/Utf8Paths.h"
#include "platform/TimerResolution.h"

#include <iostream>

namespace {

int Run(const std::vector<std::string>& arguments) {
    IgnoreLostOutput();
    // The 10 ms polling sleeps are not stretched to the system's default tick.
    RaiseTimerResolution();
    Arguments args;
    std::string error;
    if (!ParseArguments(EveryOption(), arguments, args, error) ||
        (args.words.empty() && !args.Has("--help"))) {
        std::cerr << "vx7update-cli: " << (error.empty() ? "no command" : error)
                  << " (see --help)\n";
        return kUsage;
    }
    if (args.Has("--help")) {
        std::cout << HelpText();
        return kOk;
    }
    for (const auto& name : args.EveryValue("--port")) {
        if (!ComNumberOfName(name)) {
            std::cerr << "vx7update-cli: bad port name " << name << '\n';
            return kUsage;
        }
    }
    const Command* command = CommandNamed(args.words[0]);
    return command != nullptr ? command->run(args) : RunUnknownCommand(args);
}

} // namespace

int main(int argc, char** argv) {
    // Built before the first output and kept until main returns, so the error lines below are
    // still printed under it.
    Utf8Console console;
    // Whatever goes wrong ends as one line and a usage/configuration exit, never an abort.
    try {
        // The arguments are converted first, so that everything behind this call can treat its
        // strings as UTF-8. By the time a handler below runs, the locals of Run are destroyed, so
        // a requested timing line comes before the error line.
        return Run(Utf8Arguments(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "vx7update-cli: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "vx7update-cli: unexpected error\n";
    }
    // Reached from both handlers; a normal end returns from inside the try block.
    return kUsage;
}
