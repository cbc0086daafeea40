#include "app/JsonFile.h"

#include "paths/Utf8Paths.h"

#include <filesystem>
#include <fstream>

nlohmann::json ReadJsonFile(const std::string& path, bool& readable) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    readable = static_cast<bool>(in);
    if (!in)
        return nlohmann::json();
    return nlohmann::json::parse(in, nullptr, false);
}

bool ReplaceJsonFile(const std::string& path, const nlohmann::json& json, bool makeFolder) {
    std::error_code ec;
    const auto target = PathFromUtf8(path);
    if (makeFolder)
        std::filesystem::create_directories(target.parent_path(), ec);
    auto temporary = target;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        if (!out.flush())
            return false;
    }
    std::filesystem::rename(temporary, target, ec);
    return !ec;
}
