#pragma once

#include <cstdlib>
#include <string>

// The source tree, for the demo configuration and other committed files. CTest passes it
// in the environment; a test binary started by hand uses the tree it was built from.
inline std::string SourceDir() {
    const char* source = std::getenv("VX7_SOURCE_DIR");
    return source != nullptr && *source != '\0' ? source : VX7_BUILT_FROM_SOURCE_DIR;
}

inline std::string DemoProductConfigPath() {
    return SourceDir() + "/config/vx7update-demo.ini";
}
