#include "link/ComPort.h"

#include <array>
#include <utility>

std::string ComErrorsToStr(unsigned errors) {
    static constexpr std::array<std::pair<unsigned, const char*>, 7> names{{
        {ceFrame, "Frame error"},
        {ceRxParity, "Parity error"},
        {ceOverrun, "Overrun error"},
        {ceBreak, "Break condition"},
        {ceIO, "I/O error"},
        {ceRxOver, "Input buffer overflow"},
        {ceTxFull, "Output buffer full"},
    }};
    std::string text;
    for (const auto& [flag, name] : names) {
        if ((errors & flag) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

void TComPort::SetBaudRate(int bitsPerSecond) {
    baudRate_ = bitsPerSecond;
    if (Connected())
        ApplyLineSettings();
}

void TComPort::SetParity(TParityBits parity) {
    parity_ = parity;
    if (Connected())
        ApplyLineSettings();
}

void TComPort::SetFlowControl(TFlowControl flow) {
    flow_ = flow;
    if (Connected())
        ApplyLineSettings();
}
