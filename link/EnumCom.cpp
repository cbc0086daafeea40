/*
 * Collects ports from a pluggable source, sorts them by a padded name, and converts between ports
 * and list-box lines. Lines are built as name(description), so the parsers cut at the first
 * parenthesis.
 */
#include "link/EnumCom.h"

#include "link/SerialLink.h"

#include <algorithm>
#include <cctype>

namespace {

bool LessIgnoringCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The cast matters: tolower is undefined for negative char values.
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

int TEnumCom::Enumerate() {
    if (!source_)
        return 0;
    std::vector<COMPPORT_NMAE> present = source_();
    // Appends without clearing, so a second call without Clear lists the ports twice.
    for (const auto& port : present)
        AddPort(port.Name, port.Description);
    Sort();
    return static_cast<int>(present.size());
}

void TEnumCom::AddPort(const std::string& name, const std::string& description) {
    ports_.push_back({name, description});
}

std::string TEnumCom::SortKey(const std::string& name) {
    // "COM7" becomes "COM07" and sorts before "COM10"; unpadded, it would come after it.
    if (name.size() != 4)
        return name;
    return name.substr(0, 3) + "0" + name.substr(3);
}

void TEnumCom::Sort() {
    std::stable_sort(ports_.begin(), ports_.end(),
                     [](const COMPPORT_NMAE& a, const COMPPORT_NMAE& b) {
                         return LessIgnoringCase(SortKey(a.Name), SortKey(b.Name));
                     });
}

std::string PortListEntry(const COMPPORT_NMAE& port) {
    return port.Name + "(" + port.Description + ")";
}

std::string EntryPortName(const std::string& entry) {
    return entry.substr(0, entry.find('('));
}

int EntryPortNumber(const std::string& entry) {
    std::string name = EntryPortName(entry);
    if (name == "0")
        name = "COM1";
    return TSerialLink::PortNumberOfName(name);
}

void SortEntriesLikeTheListBox(std::vector<std::string>& entries) {
    // Compares whole lines without padding, so "COM10(" comes before "COM7(", unlike in Sort.
    std::stable_sort(entries.begin(), entries.end(), LessIgnoringCase);
}
