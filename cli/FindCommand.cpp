// find: the reader found as at start-up, and what it says of itself.
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"

#include <iostream>

namespace {

int FindReader(const Arguments& args) {
    OneUnit unit(args, FindProductFiles(args), false);
    if (!unit.TakeSettings())
        return kUsage;
    TFlashWrRXCont& c = unit.controller;
    // session.start goes in as the session made it; an update of several units turns autoCheck off
    // first.
    unit.state.StartUnit(unit.session.start);
    // Success is read from the controller after the start, not from a return value. Only then are
    // the four lines printed, so without a ready reader this function prints none of them.
    if (!c.ReaderReady())
        return kNotFound;
    std::cout << "PORT " << c.PortName() << "\nSPEED " << c.LineRate() << "\nROM VERSION "
              << c.Reader().RomVersionText << "\nMODEL " << c.Reader().ModelName << '\n';
    return kOk;
}

} // namespace

const Command& FindCommand() {
    static const Command command{
        .name = "find",
        .summary = "find the reader (as at start-up); prints port, speed,\n"
                   "ROM version, model",
        .run = FindReader,
    };
    return command;
}
