#include "app/SerialNumbers.h"

#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"

#include <algorithm>
#include <fstream>

namespace {

// Printable ASCII without the space, 1 to 32 of them.
constexpr const char* kDefaultPattern = "[\\x21-\\x7E]{1,32}";

std::string Trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    return std::string(first, text.end());
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (std::string number = Trimmed(line); !number.empty())
            lines.push_back(number);
    return lines;
}

} // namespace

bool SerialNumbers::PatternIsValid(const std::string& pattern, std::string& reason) {
    try {
        std::regex check(pattern.empty() ? kDefaultPattern : pattern);
        return true;
    } catch (const std::regex_error& error) {
        reason = error.what();
        return false;
    }
}

SerialNumbers::SerialNumbers(Options options, std::set<std::string> recorded,
                             std::vector<std::string>* warnings)
    : options_(std::move(options)), recorded_(std::move(recorded)) {
    pattern_ = std::regex(options_.pattern.empty() ? kDefaultPattern : options_.pattern);
    if (options_.listPath.empty())
        return;
    std::set<std::string> used;
    for (const auto& number : Lines(options_.listPath + ".used"))
        used.insert(number);
    std::set<std::string> listed;
    for (const auto& number : Lines(options_.listPath)) {
        if (used.count(number) != 0 || !listed.insert(number).second)
            continue;
        if (const std::string refusal = Refusal(number); !refusal.empty()) {
            if (warnings != nullptr)
                warnings->push_back(refusal + ": " + number);
            continue;
        }
        available_.push_back(number);
    }
}

std::string SerialNumbers::Refusal(const std::string& number) const {
    if (!std::regex_match(number, pattern_))
        return kBadPattern;
    if (!options_.repeat && recorded_.count(number) != 0)
        return kDuplicate;
    // Scanned again while its unit is about to begin: one module, one number.
    if (taken_.count(number) != 0)
        return kDuplicate;
    return "";
}

bool SerialNumbers::Offer(const std::string& raw, std::string& refusal) {
    const std::string number = Trimmed(raw);
    std::lock_guard<std::mutex> lock(mutex_);
    refusal = Refusal(number);
    // A number scanned twice before a unit took it is one number.
    if (refusal.empty() &&
        std::find(available_.begin(), available_.end(), number) != available_.end())
        refusal = kDuplicate;
    if (!refusal.empty())
        return false;
    available_.push_back(number);
    return true;
}

std::optional<std::string> SerialNumbers::Take(ClockPump& clock, std::string& refusal,
                                               const std::function<void(uint64_t)>& queued) {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = nextTicket_++;
    }
    if (queued)
        queued(ticket);
    // A unit that stops waiting (the run is stopped) gives its turn to the next.
    struct Turn {
        SerialNumbers& numbers;
        uint64_t ticket;
        bool served = false;
        ~Turn() {
            if (served)
                return;
            std::lock_guard<std::mutex> lock(numbers.mutex_);
            numbers.abandoned_.insert(ticket);
            while (numbers.abandoned_.erase(numbers.serving_) != 0)
                ++numbers.serving_;
        }
    } turn{*this, ticket};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (serving_ == ticket) {
                if (!available_.empty()) {
                    std::string number = available_.front();
                    available_.pop_front();
                    // Checked again: the records may have it by now.
                    if (!options_.repeat && recorded_.count(number) != 0)
                        continue;
                    taken_.insert(number);
                    turn.served = true;
                    ++serving_;
                    while (abandoned_.erase(serving_) != 0)
                        ++serving_;
                    return number;
                }
                if (!options_.listPath.empty()) {
                    refusal = kNoneLeft;
                    return std::nullopt;
                }
            }
        }
        clock.Sleep(100);
    }
}

bool SerialNumbers::Begin(const std::string& number, std::string& error) {
    if (!options_.listPath.empty() &&
        !AppendRecord(options_.listPath + ".used", number + "\n", error))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.erase(number);
    if (!options_.repeat)
        recorded_.insert(number);
    return true;
}

void SerialNumbers::GiveBack(const std::string& number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_.erase(number) != 0)
        available_.push_front(number);
}

std::optional<std::string> SerialNumbers::Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (available_.empty() || !options_.listPath.empty())
        return std::nullopt;
    return available_.front();
}

size_t SerialNumbers::UnitsWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(nextTicket_ - serving_) - abandoned_.size();
}
