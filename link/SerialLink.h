#pragma once

#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/LogSink.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Raised when a text that should be a number is not one.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The serial line as the protocols see it: the port CommX1, the receive ring that its
// receive event fills, time-outs, waits, traces and the log. The ring and its indices are
// its own; a protocol reads replies through RxCount, RxGetByte, RxPeek and TakeRx.
class TSerialLink {
public:
    static constexpr int kRxBufferSize = 16384;
    // The pause of one polling cycle.
    static constexpr uint32_t kPollIntervalMs = 10;

    TSerialLink(std::unique_ptr<TComPort> port, ClockPump& clock, LogSink* memo);
    ~TSerialLink();
    TSerialLink(const TSerialLink&) = delete;
    TSerialLink& operator=(const TSerialLink&) = delete;

    int SendBytes(const uint8_t* bytes, int count, bool clearFirst);
    int RxCount() const;
    uint8_t RxGetByte();
    uint8_t RxPeek(int offset) const;
    // Skips count bytes of the reply.
    void SkipRx(int count);
    std::vector<uint8_t> TakeRx(int count);
    void RxClear();
    void StartTimeout();
    bool TimedOut(uint32_t ms);
    void AddLog(const std::string& text, bool force = false);
    static std::string PortNameOfNumber(int n);
    static int PortNumberOfName(const std::string& name);

    void CommX1RxChar(int count);
    void CommX1Error(unsigned errors);

    // The polling discipline every reply wait follows. Waits until at least threshold
    // unread bytes are in the ring; false after limitMs.
    bool WaitForRx(int threshold, uint32_t limitMs);
    // The same loop with any condition on the ring. With restartTimeout false the wait
    // continues the time-out already running, so one reply shares one limit over phases.
    bool WaitUntil(const std::function<bool()>& ready, uint32_t limitMs,
                   bool restartTimeout = true);
    // The module at the far end restarts (or is powered up) from now on. A module not seen
    // waking yet wakes within kFarEndWakeMs, the pause its restart command has always been
    // given; before that a question could reach it cut, its start lost to the restart.
    static constexpr uint32_t kFarEndWakeMs = 500;
    // On top of the longest wake-up seen: what was seen is a bound taken on one restart.
    static constexpr uint32_t kFarEndWakeMarginMs = 50;
    void FarEndRestarts();
    // It answered: it listens.
    void FarEndListens() { farEndRestarting_ = false; }
    bool FarEndMayBeRestarting() const { return farEndRestarting_; }
    // Since the last restart; 0 when none is pending.
    uint32_t SinceFarEndRestart();
    // The far end was heard listening ms after its restart, by something it answered that
    // could not have reached it cut (or that it answered only after earlier tries went
    // unheard): it slept at most that long. The longest of these is kept for the port.
    void FarEndWokeWithin(uint32_t ms);
    // How long nothing is asked after a restart: kFarEndWakeMs for a module not seen waking,
    // then the longest wake-up seen plus the margin, whichever side of kFarEndWakeMs.
    uint32_t QuietAfterRestartMs() const;
    // A module found anew has not been seen waking.
    void ForgetFarEndWake() { wakeSeenMs_ = 0; }
    // How long it may still be waking: 0 once the quiet time has passed since its restart.
    uint32_t UntilFarEndListens();

    // Time spent in waits that ran out, for the update-time benchmark.
    uint64_t ExpiredTimeoutMs = 0;
    // True while a wait runs; an owner must not destroy the link then.
    bool IsWaiting() const { return waitDepth_ > 0; }

    std::unique_ptr<TComPort> CommX1;
    ClockPump& Clock;
    LogSink* Memo;

    // What the log shows: debug lines, TX traces, RX traces.
    bool fDispDebugInfo = false;
    bool fDispTxInfo = true;
    bool fDispRecInfo = true;

private:
    std::array<uint8_t, kRxBufferSize> RxBuffer{};
    int RxWriteIndex = 0;
    int RxReadIndex = 0;
    uint32_t TimeoutStart = 0;
    int waitDepth_ = 0;
    bool farEndRestarting_ = false;
    uint32_t farEndRestartedAt_ = 0;
    uint32_t wakeSeenMs_ = 0; // 0: not seen waking
};
