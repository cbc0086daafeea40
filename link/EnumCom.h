#pragma once

#include <functional>
#include <string>
#include <vector>

// One present COM port.
struct COMPPORT_NMAE {
    std::string Name;        // "COM3"
    std::string Description; // what the system says of the device; may be empty
};

// Lists the present COM ports, sorted so that COM1-COM99 come in numeric order.
class TEnumCom {
public:
    using Source = std::function<std::vector<COMPPORT_NMAE>()>;

    explicit TEnumCom(Source source = {}) : source_(std::move(source)) {}

    // Appends the present ports and sorts; returns how many devices were visited.
    int Enumerate();
    void AddPort(const std::string& name, const std::string& description);
    void Clear() { ports_.clear(); }
    void Sort();
    size_t Count() const { return ports_.size(); }
    const COMPPORT_NMAE& Item(size_t index) const { return ports_[index]; }

    // "COM7" sorts as "COM07"; other lengths are compared as they are.
    static std::string SortKey(const std::string& name);

private:
    Source source_;
    std::vector<COMPPORT_NMAE> ports_;
};

// The list-box line of a port: name, "(", description, ")".
std::string PortListEntry(const COMPPORT_NMAE& port);
// The port name of a list-box line: the text before the first "(" (all of it without one).
std::string EntryPortName(const std::string& entry);
// The port number of a list-box line: the text before the first "(" ("0" counts as COM1),
// read as a port name. Throws EConvertError when that is not a number.
int EntryPortNumber(const std::string& entry);
// Sorts list-box lines the way the port list box keeps them: alphabetically, ignoring case.
void SortEntriesLikeTheListBox(std::vector<std::string>& entries);
