// ports: the COM ports as the port dialog lists them.
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "link/EnumCom.h"
#include "platform/SerialPortList.h"

#include <iostream>

namespace {

int ListPorts(const Arguments& args) {
    // The lambda below holds this string by reference, so it is declared before the enumerator and
    // outlives it.
    const std::string portsDir = PortsDirectory(args);
    TEnumCom ports([&] { return PresentSerialPorts(portsDir); });
    ports.Enumerate();
    std::vector<std::string> entries;
    for (size_t i = 0; i < ports.Count(); ++i)
        entries.push_back(PortListEntry(ports.Item(i)));
    // Sorting comes after the entries are built, because it orders the shown texts, not the
    // enumerated ports. With no ports nothing is printed and the result is still kOk.
    SortEntriesLikeTheListBox(entries);
    for (const auto& entry : entries)
        std::cout << entry << '\n';
    return kOk;
}

} // namespace

const Command& PortsCommand() {
    static const Command command{
        .name = "ports",
        .summary = "list the COM ports as the port dialog shows them",
        .run = ListPorts,
    };
    return command;
}
