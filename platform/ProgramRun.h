#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How much of a program's standard error is kept: enough for the lines a log shows.
inline constexpr size_t kProgramErrorOutputLimit = 8 * 1024;

struct ProgramResult {
    // False: it could not be started (not found, not a program this system runs, a batch
    // file, an argument no command line can carry); error says why.
    bool started = false;
    // It was still running at the limit and was killed, with its process group (POSIX) or
    // its job (Windows, where the system lets it have one).
    bool timedOut = false;
    // Its exit status when it ended by itself; -1 when it did not (on POSIX a signal that
    // ended it is named in error).
    int exitCode = -1;
    // What it wrote to standard error, bytes as written, at most kProgramErrorOutputLimit
    // of them from the start, cut back to a whole UTF-8 character.
    std::string errorOutput;
    // The bytes of standard error read beyond what errorOutput keeps.
    size_t errorOutputDropped = 0;
    // Why it failed, short, for a log line; empty when it succeeded.
    std::string error;

    bool Succeeded() const { return started && !timedOut && exitCode == 0; }
    // Its standard error as one log line's worth: its lines joined, the last newline gone.
    std::string Said() const;
    // Why it failed with what it said, for a log line: "error (said)".
    std::string FailureText() const;
};

// Runs program (a path, absolute or from the current folder; no search of PATH) with the
// arguments as given: never through a shell or cmd.exe, so no word splitting, globbing or
// metacharacter means anything, and each argument arrives as the program's own. It gets an
// empty standard input, its standard output is discarded, and it inherits the environment
// and the current folder; nothing else of this process (descriptors, handles, signal
// dispositions or mask) reaches it. Waits at most timeoutMs, then kills it; returns as soon
// as it ends, even when a process it started still holds its standard error (what that one
// runs on is left alone). Batch files (.bat, .cmd) are refused on Windows: cmd.exe
// re-parses their command line and no quoting is safe from it. Paths and arguments are
// UTF-8. Safe to call from several threads at once.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         uint32_t timeoutMs);

// Shared by each system's half: a piece of standard error taken into result, within the
// limit, and the end of it (the kept part cut back to a whole character).
void KeepErrorOutput(ProgramResult& result, const char* bytes, size_t size);
void EndErrorOutput(ProgramResult& result);
// What no system runs: no program named, or a NUL byte in it or an argument (result.error
// says which).
bool RefusedBeforeStart(const std::string& program, const std::vector<std::string>& arguments,
                        ProgramResult& result);
// The error for a program that ended by itself with a code other than 0, or ran out of time.
std::string ExitCodeText(int exitCode);
std::string TimedOutText(uint32_t timeoutMs);
