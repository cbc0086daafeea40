#include "bootmode/BootSession.h"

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

bool TBootSession::ConnectBootMode(uint32_t matchLongerMs) {
    bool ok = MatchBitRate(matchLongerMs);
    if (!ok)
        Link.AddLog("NG: ビットレート合わせ込み");
    if (ok) {
        ok = SelectDevice(Profile.DeviceCode);
        if (!ok)
            Link.AddLog("NG: デバイス選択");
    }
    bool rx231 = EnvSettings.fCPUType == kCpuRX231;
    if (ok && !rx231) {
        BootReplyBuffer reply{};
        int length = 0;
        ok = QueryClockModes(reply, length);
        if (ok) {
            ok = SelectClockMode(reply[2]);
            if (!ok)
                Link.AddLog("NG: クロックモード選択");
        }
    }
    if (!ok)
        return false;

    const bool automatic = EnvSettings.BPSspeed == kBootSpeedAuto;
    uint16_t rate = BitRateUnits(EnvSettings.BPSspeed);
    if (BootLinkSpeedFixed && (automatic || rate * 100 != Link.CommX1->BaudRate())) {
        Link.AddLog("IFB経由のため、ブートモードは " + std::to_string(Link.CommX1->BaudRate()) +
                        "bps のまま行います（通信スピード設定: " +
                        (automatic ? std::string("自動") : std::to_string(rate * 100) + "bps") +
                        "）",
                    true);
        rate = BitRateUnits(Link.CommX1->BaudRate());
    }
    const bool fastest = automatic && !BootLinkSpeedFixed;
    uint16_t frequency = FrequencyUnits(EnvSettings.freq);
    if (rx231) {
        // The RX231 runs from its own clock: fixed ratios, no input frequency.
        EnvSettings.teibai1 = 2;
        EnvSettings.teibai2 = 1;
        frequency = 0;
    }
    ok = fastest ? SelectFastestBitRate(rate, frequency, EnvSettings.teibai1, EnvSettings.teibai2)
                 : SelectNewBitRate(rate, frequency, EnvSettings.teibai1, EnvSettings.teibai2);
    if (fastest && ok)
        Link.AddLog("通信スピード 自動: " + std::to_string(rate * 100) + "bps", true);
    Link.AddLog("SPEED :" + std::to_string(rate * 100));
    Link.AddLog("FREQ :" + FormatGroupedTwoDecimals(static_cast<long double>(EnvSettings.freq)) +
                "MHz");
    Link.AddLog("逓倍比１ :" + std::to_string(EnvSettings.teibai1));
    Link.AddLog("逓倍比２ :" + std::to_string(EnvSettings.teibai2));
    if (!ok) {
        Link.AddLog("NG: 新ビットレート選択", true);
        if (BitRateRefusedSetting != RefusedSetting::None) {
            Link.AddLog(BitRateRefusal, true);
            // 自動 that found the line's limit has nothing for the user to set.
            if (LearntCeiling == 0)
                Link.AddLog(SettingToCheck(BitRateRefusedSetting), true);
        }
    }
    return ok;
}

bool TBootSession::EraseUserArea(bool fCpuProg) {
    Ui.SetGauge(0);
    if (BlankCheckUserArea()) {
        Link.AddLog("User ROM : BLANK");
        return true;
    }
    Link.AddLog("User ROM : NO BLANK");
    if (!SelectErasure()) {
        Link.AddLog("NG: 消去選択");
        return false;
    }
    bool ok = true;
    if (EnvSettings.fCPUType == kCpuRX231) {
        uint32_t blocks = (Profile.UserAreaEnd - Profile.UserAreaStart) / kSmallBlock + 1;
        uint32_t address = 0xFFFFF800u;
        if (fCpuProg) {
            // The eight highest blocks hold the top 16 KB.
            blocks = blocks > 8 ? blocks - 8 : 0;
            address = 0xFFFFB800u;
        }
        for (uint32_t i = 0; i < blocks; ++i) {
            ok = EraseBlockAt(address);
            if (!ok) {
                Link.AddLog(std::to_string(i) + "Erase 失敗 : 0x" + HexDigits(i, 8));
                break;
            }
            address -= kSmallBlock;
            Ui.SetGauge(static_cast<int>((uint64_t{i} + 1) * 100 / blocks));
        }
        EraseBlockAt(Profile.UserAreaEnd); // ends the erasure, also after a failure
    } else {
        int first = fCpuProg ? 4 : 0;
        for (int i = first; i <= kLastBlockNumber; ++i) {
            ok = EraseBlock(static_cast<uint8_t>(i));
            if (!ok) {
                Link.AddLog(std::to_string(i) + "Erase 失敗");
                break;
            }
            Link.AddLog(std::to_string(i) + "Erase 成功");
            Ui.SetGauge((i - first + 1) * 100 / (kLastBlockNumber + 1 - first));
        }
        EraseBlock(0xFF);
    }
    Link.AddLog(ok ? "OK: 消去" : "NG: 消去");
    return ok;
}

