#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A protected value from the product configuration. It has no way to be printed or
// turned into text, and wipes its bytes when it goes.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view value) : bytes_(value.begin(), value.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes& other);
    ~SecretBytes() { Wipe(); }

    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    void Wipe();
    std::vector<uint8_t> bytes_;
};

// The values shipped with the product beside the executable, in an INI file:
//   [product]
//   ProgramModeAccessCode=<nine ASCII digits>
//   IdCodeA=<sixteen ASCII characters>
//   IdCodeB=<sixteen ASCII characters>
// Problems are described by key name only; a value never appears in a message.
class ProductConfiguration {
public:
    enum class Key { ProgramModeAccessCode, IdCodeA, IdCodeB };

    static constexpr const char* kFileName = "vx7update.ini";
    static constexpr const char* kSection = "product";

    static ProductConfiguration LoadFile(const std::string& path);
    static ProductConfiguration Parse(std::string_view text, const std::string& sourceName);

    // nullptr while the value is missing or malformed.
    const SecretBytes* Value(Key key) const;
    // Empty when the value is good; otherwise a message for the user.
    const std::string& Problem(Key key) const;
    bool Complete() const;
    // Every problem, one line each.
    std::string Problems() const;

    static const char* KeyName(Key key);
    // Set when the file could be read by other users of the machine; empty otherwise.
    const std::string& Warning() const { return warning_; }

private:
    struct Entry {
        SecretBytes value;
        bool valid = false;
        std::string problem;
    };
    void Accept(Key key, std::string_view raw, const std::string& sourceName);
    Entry& At(Key key) { return entries_[static_cast<size_t>(key)]; }
    const Entry& At(Key key) const { return entries_[static_cast<size_t>(key)]; }

    Entry entries_[3];
    std::string warning_;
};
