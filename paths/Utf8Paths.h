#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Inside the program every string is UTF-8. The system's own strings are met only here:
// on Windows paths, arguments and the environment are UTF-16 (the narrow forms use the
// ANSI code page, 932 on a Japanese Windows); elsewhere they are the bytes as they are.

// A path to open or inspect. Never throws: on Windows a byte that is not UTF-8 becomes
// U+FFFD, which names no file.
std::filesystem::path PathFromUtf8(const std::string& utf8);
// The path as the program spells it.
std::string Utf8FromPath(const std::filesystem::path& path);
// The program's arguments after its name; on Windows from the UTF-16 command line.
std::vector<std::string> Utf8Arguments(int argc, char** argv);
// An environment variable; empty when it is not set.
std::string EnvironmentValue(const char* name);

#ifdef _WIN32
// The conversions themselves, for the system's other UTF-16 strings (names, messages).
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const wchar_t* text, size_t size);
// The system's message for an error code (from its UTF-16 form, so a Japanese Windows's
// text is not code page 932 bytes), or "error N" when there is none.
std::string SystemErrorText(unsigned long error);
#endif
