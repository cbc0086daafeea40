#pragma once

#include "app/RecordedSerials.h"
#include "app/SerialPattern.h"
#include "link/ClockPump.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class LockedFile;

// The lot's serial numbers (製造番号), one per unit: scanned (a barcode scanner types a
// number and Enter) or taken in order from a list file. A number is checked before it is
// taken, against the lot's pattern and against every record: one already recorded is
// refused unless the lot is a rework lot. The units take them in the order their modules
// were found.
//
// Several processes, on one computer or on several sharing a records folder, may hand out
// numbers from one list or for one lot: a number is taken in a turn under a lock of the
// records place, after a look at every record there (each computer's file) and at the
// list's used file, and is then claimed by a small locked file in the records place until
// its unit's record is there. A claim whose process died lets go by itself.
class SerialNumbers {
public:
    struct Options {
        // The numbers allowed (see SerialPattern); empty: 1 to 32 printable ASCII characters
        // without spaces.
        std::string pattern;
        bool repeat = false;  // a rework lot: numbers recorded before are taken again
        std::string listPath; // empty: scanned; else one number per line, used in order
        // The records file or folder whose records every number is checked against, and
        // where numbers are claimed; empty: only the recorded numbers given are checked.
        std::string recordsPlace;
        // Where the place is a folder elsewhere: this computer's journal (its records not
        // yet forwarded count too, and the numbers are claimed beside it as well), this
        // computer's file in the place, and why the place is away now (empty: it is there).
        // While it is away a number is checked against the journal and the place as last
        // read, and claimed beside the journal only; one that another station turns out to
        // have used meanwhile is said once the place is back (see CheckTakenWhileAway).
        std::string journal{};
        std::string ownPlaceFile{};
        std::function<std::string()> placeAway{};
    };
    static constexpr const char* kUsedWhileAway =
        "製造番号が重複しています (記録の保存先に届かない間に、ほかのステーションでも使われました)";
    static constexpr const char* kDuplicate = "製造番号が重複しています";
    static constexpr const char* kNoneLeft = "製造番号がありません";
    static constexpr const char* kBadPattern = "製造番号の形式が違います";

    // recorded: serial numbers known to be recorded already, besides those in the records
    // place. A list's numbers already used (FILE.used) are never handed out again; those
    // refused are left out, each said in warnings. Throws std::invalid_argument for a
    // pattern that PatternIsValid refuses.
    SerialNumbers(Options options, std::set<std::string> recorded,
                  std::vector<std::string>* warnings = nullptr);
    ~SerialNumbers();
    SerialNumbers(const SerialNumbers&) = delete;
    SerialNumbers& operator=(const SerialNumbers&) = delete;

    // Whether options.pattern is a pattern at all; the reason when it is not.
    static bool PatternIsValid(const std::string& pattern, std::string& reason);

    // A scanned number: held for the unit that has waited longest (or the next found).
    // False, with the reason, when it is refused.
    bool Offer(const std::string& number, std::string& refusal);
    // A unit's module was found: its number, once its turn has come and a number is
    // there. Waits on clock (which raises when the run stops); none from a list that is
    // used up (refusal says so), or when the records place cannot be reached ("記録できません:
    // " and the reason; the number stays for the next). queued is told the unit's turn
    // (lower turns are served first) before it waits. A scanned number that another
    // station took or recorded meanwhile is refused (see SetRefusalListener) and the unit
    // waits on for another; a list's number another process used is passed over.
    std::optional<std::string> Take(ClockPump& clock, std::string& refusal,
                                    const std::function<void(uint64_t turn)>& queued = {});
    // The unit began with number: a list's number is written to FILE.used first, so that
    // a restart never hands it out again. False with the reason when that failed.
    bool Begin(const std::string& number, std::string& error);
    // A number taken by a unit that did not begin after all: the next unit takes it.
    void GiveBack(const std::string& number);
    // A number scanned and not yet taken (the window's field shows it).
    std::optional<std::string> Held() const;
    // How many units wait for a number now.
    size_t UnitsWaiting() const;
    bool Repeat() const { return options_.repeat; }
    bool Scanned() const { return options_.listPath.empty(); }

    // The numbers taken while the records place was away, looked for in the other stations'
    // records once it is back: each one found there is told to the refusal listener (with
    // kUsedWhileAway) and returned. Called from any thread, now and then.
    std::vector<std::string> CheckTakenWhileAway();

    // Told, from the unit's thread, of a scanned number refused when its unit came to take
    // it (after Offer had accepted it).
    void SetRefusalListener(
        std::function<void(const std::string& number, const std::string& refusal)> listener);

private:
    enum class Claimed { Yes, Refused, Failed };
    struct Claim {
        int recordsAtClaim = 0;            // the records that held the number when it was claimed
        int placeAtClaim = 0;              // ... of them in the place
        std::unique_ptr<LockedFile> file;  // in the place; none while it was away
        std::unique_ptr<LockedFile> local; // beside the journal
    };

    // Why number may not be taken, from what this process knows, or empty. Under mutex_.
    std::string KnownRefusal(const std::string& number, int recordedCount) const;
    // The turn of the records place in which a number is taken (see the class).
    Claimed ClaimNumber(const std::string& number, std::string& why);
    // Under turnMutex_ and the place's lock: claims whose records are there now go.
    void DropRecordedClaims();
    void DropClaim(const std::string& number);
    // Under turnMutex_: what was appended to the used file since it was last read.
    bool FollowUsed(std::string& error);
    std::unique_ptr<LockedFile> PlaceTurn(std::string& error);
    std::unique_ptr<LockedFile> LocalTurn(std::string& error);
    std::unique_ptr<LockedFile> TurnAt(const std::string& folder, bool& swept, std::string& error);
    // Under turnMutex_: lets go of the claim's files, in their turns.
    void RemoveClaim(Claim& claim);
    // Why the records place is away now, or empty.
    std::string Away() const;
    // Takes in what the place (unless away) and the journal got since.
    void RefreshRecords(bool placeAway);
    // How many records hold number: the place's as last read, and the journal's.
    int RecordedCount(const std::string& number) const;

    Options options_;
    std::optional<SerialPattern> pattern_;
    std::unique_ptr<RecordedSerials> records_; // none without a records place
    std::unique_ptr<RecordedSerials> journal_; // none but for a place elsewhere
    std::string claimsFolder_;                 // empty: numbers are not claimed
    std::string localClaimsFolder_;            // beside the journal; empty: none
    std::set<std::string> takenWhileAway_;     // under turnMutex_

    // The turns at the records place, one thread at a time in this process; the claims
    // and what is known of the used file go with them. Never taken under mutex_.
    std::mutex turnMutex_;
    std::map<std::string, Claim> claims_;
    std::set<std::string> used_;
    FollowedFile usedFile_{true};
    bool sweptClaims_ = false;
    bool sweptLocalClaims_ = false;

    mutable std::mutex mutex_;
    std::set<std::string> recorded_;
    std::set<std::string> taken_;       // taken by units that have not begun yet
    std::map<std::string, int> begun_;  // begun here, with the records they had then
    std::deque<std::string> available_; // scanned and held, or the list's still unused
    uint64_t nextTicket_ = 0;           // the turn of the next unit that asks
    uint64_t serving_ = 0;              // whose turn it is
    std::set<uint64_t> abandoned_;      // turns of units that stopped waiting
    std::function<void(const std::string&, const std::string&)> refusalListener_;
};
