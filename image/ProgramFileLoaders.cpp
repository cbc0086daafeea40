#include "image/ProgramFileLoaders.h"

#include "link/FlashWrRXCont.h"

int32_t HexToInt(std::string_view) { return 0; }
bool TFlashWrRXCont::LoadProgramFile(const std::string&) { return false; }
bool TFlashWrRXCont::LoadHexFile(const std::string&) { return false; }
bool TFlashWrRXCont::LoadMotFile(const std::string&) { return false; }
bool TFlashWrRXCont::ParseHexLines(const std::vector<std::string>&) { return false; }
bool TFlashWrRXCont::ParseMotLines(const std::vector<std::string>&) { return false; }
