#pragma once

#include <string>

// Who owns a folder or a file, as far as deciding whether it may be trusted.
struct FolderOwner {
    bool known = false; // the owner could be read
    bool administratorsOrSystem = false;
    std::string name; // the owner's SID, or why it could not be read
};

// Windows: the owner of the folder or file (GetNamedSecurityInfoW). Elsewhere nothing is
// known.
FolderOwner ReadFolderOwner(const std::string& folder);
