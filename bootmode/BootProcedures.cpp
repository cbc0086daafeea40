#include "link/FlashWrRXCont.h"

#include "bootmode/NumberFormat.h"
#include "settings/EnvSettings.h"
#include "settings/SettingLimits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kLoaderArea = 0x4000; // the top 16 KB, never touched with fCpuProg
constexpr uint32_t kSmallBlock = 2048;
constexpr int kLastBlockNumber = 29;

bool AllErased(const uint8_t* page) {
    return std::all_of(page, page + kPageSize, [](uint8_t b) { return b == 0xFF; });
}

} // namespace

bool TFlashWrRXCont::ConnectBootMode() {
    bool ok = MatchBitRate();
    if (!ok)
        AddLog("NG: ビットレート合わせ込み");
    if (ok) {
        ok = SelectDevice(DeviceCode);
        if (!ok)
            AddLog("NG: デバイス選択");
    }
    bool rx231 = EnvSettings.fCPUType == kCpuRX231;
    if (ok && !rx231) {
        BootReplyBuffer reply{};
        int length = 0;
        ok = QueryClockModes(reply, length);
        if (ok) {
            ok = SelectClockMode(reply[2]);
            if (!ok)
                AddLog("NG: クロックモード選択");
        }
    }
    if (!ok)
        return false;

    uint16_t rate = BitRateUnits(EnvSettings.BPSspeed);
    if (BootLinkSpeedFixed && rate * 100 != CommX1->BaudRate()) {
        AddLog("IFB経由のため、ブートモードは " + std::to_string(CommX1->BaudRate()) +
                   "bps のまま行います（通信スピード設定: " + std::to_string(rate * 100) + "bps）",
               true);
        rate = BitRateUnits(CommX1->BaudRate());
    }
    uint16_t frequency = FrequencyUnits(EnvSettings.freq);
    if (rx231) {
        // The RX231 runs from its own clock: fixed ratios, no input frequency.
        EnvSettings.teibai1 = 2;
        EnvSettings.teibai2 = 1;
        ok = SelectNewBitRate(rate, 0, 2, 1);
    } else {
        ok = SelectNewBitRate(rate, frequency, EnvSettings.teibai1, EnvSettings.teibai2);
    }
    AddLog("SPEED :" + std::to_string(rate * 100));
    AddLog("FREQ :" + FormatGroupedTwoDecimals(static_cast<long double>(EnvSettings.freq)) + "MHz");
    AddLog("逓倍比１ :" + std::to_string(EnvSettings.teibai1));
    AddLog("逓倍比２ :" + std::to_string(EnvSettings.teibai2));
    if (!ok) {
        AddLog("NG: 新ビットレート選択", true);
        if (BitRateRefusedSetting != RefusedSetting::None) {
            AddLog(BitRateRefusal, true);
            AddLog(SettingToCheck(BitRateRefusedSetting), true);
        }
    }
    return ok;
}

bool TFlashWrRXCont::CheckIdCodeFromConfig(ProductConfiguration::Key key) {
    const SecretBytes* code = Product.Value(key);
    if (code == nullptr || code->size() != 16) {
        AddLog("NG: " + Product.Problem(key), true);
        return false;
    }
    return CheckIdCode(code->data());
}

bool TFlashWrRXCont::PassIdCodeCheck(bool fCpuProg) {
    uint8_t status = 0;
    bool ok = EnterProgramEraseState(status);
    if (ok && status == 0x16) {
        using Key = ProductConfiguration::Key;
        Key first = fCpuProg ? Key::IdCodeA : Key::IdCodeB;
        Key second = fCpuProg ? Key::IdCodeB : Key::IdCodeA;
        ok = CheckIdCodeFromConfig(first);
        if (!ok)
            ok = CheckIdCodeFromConfig(second);
    }
    if (!ok)
        AddLog("NG: ID コードチェック");
    return ok;
}

bool TFlashWrRXCont::EraseUserArea(bool fCpuProg) {
    Ui.SetGauge(0);
    if (BlankCheckUserArea()) {
        AddLog("User ROM : BLANK");
        return true;
    }
    AddLog("User ROM : NO BLANK");
    if (!SelectErasure()) {
        AddLog("NG: 消去選択");
        return false;
    }
    bool ok = true;
    if (EnvSettings.fCPUType == kCpuRX231) {
        uint32_t blocks = (UserAreaEnd - UserAreaStart) / kSmallBlock + 1;
        uint32_t address = 0xFFFFF800u;
        if (fCpuProg) {
            // The eight highest blocks hold the top 16 KB.
            blocks = blocks > 8 ? blocks - 8 : 0;
            address = 0xFFFFB800u;
        }
        for (uint32_t i = 0; i < blocks; ++i) {
            ok = EraseBlockAt(address);
            if (!ok) {
                AddLog(std::to_string(i) + "Erase 失敗 : 0x" + HexDigits(i, 8));
                break;
            }
            address -= kSmallBlock;
            Ui.SetGauge(static_cast<int>((uint64_t{i} + 1) * 100 / blocks));
        }
        EraseBlockAt(UserAreaEnd); // ends the erasure, also after a failure
    } else {
        int first = fCpuProg ? 4 : 0;
        for (int i = first; i <= kLastBlockNumber; ++i) {
            ok = EraseBlock(static_cast<uint8_t>(i));
            if (!ok) {
                AddLog(std::to_string(i) + "Erase 失敗");
                break;
            }
            AddLog(std::to_string(i) + "Erase 成功");
            Ui.SetGauge((i - first + 1) * 100 / (kLastBlockNumber + 1 - first));
        }
        EraseBlock(0xFF);
    }
    AddLog(ok ? "OK: 消去" : "NG: 消去");
    return ok;
}

