#pragma once

// Sets an open serial line to a speed without a B-constant of its own (250000, say), as far
// as the system and the driver take it. False, with errno set, when they refuse it or the
// system has no way to ask.
bool SetArbitraryLineSpeed(int fd, int bitsPerSecond);
// The speed the driver runs an open serial line at, as the system reads it back; 0 when it
// cannot be read.
int LineSpeedOf(int fd);
