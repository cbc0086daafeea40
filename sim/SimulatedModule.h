#pragma once

#include "sim/BootLoader.h"
#include "sim/DeviceContext.h"
#include "sim/ModuleConfig.h"
#include "sim/ReaderFirmware.h"
#include "sim/SimHostLink.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx7sim {

// The whole module behind the serial line: an optional interface board, the reader
// firmware and the boot loader of its microcontroller, with the line's speed and time.
//
// The microcontroller runs either the reader firmware or its boot loader. The firmware
// hands over to the loader on the program-mode command; the loader's 0x9D restarts into
// the firmware when the flash holds a complete image, and back into the loader when it
// does not. The interface board, when present, answers 'E' frames and passes everything
// else on; its UART setting 2 holds the microcontroller in the loader at its next restart
// (or power-up), setting 0 lets it start normally.
class SimulatedModule : public DeviceContext {
public:
    enum class Mcu { Firmware, Loader };

    explicit SimulatedModule(ModuleConfig config);
    SimulatedModule(const SimulatedModule&) = delete;
    SimulatedModule& operator=(const SimulatedModule&) = delete;

    void Attach(SimHostLink* link) { link_ = link; }

    // Bytes from the host, sent at the given speed.
    void HostBytes(const uint8_t* data, size_t count, int baud);
    // The host closed its port.
    void HostClosed();
    // Whether a user would power-cycle now if the host stays away: the loader runs, or it
    // was left since the last power-up (the tool asks for a power cycle right after that).
    bool PowerCycleExpected() const;
    void PowerCycle();
    // The module's power switch: switched off it hears nothing and says nothing; switched
    // on it starts as from a power cycle (its flash kept).
    void PowerOff();
    void PowerOn();
    bool Powered() const { return powered_; }

    // DeviceContext
    uint64_t Now() const override;
    SimRecords& Records() override { return records_; }
    FaultPlan& Faults() override { return faults_; }
    void Reply(std::vector<uint8_t> bytes, uint32_t deviceMs, const std::string& meaning,
               ReplyShape shape, const Fault* fault) override;

    const ModuleConfig& Config() const { return config_; }
    Mcu CurrentMcu() const { return mcu_; }
    BootLoader& Loader() { return loader_; }
    ReaderFirmware& Reader() { return reader_; }
    bool FirmwareIntact() const { return firmwareIntact_; }
    int IfbUartMode() const { return ifbUartMode_; }
    // The module's own line speed right now: it hears and answers at this speed only (the
    // boot loader, before it has matched the host's speed, hears any and says nothing).
    int ListeningSpeed() const;

private:
    void Feed(uint8_t byte, int baud, uint64_t arrivedUs);
    void FeedFrame(uint8_t byte, uint64_t now);
    void HandleFrame(const std::vector<uint8_t>& frame);
    void HandleIfb(const std::vector<uint8_t>& data);
    void RestartMcu(uint32_t delayMs);
    static uint64_t WireUs(size_t bytes, int baud);
    uint64_t NowUs() const;
    // The wire time of every byte both ways, kept in microseconds (records_ shows ms).
    void AddWire(uint64_t us);

    ModuleConfig config_;
    SimRecords records_;
    FaultPlan faults_;
    ReaderFirmware reader_;
    BootLoader loader_;
    SimHostLink* link_ = nullptr;

    Mcu mcu_ = Mcu::Firmware;
    bool powered_ = true;
    bool firmwareIntact_ = true;
    bool leftLoaderSincePowerUp_ = false;
    int ifbUartMode_ = 0;
    int ifbPendingUartMode_ = 0;
    uint64_t deafUntil_ = 0;
    // Bytes were lost to a restart since the last frame's start: what follows before the
    // next 0x02 is a frame's tail.
    bool lostToDeafness_ = false;
    // In microseconds: when the module's last reply has left, and when the host's last
    // bytes have arrived.
    uint64_t busyUntilUs_ = 0;
    uint64_t inputDoneAtUs_ = 0;
    uint64_t wireUs_ = 0;
    bool ifbSpeedNoted_ = false;
    uint64_t hostBytes_ = 0;
    bool deadNoted_ = false;

    std::vector<uint8_t> frame_;
    uint64_t frameStartedAt_ = 0;
};

} // namespace vx7sim