uint32_t TFlashWrRXCont::ProgrammedLength(bool fCpuProg) const {
    uint32_t length = UserAreaEnd - UserAreaStart + 1;
    if (fCpuProg)
        length = length > kLoaderArea ? length - kLoaderArea : 0;
    return length;
}

bool TFlashWrRXCont::ImageCoversUserArea(bool fCpuProg) const {
    return ImageBuffer.size() >= ProgrammedLength(fCpuProg) / kPageSize * kPageSize;
}

bool TFlashWrRXCont::ImageProcedureReady(bool fCpuProg) {
    if (ImageCoversUserArea(fCpuProg))
        return true;
    // The ROM size changed after the image was loaded: never read past the buffer.
    AddLog("NG: ROMデータの大きさがユーザ領域と合いません。ROMサイズの設定を確認してください",
           true);
    return false;
}

bool TFlashWrRXCont::ForEachImagePage(bool showAddress, bool fCpuProg,
                                      const std::function<bool(uint32_t, const uint8_t*)>& handle) {
    uint32_t pages = ProgrammedLength(fCpuProg) / kPageSize;
    uint32_t address = UserAreaStart;
    for (uint32_t i = 0; i < pages; ++i) {
        if (showAddress)
            Ui.SetAddressText(HexDigits(address, 8));
        const uint8_t* page = ImageBuffer.data() + size_t{i} * kPageSize;
        // Erased pages are neither written nor read back.
        if (!AllErased(page) && !handle(address, page))
            return false;
        address += kPageSize;
        Ui.SetGauge(static_cast<int>((uint64_t{i} + 1) * 100 / pages));
    }
    return true;
}

bool TFlashWrRXCont::WriteImage(bool showAddress, bool fCpuProg) {
    Ui.SetGauge(0);
    if (!ImageProcedureReady(fCpuProg))
        return false;
    if (!SelectUserAreaProgramming()) {
        AddLog("NG: ユーザ領域書き込み選択");
        return false;
    }
    bool ok =
        ForEachImagePage(showAddress, fCpuProg, [this](uint32_t address, const uint8_t* page) {
            if (Program256(address, page))
                return true;
            AddLog("Write 失敗");
            return false;
        });
    if (ok)
        Program256(0xFFFFFFFFu, nullptr); // end of programming
    AddLog(ok ? "OK: Prog" : "NG: Prog");
    return ok;
}

bool TFlashWrRXCont::VerifyImage(bool showAddress, bool fCpuProg) {
    Ui.SetGauge(0);
    if (!ImageProcedureReady(fCpuProg))
        return false;
    bool ok = ForEachImagePage(
        showAddress, fCpuProg, [this, fCpuProg](uint32_t address, const uint8_t* page) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                int length = 0;
                if (!ReadMemory(0x01, address, fCpuProg, length, kPageSize)) {
                    AddLog("Read 失敗");
                    continue;
                }
                // Only a whole 256-byte reply is compared.
                if (length == static_cast<int>(kPageSize) + 6 &&
                    std::equal(page, page + kPageSize, ReplyArea.begin() + 5))
                    return true;
            }
            return false;
        });
    AddLog(ok ? "OK: Verify" : "NG: Verify");
    return ok;
}

bool TFlashWrRXCont::CompareDeviceCrc() {
    RxClear();
    const uint8_t code = 0x9F;
    SendBytes(&code, 1, true);
    if (!BootReceive(1000, 3) || RxGetByte() != 0x9F)
        return false;
    uint16_t crc = static_cast<uint16_t>(RxGetByte() << 8);
    crc = static_cast<uint16_t>(crc | RxGetByte());
    DeviceCrc = crc;
    AddLog("CRC Data: 0x" + HexDigits(crc, 4));
    return crc == ComputeImageCrc();
}

bool TFlashWrRXCont::LeaveBootMode() {
    // 0x9D goes at the session's rate; the reader afterwards speaks at the port's own.
    bool ok = BootSimpleCommand(0x9D, 0x9D);
    EndSpeedSwitch();
    return ok;
}
