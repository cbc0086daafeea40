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
    return NameHash(number) + "-" + std::to_string(records) + ".claim";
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
        // A records file written directly (no journal in front) has its folder made as its
        // records' turn makes it: on a new computer the state folder is not there yet.
        if (options_.journal.empty() &&
            RecordsFileFor(options_.recordsPlace, "-") == options_.recordsPlace) {
            std::error_code ec;
            fs::create_directories(PathFromUtf8(options_.recordsPlace).parent_path(), ec);
        }
    }
    if (!options_.journal.empty()) {
        journal_ = std::make_unique<RecordedSerials>(options_.journal);
        localClaimsFolder_ = options_.journal + ".serials";
        // On this computer's own disk: made before the first record if need be.
        std::error_code ec;
        fs::create_directories(PathFromUtf8(options_.journal).parent_path(), ec);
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
        else if (!options_.repeat && (recorded_.count(number) != 0 || RecordedCount(number) > 0))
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
    for (auto& [number, claim] : claims_)
        RemoveClaim(claim);
}

void SerialNumbers::RemoveClaim(Claim& claim) {
    std::string ignored;
    // Removed in the turn of their folder; without it they are only let go, for a later
    // sweep.
    if (claim.file) {
        if (Away().empty())
            if (const auto place = PlaceTurn(ignored))
                claim.file->Remove();
        claim.file.reset();
    }
    if (claim.local) {
        if (const auto local = LocalTurn(ignored))
            claim.local->Remove();
        claim.local.reset();
    }
}

std::string SerialNumbers::Away() const {
    return options_.placeAway ? options_.placeAway() : std::string();
}

void SerialNumbers::RefreshRecords(bool placeAway) {
    // The place as last read while it is away: an empty folder where a share was mounted
    // holds none of its records.
    if (records_ && !placeAway)
        records_->Refresh();
    if (journal_)
        journal_->Refresh();
}

int SerialNumbers::RecordedCount(const std::string& number) const {
    return (records_ ? records_->Count(number) : 0) + (journal_ ? journal_->Count(number) : 0);
}

std::vector<std::string> SerialNumbers::CheckTakenWhileAway() {
    std::vector<std::string> found;
    {
        std::lock_guard<std::mutex> turn(turnMutex_);
        if (takenWhileAway_.empty() || !records_ || !Away().empty())
            return found;
        records_->Refresh();
        for (auto it = takenWhileAway_.begin(); it != takenWhileAway_.end();) {
            if (records_->CountElsewhere(*it, options_.ownPlaceFile) > 0) {
                found.push_back(*it);
                it = takenWhileAway_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::function<void(const std::string&, const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = refusalListener_;
    }
    if (listener)
        for (const auto& number : found)
            listener(number, kUsedWhileAway);
    return found;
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
    RefreshRecords(!Away().empty());
    const int recordedCount = RecordedCount(number);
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
    return TurnAt(claimsFolder_, sweptClaims_, error);
}

std::unique_ptr<LockedFile> SerialNumbers::LocalTurn(std::string& error) {
    return TurnAt(localClaimsFolder_, sweptLocalClaims_, error);
}

std::unique_ptr<LockedFile> SerialNumbers::TurnAt(const std::string& folder, bool& swept,
                                                  std::string& error) {
    LockedFile::Outcome outcome;
    auto turn =
        LockedFile::Open(Utf8FromPath(PathFromUtf8(folder) / "turn.lock"), true, outcome, error);
    if (!turn || swept)
        return turn;
    // Claims of processes that died: once per run, nobody holds them.
    swept = true;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(folder), ec)) {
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
    // In the turns ClaimNumber holds. This computer's records end a claim here; the place's
    // claim stays until the record is in the place, where other computers look.
    for (auto it = claims_.begin(); it != claims_.end();) {
        Claim& claim = it->second;
        if (claim.file && records_ && records_->Count(it->first) > claim.placeAtClaim) {
            claim.file->Remove();
            claim.file.reset();
        }
        if (RecordedCount(it->first) > claim.recordsAtClaim) {
            if (claim.local) {
                claim.local->Remove();
                claim.local.reset();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            begun_.erase(it->first);
        }
        if (claim.file || claim.local) {
            ++it;
            continue;
        }
        it = claims_.erase(it);
    }
}

void SerialNumbers::DropClaim(const std::string& number) {
    std::lock_guard<std::mutex> turn(turnMutex_);
    const auto it = claims_.find(number);
    if (it == claims_.end())
        return;
    RemoveClaim(it->second);
    claims_.erase(it);
}

SerialNumbers::Claimed SerialNumbers::ClaimNumber(const std::string& number, std::string& why) {
    std::lock_guard<std::mutex> turn(turnMutex_);
    // While the place is away the number is taken on what this computer knows: the place as
    // last read and its own journal.
    const std::string away = Away();
    std::unique_ptr<LockedFile> place;
    if (!claimsFolder_.empty() && away.empty() && !(place = PlaceTurn(why)))
        return Claimed::Failed;
    std::unique_ptr<LockedFile> local;
    if (!localClaimsFolder_.empty() && !(local = LocalTurn(why)))
        return Claimed::Failed;
    int recordedCount = 0;
    int placeCount = 0;
    if (records_ || journal_) {
        RefreshRecords(!away.empty());
        DropRecordedClaims();
        recordedCount = RecordedCount(number);
        placeCount = records_ ? records_->Count(number) : 0;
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
    if (!place && !local)
        return Claimed::Yes;
    // Claimed in the place (as every computer counts its records) and beside the journal
    // (as the processes of this computer count theirs).
    Claim claim{recordedCount, placeCount, nullptr, nullptr};
    const auto open = [&](const std::string& folder, int count) {
        LockedFile::Outcome outcome;
        std::string error;
        auto file = LockedFile::Open(Utf8FromPath(PathFromUtf8(folder) / ClaimName(number, count)),
                                     false, outcome, error);
        if (!file) {
            // Held: a unit of another process (or of this one) has the number now.
            why = outcome == LockedFile::Outcome::HeldElsewhere ? kDuplicate : error;
            return std::make_pair(std::unique_ptr<LockedFile>(),
                                  outcome == LockedFile::Outcome::HeldElsewhere ? Claimed::Refused
                                                                                : Claimed::Failed);
        }
        file->Write(number + "\n");
        return std::make_pair(std::move(file), Claimed::Yes);
    };
    if (place) {
        auto [file, claimed] = open(claimsFolder_, placeCount);
        if (claimed != Claimed::Yes)
            return claimed;
        claim.file = std::move(file);
    }
    if (local) {
        auto [file, claimed] = open(localClaimsFolder_, recordedCount);
        if (claimed != Claimed::Yes) {
            if (claim.file)
                claim.file->Remove();
            return claimed;
        }
        claim.local = std::move(file);
    }
    if (const auto old = claims_.find(number); old != claims_.end()) {
        // Claimed when the records held more (replaced by hand).
        if (old->second.file)
            old->second.file->Remove();
        if (old->second.local)
            old->second.local->Remove();
    }
    claims_[number] = std::move(claim);
    if (!away.empty() && !options_.repeat)
        takenWhileAway_.insert(number);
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
        // Beside the list, which may be on a share that is away: its folder is never made.
        const auto used = RecordsTurn::AtPlace(options_.listPath + ".used");
        if (!used->IsOpen()) {
            error = used->Error();
            return false;
        }
        if (!FollowUsed(error))
            return false;
        if (used_.count(number) != 0) {
            error = kDuplicate;
            return false;
        }
        if (!used->Append(number + "\n", error))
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
