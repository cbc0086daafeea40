#pragma once

#include "paths/FolderOwner.h"

#include <functional>
#include <string>
#include <vector>

// Where the product configuration is looked for, the same for the window and the console
// tool. An explicit choice (the console's --config, or VX7_CONFIG) is the only place
// then; otherwise, in order: beside the executable, the user's configuration folder, the
// system's. The first file that exists is used.
struct ProductConfigSearch {
    std::string explicitPath;  // --config; empty when not given
    std::string executableDir; // the folder of the running program
    // The environment and the file system, replaceable in tests.
    std::function<std::string(const char*)> environment;
    std::function<bool(const std::string&)> exists;
    // Who owns a folder or a file. The system's folder (%PROGRAMDATA%\vx7update) and the
    // file in it are used only when the Administrators or SYSTEM own both: any user may
    // create the folder, or the file in it, before an administrator copies the real one.
    std::function<FolderOwner(const std::string&)> folderOwner;
#ifdef _WIN32
    bool windowsLayout = true;
#else
    bool windowsLayout = false;
#endif
};

struct ProductConfigLookup {
    std::string path;                  // the file to load (the first place when none exists)
    bool found = false;                // whether that file exists
    std::vector<std::string> searched; // every place looked in, in order
    std::vector<std::string> skipped;  // why a place that exists was not used
    // One log line: the file used, or every place looked in. Never a value.
    std::string LogLine() const;
};

// folder + name with one separator between them ('\\' in the Windows layout).
std::string JoinPath(const std::string& folder, const std::string& name, bool windowsLayout);

// The places, in the order they are tried.
std::vector<std::string> ProductConfigPlaces(const ProductConfigSearch& search);
ProductConfigLookup FindProductConfiguration(const ProductConfigSearch& search);
// The search with the process environment and the real file system.
ProductConfigSearch SystemProductConfigSearch(const std::string& explicitPath,
                                              const std::string& executableDir);
// The same search, done.
ProductConfigLookup FindProductConfiguration(const std::string& explicitPath,
                                             const std::string& executableDir);
