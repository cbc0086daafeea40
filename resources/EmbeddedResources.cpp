/*
 * Finds a resource by walking the table the build generates and comparing type and name exactly,
 * case included. The first match comes back as a copy the caller owns; no match gives nullopt.
 */
#include "resources/EmbeddedResources.h"

// Written by the build from the files it embeds (resources/EmbedFiles.cmake).
extern const EmbeddedResourceEntry kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

std::optional<std::vector<uint8_t>> LoadEmbeddedResource(std::string_view type,
                                                         std::string_view name) {
    for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
        const EmbeddedResourceEntry& entry = kEmbeddedResources[i];
        if (entry.type == type && entry.name == name)
            return std::vector<uint8_t>(entry.data, entry.data + entry.size);
    }
    return std::nullopt;
}
