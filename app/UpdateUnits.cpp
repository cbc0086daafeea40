/*
 * Runs update units, alone or side by side, and condenses their outcomes into a closing table and
 * one exit code. RunUnit takes a window state through search and update and turns whatever is
 * thrown on the way into fields of a UnitOutcome. RunUnitsConcurrently gives each index a thread
 * and a result slot of its own, and the two summaries read the outcomes once the threads are done.
 * Nothing here locks, so parallel runs must each use their own state or guard what they share.
 */
#include "app/UpdateUnits.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace {

// Rethrowing is how the type behind the pointer is recovered. The pointer must not be null; both
// callers take it from current_exception inside a handler.
std::string ErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("内部エラー: ") + e.what();
    } catch (...) {
        return "内部エラー";
    }
}

} // namespace

UnitOutcome RunUnit(MainWindowState& state, const UnitStart& start,
                    const std::function<bool()>& stopRequested) {
    const uint32_t started = state.Clock().GetTickCount();
    UnitOutcome outcome;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    outcome.port = start.port.empty() ? c.PortName() : start.port;
    // The plan is copied, given the stop check and put back before StartUnit, so its other
    // settings stay as they were and the check is in place for the search too.
    UpdatePlan plan = state.Plan();
    plan.stopRequested = stopRequested;
    state.SetPlan(std::move(plan));
    try {
        state.StartUnit(start);
        if (c.ReaderReady()) {
            outcome.readerFound = true;
            // Set before the click: if the update throws, the handler below must know it had
            // begun, or a stopped unit would get a second record.
            outcome.updateStarted = true;
            state.TB_WriteClick();
        }
    } catch (const UnitInterrupted&) {
        // A stop raises from every wait: the update has written its record on the way
        // out; a unit still looking for its reader gets one here.
        c.ClosePort();
        outcome.interrupted = true;
        if (!outcome.updateStarted)
            state.RecordInterruptedSearch();
    } catch (...) {
        // Anything else that escapes the sequence ends this unit as NG, recorded; the
        // other units go on.
        c.ClosePort();
        outcome.error = ErrorText(std::current_exception());
        state.RecordUnitError(outcome.error);
    }
    outcome.report = state.Report();
    // A stop may end inside the update sequence without reaching the handler above; then only the
    // report tells of it.
    outcome.interrupted = outcome.interrupted || state.Report().interrupted;
    if (outcome.updateStarted && state.Report().steps.empty() && !outcome.interrupted)
        outcome.updateStarted = false; // refused before it began (no image, no values)
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 gives
    // 512 ms, so 0.512 s.
    outcome.seconds = (state.Clock().GetTickCount() - started) / 1000.0;
    return outcome;
}

std::vector<UnitOutcome> RunUnitsConcurrently(size_t count,
                                              const std::function<UnitOutcome(size_t)>& run) {
    // Sized once and never grown, so each thread can write its own element without a lock.
    std::vector<UnitOutcome> outcomes(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back([&outcomes, &run, i] {
            // An escaping exception would end the whole program, every unit with it.
            try {
                outcomes[i] = run(i);
            } catch (...) {
                outcomes[i].error = ErrorText(std::current_exception());
            }
        });
    // The threads hold references to outcomes and run, so all must be joined before this function
    // returns.
    for (auto& thread : threads)
        thread.join();
    return outcomes;
}

std::string UnitTable(const std::vector<UnitOutcome>& outcomes) {
    std::string table;
    char row[256];
    std::snprintf(row, sizeof row, "%-8s %-10s %-24s %-8s %-14s %8s\n", "port", "model",
                  "ROM version", "verdict", "stage", "seconds");
    table += row;
    for (const auto& unit : outcomes) {
        const UpdateReport& r = unit.report;
        std::string model = r.model;
        while (!model.empty() && model.back() == ' ')
            model.pop_back();
        std::string versions = r.romBefore + " -> " + (r.romAfter.empty() ? "?" : r.romAfter);
        // The first match wins: a unit that failed with an error before finding a reader shows NG,
        // not "no reader". The report's own verdict counts only for an update that really began.
        std::string verdict = unit.interrupted      ? "stopped"
                              : !unit.error.empty() ? "NG"
                              : !unit.readerFound   ? "no reader"
                              : !unit.updateStarted ? "refused"
                                                    : VerdictText(VerdictOf(r));
        if (!unit.readerFound && !unit.interrupted)
            model = versions = "-";
        std::snprintf(row, sizeof row, "%-8s %-10s %-24s %-8s %-14s %8.1f\n", unit.port.c_str(),
                      model.c_str(), versions.c_str(), verdict.c_str(),
                      r.failureStage.empty() ? "-" : r.failureStage.c_str(), unit.seconds);
        table += row;
    }
    return table;
}

int UnitsExitCode(const std::vector<UnitOutcome>& outcomes, bool everyListedPort) {
    bool anyReader = false;
    bool anyStopped = false;
    bool anyNg = false;
    for (const auto& unit : outcomes) {
        anyReader = anyReader || unit.readerFound;
        anyStopped = anyStopped || unit.interrupted;
        // With a reader, a refused update counts as NG and a skipped one does not. Without a
        // reader, it depends on the flag: one OK unit beside one empty port gives 0 when
        // everyListedPort is true, else 1.
        if (unit.readerFound ? !unit.updateStarted || VerdictOf(unit.report) == Verdict::Ng
                             : !everyListedPort)
            anyNg = true;
        anyNg = anyNg || !unit.error.empty();
    }
    // Checked first, so two named ports without readers give 3 although anyNg is set. An empty
    // list gives 0.
    if (!anyReader && !anyStopped && !outcomes.empty())
        return 3;
    return anyNg || anyStopped ? 1 : 0;
}
