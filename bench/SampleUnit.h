// A year of production for the benches: unit N as a station records it, one in fifty NG at
// the write, five thousand units a lot. Each bench sets where it was made.
#pragma once

#include "app/UpdateReport.h"

#include <string>

inline UpdateReport SampleUnit(int unit) {
    UpdateReport r;
    r.toolVersion = "VX7Update 1.0.0.0";
    r.startedUtc = "2026-03-01T08:00:00Z";
    r.endedUtc = "2026-03-01T08:00:07Z";
    r.port = "COM" + std::to_string(3 + unit % 4);
    r.readerSpeed = 38400;
    r.model = "G715N8HX ";
    r.romBefore = "1.00.0000";
    r.romAfter = "2.00.0001";
    r.imageSource = "built-in";
    r.imageCrc = 0xF124;
    r.deviceCrc = 0xF124;
    r.cpuType = "RX231";
    r.bootRate = 1000000;
    for (const char* step : {"link", "program-mode", "connect", "id-check", "erase", "write",
                             "verify", "restore", "version"})
        r.steps.push_back({step, true, 700});
    r.ok = unit % 50 != 0;
    if (!r.ok)
        r.failureStage = "write";
    r.station.lot = "ロット-" + std::to_string(unit / 5000);
    r.station.mode = "station";
    r.station.expectedVersion = "2.00.0001";
    return r;
}
