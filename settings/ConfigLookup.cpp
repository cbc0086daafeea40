/*
 * Decides which product configuration file to load. A ProductConfigSearch carries the explicit
 * choice, the program's folder and callbacks for environment, existence and ownership.
 * ProductConfigPlaces turns it into an ordered list, and FindProductConfiguration takes the first
 * place that exists and, for the system folder, passes the ownership check. The lookup it returns
 * also keeps the places searched and the refusals, from which LogLine builds its message.
 */
#include "settings/ConfigLookup.h"

#include "paths/Utf8Paths.h"
#include "settings/ProductConfig.h"

#include <filesystem>

namespace {

constexpr const char* kFolderName = "vx7update";

std::string InFolder(const std::string& base, bool windows) {
    return JoinPath(JoinPath(base, kFolderName, windows), ProductConfiguration::kFileName, windows);
}

// The Windows system folder of the configuration, when it is one of the places.
std::string SystemFolder(const ProductConfigSearch& search) {
    // Follows the conditions of ProductConfigPlaces: with an explicit path or VX7_CONFIG the
    // system folder is not among the places by itself, and the empty result switches the ownership
    // check off.
    if (!search.windowsLayout || !search.explicitPath.empty() || !search.environment ||
        !search.environment("VX7_CONFIG").empty())
        return {};
    std::string common = search.environment("PROGRAMDATA");
    return common.empty() ? std::string() : JoinPath(common, kFolderName, true);
}

// Empty when the folder or file may be used; otherwise why not.
std::string DistrustOf(const ProductConfigSearch& search, const std::string& path) {
    FolderOwner owner = search.folderOwner ? search.folderOwner(path) : FolderOwner{};
    // An owner that cannot be determined counts as a refusal, with its own message.
    if (!owner.known)
        return "（" + path + " の所有者を確認できないため使いません: " + owner.name + "）";
    if (!owner.administratorsOrSystem)
        return "（" + path + " の所有者 " + owner.name +
               " が Administrators でも SYSTEM でもないため使いません）";
    return {};
}

} // namespace

std::string JoinPath(const std::string& folder, const std::string& name, bool windowsLayout) {
    // Without a folder the name stays relative, with no separator in front.
    if (folder.empty())
        return name;
    char last = folder.back();
    // A backslash counts as a separator only in the Windows layout; elsewhere it is an ordinary
    // character of a name. "/etc" and "x" give "/etc/x", and "/" and "x" give "/x".
    bool hasSeparator = last == '/' || (windowsLayout && last == '\\');
    return folder + (hasSeparator ? "" : windowsLayout ? "\\" : "/") + name;
}

std::vector<std::string> ProductConfigPlaces(const ProductConfigSearch& search) {
    auto env = [&](const char* name) {
        return search.environment ? search.environment(name) : std::string();
    };
    // The explicit path wins over VX7_CONFIG, and either one stands alone: if that file does not
    // exist, no other place is tried.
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
        // Without HOME the user's place drops out and /etc is still tried. With HOME=/home/u the
        // base becomes /home/u/.config.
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
    const std::string systemFolder = SystemFolder(search);
    for (const auto& place : lookup.searched) {
        if (search.exists && search.exists(place)) {
            // Comparing the text is enough because both sides are joined from the same PROGRAMDATA
            // value in the same way. A change to how InFolder builds its path must be made in
            // SystemFolder too, or the check would no longer apply.
            const bool inSystemFolder =
                !systemFolder.empty() &&
                place == JoinPath(systemFolder, ProductConfiguration::kFileName, true);
            // Every user may create files in the folder too, before an administrator copies
            // the real one in: the file must be theirs as well.
            std::string why;
            if (inSystemFolder) {
                why = DistrustOf(search, systemFolder);
                // The file is looked at only once its folder has passed, so a refused place leaves
                // one reason.
                if (why.empty())
                    why = DistrustOf(search, place);
            }
            if (!why.empty()) {
                lookup.skipped.push_back(why);
                // A refusal does not end the search; the reason is kept for the log line.
                continue;
            }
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

ProductConfigSearch SystemProductConfigSearch(const std::string& explicitPath,
                                              const std::string& executableDir) {
    ProductConfigSearch search;
    search.explicitPath = explicitPath;
    search.executableDir = executableDir;
    search.environment = EnvironmentValue;
    search.exists = [](const std::string& path) {
        std::error_code error;
        // The error_code form makes a failed query count as "not there" instead of throwing. A
        // directory of that name does not count either.
        return std::filesystem::is_regular_file(PathFromUtf8(path), error);
    };
    search.folderOwner = ReadFolderOwner;
    return search;
}

ProductConfigLookup FindProductConfiguration(const std::string& explicitPath,
                                             const std::string& executableDir) {
    return FindProductConfiguration(SystemProductConfigSearch(explicitPath, executableDir));
}

std::string ProductConfigLookup::LogLine() const {
    if (found)
        return "製品設定ファイル: " + path;
    // The refusals follow the list of places, so the user can tell a refused file from an absent
    // one.
    std::string line = "製品設定ファイルが見つかりません。探した場所:";
    for (const auto& place : searched)
        line += " " + place;
    for (const auto& why : skipped)
        line += why;
    return line;
}
