#include "sim/PtyLineSpeed.h"

// termios2 carries the speed as a number; it cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vx7sim {

int PtyLineSpeed(int master) {
    // On the master side the kernel answers with the host's (the slave's) settings.
    termios2 settings{};
    if (::ioctl(master, TCGETS2, &settings) != 0)
        return 0;
    return static_cast<int>(settings.c_ospeed);
}

} // namespace vx7sim
