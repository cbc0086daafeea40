#include "platform/ArbitraryLineSpeed.h"

// The kernel's own termios2: <termios.h> knows only the B-constants, and the two headers
// cannot meet in one file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

bool SetArbitraryLineSpeed(int fd, int bitsPerSecond) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(bitsPerSecond);
    settings.c_ospeed = static_cast<speed_t>(bitsPerSecond);
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

int LineSpeedOf(int fd) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return 0;
    return static_cast<int>(settings.c_ospeed);
}
