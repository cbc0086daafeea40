#pragma once

#include <atomic>

// Ctrl+C, SIGTERM, SIGHUP (a closed terminal) and the console's close events stop an update run:
// every unit ends as at a failure, with its port closed and its record written. Only a second
// Ctrl+C ends the program at once (exit code 130); more SIGTERMs, SIGHUPs or close events do not.

// Installs the handlers, except for signals the program was started to ignore (nohup). Until
// then the system's default actions stay.
void StopOnInterrupt();

// The texts are UTF-8: on Windows the console shows them as such only while its output code
// page is UTF-8. The user's own code page (932 on a Japanese Windows) comes back on every way
// out: the end, an error, a stop, and a second Ctrl+C that ends the program at once.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;
};

// Output nobody reads any more (a pipe whose reader has gone) never ends the program.
void IgnoreLostOutput();

// Set by the first of those signals or events; never cleared.
const std::atomic<bool>& RunStopRequested();

// Waits for Enter on standard input, as the power-cycle prompt does. True when the operator
// answered (or there is no input that could ever answer), false when the run is being
// stopped. Unlike a plain read, a stop ends the wait within a fraction of a second.
bool WaitForEnter();
