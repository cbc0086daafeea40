/*
 * Holds the port code that needs no system calls: it turns error flags and open failures into text
 * for the user, and stores line settings. A changed setting reaches the hardware through the
 * ApplyLineSettings override of the concrete port, and only while that port is open.
 */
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
        // Names follow table order: 5 (ceFrame and ceOverrun) gives "Frame error, Overrun error".
        // Bits outside the table add nothing, so 0 gives an empty text.
        if ((errors & flag) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

void TComPort::SetBaudRate(int bitsPerSecond) {
    // Stored before applying, because ApplyLineSettings takes no arguments and has to read the new
    // value back.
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

std::string OpenFailureAdvice(const std::string& portName, const EComPort& error) {
    std::string port = error.device.empty() ? portName : portName + " (" + error.device + ")";
    switch (error.cause) {
    case EComPort::Cause::AccessDenied:
        // Without a group name no usermod command can be spelled out, so the advice stays general.
        if (error.deviceGroup.empty())
            return port + " を開く権限がありません。デバイスを所有するグループに参加し、"
                          "ログインし直してください。";
        return port + " を開く権限がありません。グループ " + error.deviceGroup +
               " に参加し（sudo usermod -aG " + error.deviceGroup +
               " ユーザー名）、ログインし直してください。";
    case EComPort::Cause::InUse:
        return port + " は他のプログラムが使用中です。そのプログラムを終了してから、もう一度"
                      "実行してください。";
    case EComPort::Cause::Other:
        break;
    }
    return {};
}
