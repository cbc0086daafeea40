#pragma once

#include <functional>

// Asks for the finest system timer period that is granted, from 1 ms up to 1000 ms, so
// the 10 ms polling sleeps are not stretched to the default tick. The period is kept
// for the whole run. Returns the accepted period, 0 when none was.
// beginPeriod answers like timeBeginPeriod: 0 accepted, 97 cannot do, else an error.
unsigned RaiseTimerResolution(const std::function<unsigned(unsigned)>& beginPeriod);

// The system's own request on Windows; elsewhere sleeps are already fine-grained and
// this does nothing (returns 0).
unsigned RaiseTimerResolution();
