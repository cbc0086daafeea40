/*
 * Reads, writes and initialises EEPROM areas selected by a sub number, which kEepromSubs maps to a
 * read command and log labels. Writes share one command byte for every sub, while a read may use a
 * command of its own. Counts are in words of two bytes.
 */
#include "reader/ReaderProtocol.h"

#include <algorithm>

namespace {

constexpr uint8_t kAllDataCommand = 0x83;

struct EepromSub {
    int sub; // -1: every other sub
    uint8_t readByte;
    const char* readLabel;
    const char* writeLabel;
};

// What a sub means for reads (command byte and label) and writes (label).
constexpr EepromSub kEepromSubs[] = {
    {0, 0x70, "EEPROM_RDWR_CMD RX: ", "EEPROM_RDWR_CMD TX: "},
    {1, 0x72, "EEPROM_RDWR_CMD2 RX: ", "EEPROM_RDWR_CMD2 TX: "},
    {2, 0x73, "EEPROM_RDWR_CMD3 RX: ", "EEPROM_RDWR_CMD3 TX: "},
    {3, kAllDataCommand, "EEPROM_RDWR_CMD4 RX: ", "EEPROM_RDWR_CMD4 TX: "},
    {0xFE, kAllDataCommand, "Read Factory Init Data RX: ", "??????? TX: "},
    {0xFF, kAllDataCommand, "Read All EEPROM RX: ", "EEPROM_ALLDATA TX: "},
    {-1, 0x7C, "RC663_EEPROM_RDWR RX: ", "??????? TX: "},
};

const EepromSub& SubEntry(uint8_t sub) {
    for (const EepromSub& entry : kEepromSubs)
        if (entry.sub == sub)
            return entry;
    // The catch-all entry is found by position, so it has to stay last in the table.
    return kEepromSubs[std::size(kEepromSubs) - 1];
}

} // namespace

bool TReaderProtocol::SendEepromCommand(uint8_t sub, uint8_t param, uint8_t words,
                                        const uint8_t* data, int replyLength) {
    std::vector<uint8_t> frameData{kAllDataCommand, sub, param, words};
    // data must hold two bytes for each word: 5 words add 10 bytes to the 4 before them.
    frameData.insert(frameData.end(), data, data + 2 * words);
    return RunReaderTransaction({SubEntry(sub).writeLabel, 'N', frameData, replyLength}) &&
           TakeReaderAck();
}

bool TReaderProtocol::WriteEeprom(uint8_t sub, uint8_t param, uint8_t words, const uint8_t* data) {
    return SendEepromCommand(sub, param, words, data, 8);
}

bool TReaderProtocol::ReadEeprom(uint8_t sub, uint8_t param, uint8_t words, uint8_t* out) {
    const EepromSub& entry = SubEntry(sub);
    std::vector<uint8_t> frameData{entry.readByte};
    // Several subs share this command byte, so the sub has to be sent with it; the other read
    // bytes go out without it.
    if (entry.readByte == kAllDataCommand)
        frameData.push_back(sub);
    frameData.push_back(param);
    frameData.push_back(words);
    RunReaderTransaction({entry.readLabel, 'O', frameData, 0});
    // Four words make a reply of 18 bytes, 8 of them values.
    if (!AwaitReaderAck(2 * words + 10))
        return false;
    std::vector<uint8_t> echo = Link.TakeRx(4); // LEN, read byte, param, word count
    // The echo must name the same request; otherwise out is left unwritten. The caller provides
    // room for 2 * words bytes.
    if (echo[1] != entry.readByte || echo[2] != param || echo[3] != words)
        return false;
    std::vector<uint8_t> values = Link.TakeRx(2 * words);
    std::copy(values.begin(), values.end(), out);
    return true;
}

bool TReaderProtocol::SendEepromInit(bool scanMode) {
    std::vector<uint8_t> data{0x71};
    if (scanMode)
        data.push_back(0x01);
    RunReaderTransaction({"EEPROM_INIT_CMD: ", 'N', data, 0});
    return AwaitReaderAck(8);
}
