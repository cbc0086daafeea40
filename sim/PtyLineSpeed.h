#pragma once

namespace vx7sim {

// The speed the host set on the pty whose master is given, in bit/s, whatever way it was
// set (a B-constant or a number); 0 when it cannot be read.
int PtyLineSpeed(int master);

} // namespace vx7sim
