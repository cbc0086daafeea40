#pragma once

#include <string>

// Who owns a folder, as far as deciding whether what is in it may be trusted.
struct FolderOwner {
    bool known = false; // the owner could be read
    bool administratorsOrSystem = false;
    std::string name; // the owner's SID, or why it could not be read
};

// Windows: the owner of the folder (GetNamedSecurityInfoW). Elsewhere nothing is known.
FolderOwner ReadFolderOwner(const std::string& folder);
