#pragma once

#include "link/ComPort.h"

#include <string>

#ifdef _WIN32
// The latency timer the adapter's driver keeps for this COM port among its device
// parameters (FTDI's "LatencyTimer"); timerMs stays -1 where there is none.
TPortLatency AdapterLatencyOf(const std::string& portName);
#else
// Asks the driver of the open line to pass received bytes on at once (the kernel's
// low-latency flag, which USB serial drivers turn into a 1 ms timer), then reads the
// adapter's latency timer where the driver shows it. Harmless where either is refused.
TPortLatency AskLowLatency(int fd, const std::string& device);
#endif
