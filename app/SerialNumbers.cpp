#include "app/SerialNumbers.h"

#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"
#include "platform/FileLock.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// Printable ASCII without the space, 1 to 32 of them.
constexpr const char* kDefaultPattern = "[\\x21-\\x7E]{1,32}";

std::string Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    return std::string(text);
}

// The numbers of a list, one a line; CR, LF and CRLF all end a line.
std::vector<std::string> ListLines(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        if (std::string number = Trimmed(std::string_view(text).substr(start, end - start));
            !number.empty())
            lines.push_back(std::move(number));
        start = end + 1;
    }
    return lines;
}

// A number as a warning names it: a line far too long to be one is cut.
std::string Shown(const std::string& number) {
    constexpr size_t kShown = 40;
    if (number.size() <= kShown)
        return number;
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(number[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 character
    return number.substr(0, cut) + "…";
}

// Where a records place's claims live: beside its file, or in its folder.
std::string ClaimsFolderFor(const std::string& place) {
    const bool folder = RecordsFileFor(place, "-") != place;
    return Utf8FromPath(folder ? PathFromUtf8(place) / "serials"
                               : PathFromUtf8(place + ".serials"));
}

// A claim's file name: the number's hash (any text makes a file name) and how many records
// held it when it was claimed, so that a claim ends for every other process as soon as
// the unit's record is there, whenever its own process lets it go.
std::string ClaimName(const std::string& number, int records) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : number) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    std::string name(16, '0');
    for (size_t i = 16; i-- > 0; hash >>= 4)
        name[i] = "0123456789abcdef"[hash & 0xF];
    return name + "-" + std::to_string(records) + ".claim";
}

} // namespace

bool SerialNumbers::PatternIsValid(const std::string& pattern, std::string& reason) {
    return SerialPattern::Compile(pattern.empty() ? kDefaultPattern : pattern, reason).has_value();
}

SerialNumbers::SerialNumbers(Options options, std::set<std::string> recorded,
                             std::vector<std::string>* warnings)
    : options_(std::move(options)), recorded_(std::move(recorded)) {
    std::string reason;
    pattern_ = SerialPattern::Compile(options_.pattern.empty() ? kDefaultPattern : options_.pattern,
                                      reason);
    if (!pattern_)
        throw std::invalid_argument(reason);
    if (!options_.recordsPlace.empty()) {
        records_ = std::make_unique<RecordedSerials>(options_.recordsPlace);
        claimsFolder_ = ClaimsFolderFor(options_.recordsPlace);
    }
    if (options_.listPath.empty())
        return;
    // Written by hand or cut short, its last line counts too.
    usedFile_.Follow(
        options_.listPath + ".used",
        [this](std::string_view line) {
            if (std::string number = Trimmed(line); !number.empty())
                used_.insert(std::move(number));
        },
        true);
    std::set<std::string> listed;
    for (const auto& number : ListLines(options_.listPath)) {
        if (used_.count(number) != 0 || !listed.insert(number).second)
            continue;
        std::string refusal;
        if (number.size() > SerialPattern::kLongestText || !pattern_->Matches(number))
            refusal = kBadPattern;
        else if (!options_.repeat &&
                 (recorded_.count(number) != 0 || (records_ && records_->Count(number) > 0)))
            refusal = kDuplicate;
        if (!refusal.empty()) {
            if (warnings != nullptr)
                warnings->push_back(refusal + ": " + Shown(number));
            continue;
        }
        available_.push_back(number);
    }
}

SerialNumbers::~SerialNumbers() {
    std::lock_guard<std::mutex> turn(turnMutex_);
    if (claims_.empty())
        return;
    std::string ignored;
    // Removed in the place's turn; without it they are only let go, for a later sweep.
    const auto place = PlaceTurn(ignored);
    for (auto& [number, claim] : claims_)
        if (place)
            claim.file->Remove();
}

void SerialNumbers::SetRefusalListener(
    std::function<void(const std::string&, const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusalListener_ = std::move(listener);
}

std::string SerialNumbers::KnownRefusal(const std::string& number, int recordedCount) const {
    if (!options_.repeat && (recorded_.count(number) != 0 || recordedCount > 0))
        return kDuplicate;
    // Scanned again while its unit is about to begin: one module, one number.
    if (taken_.count(number) != 0)
        return kDuplicate;
    // ... or while its unit runs, until its record is there.
    if (const auto it = begun_.find(number); it != begun_.end() && recordedCount <= it->second)
        return kDuplicate;
    return "";
}

bool SerialNumbers::Offer(const std::string& raw, std::string& refusal) {
    const std::string number = Trimmed(raw);
    // Matched outside every lock: nothing waits for it.
    if (number.size() > SerialPattern::kLongestText || !pattern_->Matches(number)) {
        refusal = kBadPattern;
        return false;
    }
    // What any station recorded since, so that the operator hears of it at the scan.
    const int recordedCount = records_ ? records_->RefreshedCount(number) : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    refusal = KnownRefusal(number, recordedCount);
    // A number scanned twice before a unit took it is one number.
    if (refusal.empty() &&
        std::find(available_.begin(), available_.end(), number) != available_.end())
        refusal = kDuplicate;
    if (!refusal.empty())
        return false;
    available_.push_back(number);
    return true;
}

std::unique_ptr<LockedFile> SerialNumbers::PlaceTurn(std::string& error) {
    LockedFile::Outcome outcome;
    auto turn = LockedFile::Open(Utf8FromPath(PathFromUtf8(claimsFolder_) / "turn.lock"), true,
                                 outcome, error);
    if (!turn || sweptClaims_)
        return turn;
    // Claims of processes that died: once per run, nobody holds them.
    sweptClaims_ = true;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(claimsFolder_), ec)) {
        if (entry.path().extension() != ".claim")
            continue;
        std::string ignored;
        if (auto left = LockedFile::Open(Utf8FromPath(entry.path()), false, outcome, ignored))
            left->Remove();
    }
    return turn;
}

