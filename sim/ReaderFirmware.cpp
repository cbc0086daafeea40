#include "sim/ReaderFirmware.h"

#include <cstdio>

namespace vx7sim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kAck = '0';
constexpr uint8_t kRefused = '1';

// Word offsets of the EEPROM areas that subs 0-3 address inside the all-data image.
constexpr size_t kSubOffset[4] = {0, 40, 60, 76};

std::string Hex2(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::vector<uint8_t> Padded(const std::string& text) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(9, ' ');
    return out;
}

} // namespace

std::vector<size_t> ReaderFirmware::OwnValueBytes() {
    std::vector<size_t> bytes{50, 51, 62, 63};
    for (size_t i = 78; i < kImageSize; ++i)
        bytes.push_back(i);
    return bytes;
}

std::vector<uint8_t> ReaderFrame(uint8_t commandOrStatus, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame;
    frame.reserve(data.size() + 7);
    frame.assign({kStx, 0x00, commandOrStatus, static_cast<uint8_t>(data.size())});
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(kEtx);
    unsigned sum = 0;
    for (uint8_t b : frame)
        sum += b;
    frame.push_back(static_cast<uint8_t>(sum));
    frame.push_back(kCr);
    return frame;
}

int SpeedOfModeFlags(uint8_t flags) {
    switch (flags & 0xC0) {
    case 0x40:
        return 9600;
    case 0x80:
        return 38400;
    case 0xC0:
        return 115200;
    default:
        return 19200;
    }
}

uint8_t ModeFlagsOfSpeed(int baud) {
    switch (baud) {
    case 9600:
        return 0x40;
    case 38400:
        return 0x80;
    case 115200:
        return 0xC0;
    default:
        return 0x00;
    }
}

ReaderFirmware::ReaderFirmware(const ModuleConfig& config, DeviceContext& context)
    : config_(config), context_(context) {
    stored.flags = static_cast<uint8_t>(0x08 | ModeFlagsOfSpeed(config.readerBaud));
    romVersion = config.romVersion;
    modelName = config.modelName;
    // A plausible factory image, and working settings that differ from it in every byte,
    // so that a restore that mixes the two up shows. The reader's own values (bytes
    // 50-51, 62-63, 78-123) differ again in each store.
    factory.fill(0xFF);
    allData.fill(0xFF);
    rc663.fill(0x00);
    for (size_t i = 0; i < kImageSize; ++i) {
        factory[i] = static_cast<uint8_t>(i * 3 + 1);
        allData[i] = static_cast<uint8_t>(factory[i] ^ 0x80);
    }
    if (config.identity != 0)
        for (size_t i : OwnValueBytes())
            factory[i] =
                static_cast<uint8_t>(factory[i] ^ (config.identity * 0x9E3779B1u >> (i % 24)));
    for (size_t i : {50u, 51u, 62u, 63u})
        allData[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 78; i < kImageSize; ++i)
        allData[i] = static_cast<uint8_t>(0x5A ^ i);
    PowerUp();
}

void ReaderFirmware::PowerUp() {
    current = stored;
    activeSpeed = SpeedOfModeFlags(current.flags);
    txOn = false;
}

int ReaderFirmware::Speed() const {
    return activeSpeed;
}

void ReaderFirmware::Answer(uint8_t status, const std::vector<uint8_t>& data,
                            const std::string& meaning, const Fault* fault, uint32_t deviceMs) {
    if (fault != nullptr && fault->kind == FaultKind::ErrorReply) {
        status = fault->arg != 0 ? static_cast<uint8_t>(fault->arg) : kRefused;
        fault = nullptr;
    }
    context_.Reply(ReaderFrame(status, data), config_.timing.command + deviceMs, meaning,
                   ReplyShape::ReaderFrame, fault);
}

