#include "app/MainWindowState.h"

#include <algorithm>
#include <array>

namespace {

constexpr int kImageBytes = TReaderProtocol::kEepromImageWords * 2; // 124
using EepromBuffer = std::array<uint8_t, 256>;

const char* OkOrNg(bool ok) {
    return ok ? " : OK" : " : NG";
}

} // namespace

void MainWindowState::Open1Click() {
    OperationScope command(*this);
    TFlashWrRXCont& c = *FlashWrRXCont();
    c.SetLineRate(19200);
    bool ok = c.OpenPort(static_cast<uint8_t>(env_.Port));
    c.ClearInput();
    AddLog("Open " + c.PortName() + OkOrNg(ok), true);
}

void MainWindowState::Clsoe1Click() {
    FlashWrRXCont()->ClosePort();
    AddLog("Clse COM Port", true);
}

void MainWindowState::Rom1Click() {
    OperationScope command(*this);
    TFlashWrRXCont& c = *FlashWrRXCont();
    if (c.Reader().ReadRomVersion(false))
        AddLog("ROM Verision : " + c.Reader().RomVersionText, true);
}

void MainWindowState::Boot1Click() {
    OperationScope command(*this);
    AddLog(std::string("SetProgMode : ") + OkOrNg(FlashWrRXCont()->EnterProgramMode()), true);
}

void MainWindowState::MnInitClick() {
    OperationScope command(*this);
    AddLog(std::string("TxInitEEPROM") + OkOrNg(FlashWrRXCont()->Reader().SendEepromInit(false)),
           true);
}

void MainWindowState::MngetInitDataClick() {
    OperationScope command(*this);
    EepromBuffer buffer{};
    bool ok = FlashWrRXCont()->Reader().ReadEeprom(0xFE, 1, TReaderProtocol::kEepromImageWords,
                                                   buffer.data());
    AddLog(std::string("EEPROM_FACTALLDATA") + OkOrNg(ok), true);
    if (ok)
        AddLog(HexTrace("", buffer.data(), kImageBytes), true);
}

void MainWindowState::mnSetFactInitClick() {
    OperationScope command(*this);
    AddLog(OkOrNg(WriteFactorySettings()), true);
}

void MainWindowState::MnGetPowerClick() {
    OperationScope command(*this);
    AddLog(std::string("Set PowerRef") + OkOrNg(ReadPowerValue()), true);
}

bool MainWindowState::WriteFactorySettings() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    constexpr uint8_t words = TReaderProtocol::kEepromImageWords;
    EepromBuffer factory{}, all{}, check{}, subTwo{};
    c.Reader().ReadEeprom(0xFE, 1, words, factory.data()); // its result does not matter
    bool ok = c.Reader().ReadEeprom(0xFF, 1, words, all.data());
    // Sub 2 is written as 39 words from byte 60, past the 124 bytes the all-data read
    // covers. Bytes 124-137 are taken from the reader's own sub-2 area, read before the
    // initialisation, so the write puts back exactly what the reader held there.
    ok = ok && c.Reader().ReadEeprom(2, 1, 39, subTwo.data());
    if (ok)
        std::copy(subTwo.begin() + 64, subTwo.begin() + 78, all.begin() + kImageBytes);
    ok = ok && c.Reader().SendEepromInit(settings_.fInitScanMode);
    ok = ok && c.Reader().ReadEeprom(0xFE, 1, words, check.data());
    if (ok) {
        // Carry the reader's own values over from what the initialisation left.
        std::vector<int> kept{50, 51, 62, 63};
        for (int i = 78; i < kImageBytes; ++i)
            kept.push_back(i);
        for (int i : kept) {
            factory[static_cast<size_t>(i)] = check[static_cast<size_t>(i)];
            all[static_cast<size_t>(i)] = check[static_cast<size_t>(i)];
        }
    }
    ok = ok && c.Reader().WriteEeprom(0xFF, 1, words, factory.data());
    ok = ok && c.Reader().WriteEeprom(0, 1, 20, all.data());
    ok = ok && c.Reader().WriteEeprom(1, 1, 10, all.data() + 40);
    ok = ok && c.Reader().WriteEeprom(2, 1, 39, all.data() + 60);
    ok = ok && c.Reader().WriteEeprom(3, 1, 24, all.data() + 76);
    ok = ok && c.Reader().ReadEeprom(0xFE, 1, words, check.data()) &&
         std::equal(check.begin(), check.begin() + kImageBytes, factory.begin());
    if (!ok)
        return false;
    return c.Reader().ReadEeprom(0xFF, 1, words, check.data()) &&
           std::equal(check.begin(), check.begin() + kImageBytes, all.begin());
}

bool MainWindowState::ReadPowerValue() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    bool ok = c.Reader().SetTxOnOff(1);
    int replyLength = 15;
    std::vector<uint8_t> out;
    ok = ok && c.Reader().SendPassThrough('O', {0x84, 0x00}, replyLength, out);
    if (!ok)
        return false;
    int power = out[3] + 256 * out[4];
    int reference = out[5] + 256 * out[6];
    AddLog("POWER       : " + std::to_string(power));
    AddLog("REF POWER   : " + std::to_string(reference));
    if (reference < 200 || reference > 300)
        reference = 250;
    const uint8_t word[2] = {static_cast<uint8_t>(reference), static_cast<uint8_t>(reference >> 8)};
    return c.Reader().SendEepromCommand(0xFF, 0x29, 1, word, 8);
}
