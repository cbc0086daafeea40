#pragma once

// Sets an open serial line to a speed without a B-constant of its own (250000, say), as far
// as the system and the driver take it. False, with errno set, when they refuse it or the
// system has no way to ask.
bool SetArbitraryLineSpeed(int fd, int bitsPerSecond);