bool ReaderFirmware::LengthIs(uint8_t command, const std::vector<uint8_t>& data, size_t expected) {
    if (data.size() == expected)
        return true;
    context_.Records().Violation(context_.Now(), std::string("reader command ") +
                                                     static_cast<char>(command) + " " +
                                                     Hex2(data.empty() ? 0 : data[0]) +
                                                     " with LEN " + std::to_string(data.size()));
    return false;
}

void ReaderFirmware::HandleFrame(uint8_t command, const std::vector<uint8_t>& data) {
    if (data.empty()) {
        context_.Records().Violation(context_.Now(), "reader frame without data");
        return;
    }
    uint8_t sub = data[0];
    const Fault* fault = context_.Faults().OnCommand(Domain::Reader, command, sub);
    bool refused = fault != nullptr && (fault->kind == FaultKind::ErrorReply ||
                                        fault->kind == FaultKind::RefuseProgramMode);

    if (command == 'O') {
        switch (sub) {
        case 0x00:
            if (LengthIs(command, data, 1))
                Answer(kAck,
                       {0x00, current.byte1, current.byte2, current.flags,
                        static_cast<uint8_t>(current.word >> 8), static_cast<uint8_t>(current.word),
                        0, 0, 0},
                       "operation mode", fault);
            return;
        case 0x90:
            if (LengthIs(command, data, 2)) {
                auto text = Padded(romVersion);
                text.insert(text.begin(), 0x90);
                ++versionReads;
                Answer(kAck, text, "ROM version " + romVersion, fault);
            }
            return;
        case 0x93:
            if (LengthIs(command, data, 1)) {
                auto text = Padded(modelName);
                text.insert(text.begin(), 0x93);
                Answer(kAck, text, "model name " + modelName, fault);
            }
            return;
        case 0x84:
            if (LengthIs(command, data, 2)) {
                uint16_t power = txOn ? config_.powerValue : 0;
                uint16_t ref = config_.referencePower;
                Answer(kAck,
                       {0x84, 0x00, static_cast<uint8_t>(power), static_cast<uint8_t>(power >> 8),
                        static_cast<uint8_t>(ref), static_cast<uint8_t>(ref >> 8), 0, 0},
                       "power values", fault);
            }
            return;
        case 0x70:
        case 0x72:
        case 0x73:
        case 0x7C:
        case 0x83:
            return ReadEeprom(sub, data, fault);
        default:
            return Answer(kRefused, {}, "unknown read command " + Hex2(sub), fault);
        }
    }
    if (command != 'N')
        return Answer(kRefused, {}, "unknown command", fault);

    switch (sub) {
    case 0x00:
    case 0x10:
        if (!LengthIs(command, data, 7))
            return;
        if (!refused) {
            current = {data[1], data[2], data[3], static_cast<uint16_t>((data[5] << 8) | data[6])};
            if (sub == 0x10) {
                stored = current;
                ++context_.Records().storedModeWrites;
            }
        }
        return Answer(kAck, {}, sub == 0x10 ? "operation mode stored" : "operation mode set",
                      fault);
    case 0x9D:
        if (!LengthIs(command, data, 1))
            return;
        activeSpeed = SpeedOfModeFlags(current.flags);
        context_.Records().Note(context_.Now(), "reader restarts at " + std::to_string(Speed()));
        if (OnRestart)
            OnRestart();
        return;
    case 0x9E:
        if (!LengthIs(command, data, 2))
            return;
        if (!refused)
            txOn = data[1] != 0;
        return Answer(kAck, {0x9E, data[1]}, txOn ? "transmitter on" : "transmitter off", fault);
    case 0x9B: {
        if (!LengthIs(command, data, 10))
            return;
        ++programModeRequests;
        std::string code(data.begin() + 1, data.end());
        bool accepted = !refused && !config_.accessCode.empty() && code == config_.accessCode;
        // The short acknowledgement: the line goes over to the boot loader right after it.
        std::vector<uint8_t> reply{kStx, 0x00, accepted ? kAck : kRefused, 0x00, kEtx};
        unsigned sum = 0;
        for (uint8_t b : reply)
            sum += b;
        reply.push_back(static_cast<uint8_t>(sum));
        context_.Reply(reply, config_.timing.command,
                       accepted ? "program mode" : "program mode refused", ReplyShape::SumLast,
                       refused ? nullptr : fault);
        if (accepted && OnEnterProgramMode)
            OnEnterProgramMode();
        return;
    }
    case 0x71: {
        if (data.size() != 1 && !(data.size() == 2 && data[1] == 0x01))
            return (void)LengthIs(command, data, 1);
        if (!refused) {
            // The reader measures its own values afresh into the factory store, then
            // starts its settings from that store.
            for (size_t i : OwnValueBytes())
                factory[i] = static_cast<uint8_t>(0xC3 ^ i);
            allData = factory;
            if (data.size() == 2)
                allData[10] = 0x01; // the scan-mode variant
        }
        return Answer(kAck, {0x71}, "EEPROM initialised", fault, config_.timing.eepromWrite);
    }
    case 0x83:
        return WriteEeprom(data, fault);
    default:
        return Answer(kRefused, {}, "unknown setting command " + Hex2(sub), fault);
    }
}

