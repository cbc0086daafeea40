#pragma once

#include "link/ClockPump.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>

// The lot's serial numbers (製造番号), one per unit: scanned (a barcode scanner types a
// number and Enter) or taken in order from a list file. A number is checked before it is
// taken, against the lot's pattern and against every record: one already recorded is
// refused unless the lot is a rework lot. The units take them in the order their modules
// were found.
class SerialNumbers {
public:
    struct Options {
        // The numbers allowed; empty: 1 to 32 printable ASCII characters without spaces.
        std::string pattern;
        bool repeat = false;  // a rework lot: numbers recorded before are taken again
        std::string listPath; // empty: scanned; else one number per line, used in order
    };
    static constexpr const char* kDuplicate = "製造番号が重複しています";
    static constexpr const char* kNoneLeft = "製造番号がありません";
    static constexpr const char* kBadPattern = "製造番号の形式が違います";

    // recorded: the serial numbers the records hold already. A list's numbers already
    // used (FILE.used) are never handed out again; those refused are left out, each said
    // in warnings.
    SerialNumbers(Options options, std::set<std::string> recorded,
                  std::vector<std::string>* warnings = nullptr);

    // Whether options.pattern is a pattern at all; the reason when it is not.
    static bool PatternIsValid(const std::string& pattern, std::string& reason);

    // A scanned number: held for the unit that has waited longest (or the next found).
    // False, with the reason, when it is refused.
    bool Offer(const std::string& number, std::string& refusal);
    // A unit's module was found: its number, once its turn has come and a number is
    // there. Waits on clock (which raises when the run stops); none from a list that is
    // used up (refusal says so). queued is told the unit's turn (lower turns are served
    // first) before it waits.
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

private:
    // Why number may not be taken, or empty.
    std::string Refusal(const std::string& number) const;

    Options options_;
    std::regex pattern_;
    mutable std::mutex mutex_;
    std::set<std::string> recorded_;
    std::set<std::string> taken_;       // taken by units that have not begun yet
    std::deque<std::string> available_; // scanned and held, or the list's still unused
    uint64_t nextTicket_ = 0;           // the turn of the next unit that asks
    uint64_t serving_ = 0;              // whose turn it is
    std::set<uint64_t> abandoned_;      // turns of units that stopped waiting
};
