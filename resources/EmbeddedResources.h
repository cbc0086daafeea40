#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Resources built into the executable, found by type and name ("HEXDATA", "HexData1").
std::optional<std::vector<uint8_t>> LoadEmbeddedResource(std::string_view type,
                                                         std::string_view name);
// The same resource as a URL that Qt's media classes can open.
std::string EmbeddedResourceUrl(std::string_view type, std::string_view name);