void ReaderFirmware::ReadEeprom(uint8_t readByte, const std::vector<uint8_t>& data,
                                const Fault* fault) {
    bool withSub = readByte == 0x83;
    if (!LengthIs('O', data, withSub ? 4 : 3))
        return;
    uint8_t sub = withSub ? data[1]
                          : static_cast<uint8_t>(readByte == 0x70   ? 0
                                                 : readByte == 0x72 ? 1
                                                 : readByte == 0x73 ? 2
                                                                    : 0x7C);
    uint8_t param = data[withSub ? 2 : 1];
    uint8_t words = data[withSub ? 3 : 2];
    const std::array<uint8_t, kEepromSize>* source = &allData;
    size_t offset = 0;
    if (sub == 0xFE)
        source = &factory;
    else if (sub <= 3)
        offset = kSubOffset[sub];
    else if (sub == 0x7C)
        source = &rc663;
    if (offset + 2u * words > kEepromSize)
        return Answer(kRefused, {}, "EEPROM read past the end", fault);
    std::vector<uint8_t> reply;
    reply.reserve(3 + 2u * words);
    reply.assign({readByte, param, words});
    reply.insert(reply.end(), source->begin() + static_cast<long>(offset),
                 source->begin() + static_cast<long>(offset + 2u * words));
    Answer(kAck, reply, "EEPROM read sub " + Hex2(sub), fault);
}

void ReaderFirmware::WriteEeprom(const std::vector<uint8_t>& data, const Fault* fault) {
    if (data.size() < 4 || data.size() != 4u + 2u * data[3]) {
        context_.Records().Violation(context_.Now(), "EEPROM write with a wrong LEN");
        return;
    }
    uint8_t sub = data[1];
    uint8_t param = data[2];
    size_t bytes = 2u * data[3];
    std::array<uint8_t, kEepromSize>* target = &allData;
    size_t offset = 0;
    if (sub == 0xFF && param == 1)
        target = &factory;
    else if (sub == 0xFF)
        offset = 2u * param; // a single setting inside the all-data image
    else if (sub <= 3)
        offset = kSubOffset[sub];
    else
        target = &rc663;
    if (offset + bytes > kEepromSize)
        return Answer(kRefused, {}, "EEPROM write past the end", fault);
    bool refused = fault != nullptr && fault->kind == FaultKind::ErrorReply;
    if (!refused)
        std::copy(data.begin() + 4, data.end(), target->begin() + static_cast<long>(offset));
    Answer(kAck, {0x83}, "EEPROM write sub " + Hex2(sub), fault, config_.timing.eepromWrite);
}

} // namespace vx7sim
