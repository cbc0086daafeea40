#include "paths/FolderOwner.h"

#ifdef _WIN32
#include "paths/Utf8Paths.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

FolderOwner ReadFolderOwner(const std::string& folder) {
    FolderOwner result;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring path = PathFromUtf8(folder).native();
    DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                          &owner, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS || owner == nullptr) {
        result.name = "error " + std::to_string(error);
        return result;
    }
    result.known = true;
    result.administratorsOrSystem = ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                    ::IsWellKnownSid(owner, WinLocalSystemSid);
    char* text = nullptr;
    if (::ConvertSidToStringSidA(owner, &text)) {
        result.name = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
}

#else

FolderOwner ReadFolderOwner(const std::string&) {
    return {};
}

#endif
