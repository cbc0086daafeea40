#include "settings/ConfigLookup.h"

#include "settings/ProductConfig.h"

#include <cstdlib>
#include <filesystem>

namespace {

constexpr const char* kFolderName = "vx7update";

std::string InFolder(const std::string& base, bool windows) {
    return JoinPath(JoinPath(base, kFolderName, windows), ProductConfiguration::kFileName, windows);
}

} // namespace

std::string JoinPath(const std::string& folder, const std::string& name, bool windowsLayout) {
    if (folder.empty())
        return name;
    char last = folder.back();
    bool hasSeparator = last == '/' || (windowsLayout && last == '\\');
    return folder + (hasSeparator ? "" : windowsLayout ? "\\" : "/") + name;
}

std::vector<std::string> ProductConfigPlaces(const ProductConfigSearch& search) {
    auto env = [&](const char* name) {
        return search.environment ? search.environment(name) : std::string();
    };
    if (!search.explicitPath.empty())
        return {search.explicitPath};
    if (std::string chosen = env("VX7_CONFIG"); !chosen.empty())
        return {chosen};

    const bool windows = search.windowsLayout;
    std::vector<std::string> places;
    if (!search.executableDir.empty())
        places.push_back(JoinPath(search.executableDir, ProductConfiguration::kFileName, windows));
    if (windows) {
        if (std::string roaming = env("APPDATA"); !roaming.empty())
            places.push_back(InFolder(roaming, true));
        if (std::string common = env("PROGRAMDATA"); !common.empty())
            places.push_back(InFolder(common, true));
        return places;
    }
    // The XDG rule: a relative XDG_CONFIG_HOME is ignored.
    std::string userConfig = env("XDG_CONFIG_HOME");
    if (userConfig.empty() || userConfig.front() != '/') {
        std::string home = env("HOME");
        userConfig = home.empty() ? std::string() : JoinPath(home, ".config", false);
    }
    if (!userConfig.empty())
        places.push_back(InFolder(userConfig, false));
    places.push_back(InFolder("/etc", false));
    return places;
}

ProductConfigLookup FindProductConfiguration(const ProductConfigSearch& search) {
    ProductConfigLookup lookup;
    lookup.searched = ProductConfigPlaces(search);
    for (const auto& place : lookup.searched) {
        if (search.exists && search.exists(place)) {
            lookup.path = place;
            lookup.found = true;
            return lookup;
        }
    }
    // Loading the first place gives the usual "cannot be read" problem for it.
    if (!lookup.searched.empty())
        lookup.path = lookup.searched.front();
    return lookup;
}

ProductConfigLookup FindProductConfiguration(const std::string& explicitPath,
                                             const std::string& executableDir) {
    ProductConfigSearch search;
    search.explicitPath = explicitPath;
    search.executableDir = executableDir;
    search.environment = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    search.exists = [](const std::string& path) {
        std::error_code error;
        std::filesystem::path native(std::u8string(path.begin(), path.end()));
        return std::filesystem::is_regular_file(native, error);
    };
    return FindProductConfiguration(search);
}

std::string ProductConfigLookup::LogLine() const {
    if (found)
        return "製品設定ファイル: " + path;
    std::string line = "製品設定ファイルが見つかりません。探した場所:";
    for (const auto& place : searched)
        line += " " + place;
    return line;
}