bool SerialNumbers::FollowUsed(std::string& error) {
    const bool read = usedFile_.Follow(options_.listPath + ".used", [this](std::string_view line) {
        if (std::string number = Trimmed(line); !number.empty())
            used_.insert(std::move(number));
    });
    if (!read)
        error = "cannot read " + options_.listPath + ".used";
    return read;
}

void SerialNumbers::DropRecordedClaims() {
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (records_->Count(it->first) <= it->second.recordsAtClaim) {
            ++it;
            continue;
        }
        it->second.file->Remove();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begun_.erase(it->first);
        }
        it = claims_.erase(it);
    }
}

void SerialNumbers::DropClaim(const std::string& number) {
    std::lock_guard<std::mutex> turn(turnMutex_);
    const auto it = claims_.find(number);
    if (it == claims_.end())
        return;
    std::string ignored;
    if (const auto place = PlaceTurn(ignored))
        it->second.file->Remove();
    claims_.erase(it);
}

SerialNumbers::Claimed SerialNumbers::ClaimNumber(const std::string& number, std::string& why) {
    std::lock_guard<std::mutex> turn(turnMutex_);
    std::unique_ptr<LockedFile> place;
    if (!claimsFolder_.empty() && !(place = PlaceTurn(why)))
        return Claimed::Failed;
    int recordedCount = 0;
    if (records_) {
        records_->Refresh();
        DropRecordedClaims();
        recordedCount = records_->Count(number);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!options_.repeat && (recorded_.count(number) != 0 || recordedCount > 0)) {
            why = kDuplicate;
            return Claimed::Refused;
        }
    }
    if (!options_.listPath.empty()) {
        if (!FollowUsed(why))
            return Claimed::Failed;
        if (used_.count(number) != 0) {
            why = kDuplicate;
            return Claimed::Refused;
        }
    }
    if (claimsFolder_.empty())
        return Claimed::Yes;
    LockedFile::Outcome outcome;
    std::string error;
    auto file = LockedFile::Open(
        Utf8FromPath(PathFromUtf8(claimsFolder_) / ClaimName(number, recordedCount)), false,
        outcome, error);
    if (!file) {
        // Held: a unit of another process (or of this one) has the number now.
        why = outcome == LockedFile::Outcome::HeldElsewhere ? kDuplicate : error;
        return outcome == LockedFile::Outcome::HeldElsewhere ? Claimed::Refused : Claimed::Failed;
    }
    file->Write(number + "\n");
    if (const auto old = claims_.find(number); old != claims_.end())
        old->second.file->Remove(); // claimed when the records held more (replaced by hand)
    claims_[number] = Claim{recordedCount, std::move(file)};
    return Claimed::Yes;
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
        std::optional<std::string> number;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (serving_ == ticket) {
                if (!available_.empty()) {
                    number = available_.front();
                    available_.pop_front();
                    taken_.insert(*number); // a scan of it meanwhile is refused
                } else if (!options_.listPath.empty()) {
                    refusal = kNoneLeft;
                    return std::nullopt;
                }
            }
        }
        if (!number) {
            clock.Sleep(100);
            continue;
        }
        // Checked again where every station looks: the records may have it by now.
        std::string why;
        const Claimed claimed = ClaimNumber(*number, why);
        std::function<void(const std::string&, const std::string&)> listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (claimed == Claimed::Yes) {
                turn.served = true;
                ++serving_;
                while (abandoned_.erase(serving_) != 0)
                    ++serving_;
                return number;
            }
            taken_.erase(*number);
            if (claimed == Claimed::Failed) {
                available_.push_front(*number);
                refusal = "記録できません: " + why;
                return std::nullopt;
            }
            // A list's number another process used is passed over for the next at once; a
            // scanned one is said to be refused, and the unit waits for another.
            if (options_.listPath.empty())
                listener = refusalListener_;
        }
        if (listener)
            listener(*number, why);
    }
}

bool SerialNumbers::Begin(const std::string& number, std::string& error) {
    std::lock_guard<std::mutex> turn(turnMutex_);
    if (!options_.listPath.empty()) {
        // Under the used file's own lock: processes on other records places may share the
        // list, and one of them may have used the number since it was claimed here.
        RecordsTurn used(options_.listPath + ".used");
        if (!used.IsOpen()) {
            error = used.Error();
            return false;
        }
        if (!FollowUsed(error))
            return false;
        if (used_.count(number) != 0) {
            error = kDuplicate;
            return false;
        }
        if (!used.Append(number + "\n", error))
            return false;
        used_.insert(number);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.erase(number);
    if (!options_.repeat)
        recorded_.insert(number);
    if (const auto claim = claims_.find(number); claim != claims_.end())
        begun_[number] = claim->second.recordsAtClaim;
    return true;
}

void SerialNumbers::GiveBack(const std::string& number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_.count(number) == 0)
            return;
    }
    // Let go first: a unit of this process that takes it next claims it anew.
    DropClaim(number);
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
