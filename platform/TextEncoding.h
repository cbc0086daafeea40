#pragma once

#include <cstddef>
#include <string>

// UTF-8 text in Windows code page 932 (Shift_JIS as Japanese Windows has it), for files a
// Japanese Excel opens as they are. A character the code page lacks becomes "?" and is
// counted in replaced.
std::string Utf8ToCp932(const std::string& utf8, size_t& replaced);
