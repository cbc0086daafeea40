#pragma once

#include "sim/DeviceContext.h"
#include "sim/ModuleConfig.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vx7sim {

// Whether a serial unit clocked at pclk (Hz) runs within the loader's 4 % of bitsPerSecond.
bool SerialUnitReaches(double pclk, uint32_t bitsPerSecond);

// The target microcontroller's resident loader in the top 16 KB of its flash: it speaks
// the serial boot-mode protocol (bit-rate matching, inquiries, selections, ID code check,
// erase, program, read, sums, blank checks, lock bits) plus 0x9F (CRC of the user area)
// and 0x9D (leave), and never erases or programs its own 16 KB.
class BootLoader {
public:
    enum class State {
        WaitMatch,
        MatchConfirm,
        WaitDevice,
        WaitClock,
        WaitBitRate,
        WaitConfirm,
        WaitTransition,
        WaitIdCode,
        ProgErase,
        ProgramWait,
        EraseWait,
        Left,
    };

    static constexpr uint32_t kLoaderStart = 0xFFFFC000u;
    static constexpr uint32_t kCrcEnd = 0xFFFFBFFFu;

    BootLoader(const ModuleConfig& config, DeviceContext& context);

    // Back to waiting for bit-rate matching, as after a reset into the loader.
    void Reset();
    void Feed(uint8_t byte, int hostBaud);
    // Between commands: a byte here starts a new command.
    bool AtBoundary() const { return pending_.empty(); }
    // Bit-rate matching hears any speed; after it only the agreed one.
    bool Hears(int baud) const;
    State CurrentState() const { return state_; }
    int Speed() const { return speed_; }

    // Called when the host has sent 0x9D and the loader has answered.
    std::function<void()> OnLeave;
    // Called when an erase or a program changed the flash.
    std::function<void()> OnFlashChanged;
    // Called when a programming session ended with at least one page written.
    std::function<void()> OnImageComplete;

    // Flash, lowest address first.
    const std::vector<uint8_t>& Flash() const { return flash_; }
    std::vector<uint8_t>& MutableFlash() { return flash_; }
    uint32_t FlashStart() const { return flashStart_; }
    uint32_t UserAreaStart() const { return userAreaStart_; }
    // CRC-16/X-25 from the user area's start up to the loader.
    uint16_t UserAreaCrc() const;
    bool BlockLocked(uint32_t address) const;
    // Number of erase blocks and the range of one (by index from the lowest address).
    struct Block {
        uint32_t start;
        uint32_t size;
        int number; // block number for the numbered protocol; -1 where blocks go by address
    };
    const std::vector<Block>& Blocks() const { return blocks_; }

private:
    void Dispatch();
    void DispatchDataFrame(uint8_t code, const std::vector<uint8_t>& data);
    void Status(uint8_t code, uint8_t value, const std::string& meaning, uint32_t deviceMs = 0);
    void Error(uint8_t code, uint8_t error, const std::string& meaning, bool violation);
    void Framed(uint8_t code, const std::vector<uint8_t>& data, const std::string& meaning,
                uint32_t deviceMs = 0);
    bool InState(uint8_t code, std::initializer_list<State> allowed);
    bool ReplyFaulted(uint8_t code);
    void SelectDevice(const std::vector<uint8_t>& data);
    void SelectBitRate(const std::vector<uint8_t>& data);
    void CheckId(const std::vector<uint8_t>& data);
    void EraseByNumber(uint8_t number);
    void EraseByAddress(uint32_t address);
    void EraseBlock(const Block& block, uint8_t code, uint32_t faultKey);
    void Program(uint32_t address, const uint8_t* data);
    void ReadMemory(uint8_t code, const std::vector<uint8_t>& data);
    void LockBitStatus(const std::vector<uint8_t>& data);
    void ProgramLockBit(const std::vector<uint8_t>& data);
    const Block* BlockAt(uint32_t address) const;
    bool UserAreaBlank() const;
    uint32_t Sum(uint32_t from, uint32_t to) const;
    uint8_t StatusCode() const;
    bool IsRx231() const { return config_.cpu == Cpu::RX231; }

    const ModuleConfig& config_;
    DeviceContext& context_;
    State state_ = State::WaitMatch;
    int speed_ = 0;
    uint32_t zerosSeen_ = 0;
    std::vector<uint8_t> pending_;
    size_t expected_ = 0;
    uint64_t lastByteAt_ = 0;
    uint8_t lastError_ = 0;
    bool lockBitsEnabled_ = true;
    bool programmedThisSession_ = false;
    const Fault* currentFault_ = nullptr;

    uint32_t flashStart_ = 0;
    uint32_t userAreaStart_ = 0;
    std::vector<uint8_t> flash_;
    std::vector<Block> blocks_;
    std::vector<bool> locked_;
};

} // namespace vx7sim
