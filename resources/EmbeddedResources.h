#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Resources built into the executable, found by type and name ("HEXDATA", "HexData1"):
// on Windows the executable's own resources, elsewhere arrays the build generates.
std::optional<std::vector<uint8_t>> LoadEmbeddedResource(std::string_view type,
                                                         std::string_view name);

// One generated resource, where the executable has no resources of its own.
struct EmbeddedResourceEntry {
    const char* type;
    const char* name;
    const unsigned char* data;
    size_t size;
};
