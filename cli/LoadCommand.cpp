// load: a program file loaded as a drop on the window loads it.
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "link/LogSink.h"
#include "paths/Utf8Paths.h"

#include <fstream>
#include <iostream>

namespace {

int LoadFile(const Arguments& args) {
    OneUnit unit(args, FindProductFiles(args), false);
    if (!unit.TakeSettings())
        return kUsage;
    if (args.words.size() != 2) {
        std::cerr << "vx7update-cli: load takes one file\n";
        return kUsage;
    }
    TFlashWrRXCont& c = unit.controller;
    // The built-in image stays loaded after a refused or unreadable file: the file's own
    // outcome decides.
    bool loaded = unit.state.WMDropFiles({args.words[1]});
    std::cout << "CRC: " << HexDigits(c.Image().ComputeImageCrc(), 4) << '\n';
    if (args.Has("--dump")) {
        std::ofstream out(PathFromUtf8(args.Value("--dump")), std::ios::binary);
        out.write(reinterpret_cast<const char*>(c.Image().ImageBuffer.data()),
                  static_cast<std::streamsize>(c.Image().ImageBuffer.size()));
    }
    return loaded ? kOk : kNg;
}

} // namespace

const Command& LoadCommand() {
    static const Command command{
        .name = "load",
        .operands = "FILE",
        .summary = "load a .HEX or .MOT file as a drop does; prints the CRC",
        .options = {HelpSection::Update,
                    {
                        {.name = "--dump",
                         .values = 1,
                         .shown = "OUT",
                         .help = "with load: write the image buffer to OUT"},
                    }},
        .run = LoadFile,
    };
    return command;
}
