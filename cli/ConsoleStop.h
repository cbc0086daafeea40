#pragma once

#include <atomic>

// Ctrl+C, SIGTERM and the console's close events stop an update run: every unit ends as at a
// failure, with its port closed and its record written. A second one ends the program at
// once (exit code 130).

// Installs the handlers. Until then the system's default actions stay.
void StopOnInterrupt();

// Set by the first of those signals or events; never cleared.
const std::atomic<bool>& RunStopRequested();

// Waits for Enter on standard input, as the power-cycle prompt does. True when the operator
// answered (or there is no input that could ever answer), false when the run is being
// stopped. Unlike a plain read, a stop ends the wait within a fraction of a second.
bool WaitForEnter();
