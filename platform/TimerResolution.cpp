/*
 * Tries periods 1, 2, 3 and so on until one is accepted; only a refusal with 97 leads to the next,
 * so answers 97, 97, 0 give 3 and any other error ends the search with 0.
 */
#include "platform/TimerResolution.h"

#ifdef _WIN32
#include <windows.h>

#include <timeapi.h>
#endif

namespace {
constexpr unsigned kCannotDo = 97; // TIMERR_NOCANDO
constexpr unsigned kCoarsestPeriod = 1000;
} // namespace

unsigned RaiseTimerResolution(const std::function<unsigned(unsigned)>& beginPeriod) {
    for (unsigned period = 1; period <= kCoarsestPeriod; ++period) {
        unsigned answer = beginPeriod(period);
        if (answer == 0)
            return period;
        if (answer != kCannotDo)
            return 0;
    }
    return 0;
}

unsigned RaiseTimerResolution() {
#ifdef _WIN32
    return RaiseTimerResolution([](unsigned period) { return unsigned(timeBeginPeriod(period)); });
#else
    return 0;
#endif
}
