/*
 * Asks Windows for a resource in the running program's own module and copies its bytes out, so the
 * caller owns the result. A resource that is absent or cannot be locked gives nullopt.
 */
#include "resources/EmbeddedResources.h"

#include <windows.h>

#include <string>

std::optional<std::vector<uint8_t>> LoadEmbeddedResource(std::string_view type,
                                                         std::string_view name) {
    // The executable's own resources, from the one .rc file the build links into it.
    const std::string typeText(type);
    // FindResourceA needs zero-terminated strings, which a string_view does not promise.
    const std::string nameText(name);
    HRSRC found = ::FindResourceA(nullptr, nameText.c_str(), typeText.c_str());
    if (found == nullptr)
        return std::nullopt;
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    DWORD size = ::SizeofResource(nullptr, found);
    const auto* bytes = static_cast<const uint8_t*>(::LockResource(loaded));
    if (bytes == nullptr)
        return std::nullopt;
    return std::vector<uint8_t>(bytes, bytes + size);
}
