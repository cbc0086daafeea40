#pragma once

#include <string>

// The product version of this executable: its version resource on Windows (string
// block "041103a4"), elsewhere the version the build embeds. Empty when there is none.
std::string ReadProductVersion();

// The about box's version line.
std::string AboutVersionLine(const std::string& productVersion);
