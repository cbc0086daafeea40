#pragma once

#include "sim/Faults.h"
#include "sim/SimRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx7sim {

// Where a reply keeps its checksum, so that a checksum fault knows what to spoil.
enum class ReplyShape { NoSum, SumLast, ReaderFrame };

// What the parts of the module (reader firmware, boot loader, interface board) need from
// the module that holds them.
class DeviceContext {
public:
    virtual ~DeviceContext() = default;
    virtual uint64_t Now() const = 0;
    virtual SimRecords& Records() = 0;
    virtual FaultPlan& Faults() = 0;
    // Sends a reply after deviceMs of work; a reply fault, if given, is applied on the way.
    virtual void Reply(std::vector<uint8_t> bytes, uint32_t deviceMs, const std::string& meaning,
                       ReplyShape shape, const Fault* fault) = 0;
};

// Two's complement of the byte sum, as the boot loader's frames carry it.
inline uint8_t BootSum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

} // namespace vx7sim
