#pragma once

#include <string>

// The folder of the running program, where the product configuration is looked for first.
// Empty when the system does not tell.
std::string ExecutableDirectory();