uint32_t TBootSession::ProgrammedLength(bool fCpuProg) const {
    uint32_t length = Profile.UserAreaEnd - Profile.UserAreaStart + 1;
    if (fCpuProg)
        length = length > kLoaderArea ? length - kLoaderArea : 0;
    return length;
}

bool TBootSession::ImageCoversUserArea(bool fCpuProg) const {
    return Image.ImageBuffer.size() >= ProgrammedLength(fCpuProg) / kPageSize * kPageSize;
}

bool TBootSession::ImageProcedureReady(bool fCpuProg) {
    if (ImageCoversUserArea(fCpuProg))
        return true;
    // The ROM size changed after the image was loaded: never read past the buffer.
    Link.AddLog("NG: ROMデータの大きさがユーザ領域と合いません。ROMサイズの設定を確認してください",
                true);
    return false;
}

bool TBootSession::ForEachImagePage(bool showAddress, bool fCpuProg,
                                    const std::function<bool(uint32_t, const uint8_t*)>& handle) {
    uint32_t pages = ProgrammedLength(fCpuProg) / kPageSize;
    uint32_t address = Profile.UserAreaStart;
    for (uint32_t i = 0; i < pages; ++i) {
        if (showAddress)
            Ui.SetAddressText(HexDigits(address, 8));
        const uint8_t* page = Image.ImageBuffer.data() + size_t{i} * kPageSize;
        // Erased pages are neither written nor read back.
        if (!AllErased(page) && !handle(address, page))
            return false;
        address += kPageSize;
        Ui.SetGauge(static_cast<int>((uint64_t{i} + 1) * 100 / pages));
    }
    return true;
}

bool TBootSession::WriteImage(bool showAddress, bool fCpuProg) {
    Ui.SetGauge(0);
    if (!ImageProcedureReady(fCpuProg))
        return false;
    if (!SelectUserAreaProgramming()) {
        Link.AddLog("NG: ユーザ領域書き込み選択");
        return false;
    }
    bool ok =
        ForEachImagePage(showAddress, fCpuProg, [this](uint32_t address, const uint8_t* page) {
            if (Program256(address, page))
                return true;
            Link.AddLog("Write 失敗");
            return false;
        });
    if (ok)
        Program256(0xFFFFFFFFu, nullptr); // end of programming
    Link.AddLog(ok ? "OK: Prog" : "NG: Prog");
    return ok;
}

bool TBootSession::VerifyImage(bool showAddress, bool fCpuProg) {
    Ui.SetGauge(0);
    if (!ImageProcedureReady(fCpuProg))
        return false;
    bool ok = ForEachImagePage(
        showAddress, fCpuProg, [this, fCpuProg](uint32_t address, const uint8_t* page) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                int length = 0;
                if (!ReadMemory(0x01, address, fCpuProg, length, kPageSize)) {
                    Link.AddLog("Read 失敗");
                    continue;
                }
                // Only a whole 256-byte reply is compared.
                if (length == static_cast<int>(kPageSize) + 6 &&
                    std::equal(page, page + kPageSize, ReplyArea.begin() + 5))
                    return true;
            }
            return false;
        });
    Link.AddLog(ok ? "OK: Verify" : "NG: Verify");
    return ok;
}

bool TBootSession::CompareDeviceCrc() {
    Link.RxClear();
    const uint8_t code = 0x9F;
    Link.SendBytes(&code, 1, true);
    if (!BootReceive(1000, 3) || Link.RxGetByte() != 0x9F)
        return false;
    uint16_t crc = static_cast<uint16_t>(Link.RxGetByte() << 8);
    crc = static_cast<uint16_t>(crc | Link.RxGetByte());
    DeviceCrc = crc;
    Link.AddLog("CRC Data: 0x" + HexDigits(crc, 4));
    return crc == Image.ComputeImageCrc();
}

bool TBootSession::LeaveBootMode() {
    // 0x9D goes at the session's rate; the reader afterwards speaks at the port's own.
    bool ok = BootSimpleCommand(0x9D, 0x9D);
    EndSpeedSwitch();
    if (ok)
        Link.FarEndRestarts(); // an acknowledged 0x9D restarts the target
    return ok;
}
