#include "app/ProductVersion.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

std::string ReadProductVersion() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0)
        return {};
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
        return {};
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(path, 0, size, info.data()))
        return {};
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\041103a4\\ProductVersion",
                        reinterpret_cast<void**>(&value), &length) ||
        value == nullptr || length == 0)
        return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
        return {};
    std::string text(static_cast<size_t>(bytes - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), bytes, nullptr, nullptr);
    return text;
#elif defined(VX7_PRODUCT_VERSION)
    return VX7_PRODUCT_VERSION;
#else
    return {};
#endif
}

std::string AboutVersionLine(const std::string& productVersion) {
    return "VX7Update   Version " + productVersion;
}
