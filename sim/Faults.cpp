/*
 * Turns a fault's text form into a Fault and decides, while commands run, which fault acts. Faults
 * that alter a reply go through OnCommand, which counts matching commands in each fault's seen and
 * tests that count against its window. Erase, program and dead-line faults bypass the counting:
 * they are looked up by kind, and target and window play no part. Parse only builds a Fault; it
 * takes effect once Add has put it in the plan, and the order of adding decides between rivals.
 */
#include "sim/Faults.h"

#include <cstdlib>
#include <utility>

namespace vx7sim {

namespace {

// A negative code or sub in the target is a wildcard, so {Reader, 'O', -1} matches an 'O' command
// whatever its first data byte. A default target matches every command.
bool Matches(const FaultTarget& target, Domain domain, int code, int sub) {
    if (target.domain != Domain::Any && target.domain != domain)
        return false;
    if (target.code >= 0 && target.code != code)
        return false;
    return target.sub < 0 || target.sub == sub;
}

// Kinds that fall to the default are never returned by OnCommand, and their seen stays at 0.
bool IsReplyFault(FaultKind kind) {
    switch (kind) {
    case FaultKind::Silence:
    case FaultKind::ErrorReply:
    case FaultKind::CorruptSum:
    case FaultKind::Truncate:
    case FaultKind::RefuseProgramMode:
    case FaultKind::WrongCrc:
    case FaultKind::Unheard:
        return true;
    default:
        return false;
    }
}

// The whole text must be one number of at most 32 bits; trailing characters give nullopt. Base 0
// lets strtoul choose by prefix: 0x is hexadecimal, a leading 0 octal, otherwise decimal.
std::optional<uint32_t> ParseNumber(const std::string& text, int base = 0) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (end == nullptr || *end != '\0' || value > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The result's code depends on the domain: "boot:58" gives code 0x58, "reader:O90" gives code 'O'
// with sub 0x90, and "ifb:0A" gives code 'E' with sub 0x0A.
std::optional<FaultTarget> ParseTarget(const std::string& text) {
    FaultTarget target;
    if (text == "any")
        return target;
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string domain = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    if (domain == "boot") {
        auto code = ParseNumber(rest, 16);
        if (!code || *code > 0xFF)
            return std::nullopt;
        target = {Domain::Boot, static_cast<int>(*code), -1};
    } else if (domain == "reader" && !rest.empty() &&
               (rest[0] == 'N' || rest[0] == 'O' || rest[0] == 'E')) {
        target = {Domain::Reader, rest[0], -1};
        if (rest.size() > 1) {
            auto sub = ParseNumber(rest.substr(1), 16);
            if (!sub || *sub > 0xFF)
                return std::nullopt;
            target.sub = static_cast<int>(*sub);
        }
    } else if (domain == "ifb") {
        auto sub = ParseNumber(rest, 16);
        if (!sub || *sub > 0xFF)
            return std::nullopt;
        target = {Domain::Ifb, 'E', static_cast<int>(*sub)};
    } else {
        return std::nullopt;
    }
    return target;
}

} // namespace

// The pointer returned leads into faults_, so a later Add or Clear can leave it dangling.
const Fault* FaultPlan::OnCommand(Domain domain, int code, int sub) {
    const Fault* chosen = nullptr;
    for (Fault& fault : faults_) {
        if (!IsReplyFault(fault.kind) || !Matches(fault.target, domain, code, sub))
            continue;
        // Every matching fault is counted, even after one has been chosen. With #1 and #2 on the
        // same command, the second must see the first occurrence to act on the next.
        ++fault.seen;
        // The window is half open: #1+2 acts at seen 1 and 2, and stops at 3 because 3 < 1 + 2 is
        // false.
        bool inWindow = fault.seen >= fault.first &&
                        (fault.times < 0 || fault.seen < fault.first + fault.times);
        if (inWindow && chosen == nullptr)
            chosen = &fault;
    }
    return chosen;
}

// The argument is compared as it comes, block number or address, so the caller must pass the form
// the fault was written in. A match fails on every attempt.
bool FaultPlan::EraseFails(uint32_t blockOrAddress) const {
    for (const Fault& fault : faults_)
        if (fault.kind == FaultKind::EraseFail && fault.arg == blockOrAddress)
            return true;
    return false;
}

bool FaultPlan::ProgramFails(uint32_t address) const {
    for (const Fault& fault : faults_)
        if (fault.kind == FaultKind::ProgramFail && fault.arg == address)
            return true;
    return false;
}

// With several such faults the one added first counts, not the smallest.
std::optional<uint32_t> FaultPlan::DeadAfter() const {
    for (const Fault& fault : faults_)
        if (fault.kind == FaultKind::LineDeadAfter)
            return fault.arg;
    return std::nullopt;
}

std::optional<Fault> FaultPlan::Parse(const std::string& text, std::string& error) {
    static const std::pair<const char*, FaultKind> kKinds[] = {
        {"silence", FaultKind::Silence},
        {"error", FaultKind::ErrorReply},
        {"sum", FaultKind::CorruptSum},
        {"truncate", FaultKind::Truncate},
        {"erase-fail", FaultKind::EraseFail},
        {"program-fail", FaultKind::ProgramFail},
        {"wrong-crc", FaultKind::WrongCrc},
        {"refuse-program-mode", FaultKind::RefuseProgramMode},
        {"dead-after", FaultKind::LineDeadAfter},
        {"unheard", FaultKind::Unheard},
    };
    std::string body = text;
    Fault fault;
    // The text is taken apart from its end: '#' first, then '@', then '=', so each later search
    // sees only what is left.
    if (size_t hash = body.find('#'); hash != std::string::npos) {
        std::string when = body.substr(hash + 1);
        body = body.substr(0, hash);
        size_t plus = when.find('+');
        auto first = ParseNumber(when.substr(0, plus), 10);
        // A bare #3 means the third occurrence alone. Without any '#', times keeps its default of
        // -1 and the fault never expires.
        auto times = plus == std::string::npos ? std::optional<uint32_t>(1)
                                               : ParseNumber(when.substr(plus + 1), 10);
        if (!first || *first == 0 || !times || *times == 0) {
            error = "bad occurrence in '" + text + "'";
            return std::nullopt;
        }
        fault.first = static_cast<int>(*first);
        fault.times = static_cast<int>(*times);
    }
    if (size_t at = body.find('@'); at != std::string::npos) {
        auto target = ParseTarget(body.substr(at + 1));
        if (!target) {
            error = "bad target in '" + text + "'";
            return std::nullopt;
        }
        fault.target = *target;
        body = body.substr(0, at);
    }
    // Without '=', truncate cuts one byte and the other kinds keep arg 0.
    std::string kind = body;
    if (size_t eq = body.find('='); eq != std::string::npos) {
        kind = body.substr(0, eq);
        auto arg = ParseNumber(body.substr(eq + 1));
        if (!arg) {
            error = "bad value in '" + text + "'";
            return std::nullopt;
        }
        fault.arg = *arg;
    } else if (kind == "error") {
        fault.arg = 0; // the device picks its natural code
    } else if (kind == "truncate") {
        fault.arg = 1;
    }
    for (const auto& [name, value] : kKinds) {
        if (kind == name) {
            fault.kind = value;
            // These two kinds belong to one fixed command, so a target given with '@' is replaced.
            if (value == FaultKind::RefuseProgramMode)
                fault.target = {Domain::Reader, 'N', 0x9B};
            if (value == FaultKind::WrongCrc)
                fault.target = {Domain::Boot, 0x9F, -1};
            return fault;
        }
    }
    error = "unknown fault kind '" + kind + "'";
    return std::nullopt;
}

} // namespace vx7sim
