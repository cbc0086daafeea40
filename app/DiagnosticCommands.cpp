#include "app/MainWindowState.h"

#include "bootmode/BootReplyPrinters.h"
#include "link/LogSink.h"
#include "settings/SettingLimits.h"

#include <cmath>
#include <cstdio>

namespace {

using Buffer = TBootSession::BootReplyBuffer;
using Lines = std::vector<std::string>;

constexpr uint32_t kLockBitAddress = 0xFFFEFFFFu;

} // namespace

void MainWindowState::RunDiagnostic(const std::string& label,
                                    const std::function<bool(Lines&)>& command) {
    if (FlashWrRXCont() == nullptr)
        return;
    OperationScope scope(*this);
    Lines details;
    if (!command(details)) {
        // A failure's details say why (a refused bit rate's reason).
        AddLog("NG: " + label, true);
        for (const auto& line : details)
            AddLog(line, true);
        return;
    }
    AddLog("OK: " + label);
    for (const auto& line : details)
        AddLog(line);
}

void MainWindowState::MnBitRateClick() {
    RunDiagnostic("ビットレート合わせ込み", [this](Lines&) {
        TFlashWrRXCont& c = *FlashWrRXCont();
        c.SetLineRate(19200);
        c.OpenPort(static_cast<uint8_t>(env_.Port));
        c.ClearInput();
        return c.Boot().MatchBitRate();
    });
}

// An inquiry whose reply is printed by the given function.
#define VX7_INQUIRY(Handler, Label, Query, Print)                                                  \
    void MainWindowState::Handler() {                                                              \
        RunDiagnostic(Label, [this](Lines& lines) {                                                \
            Buffer reply{};                                                                        \
            int length = 0;                                                                        \
            if (!FlashWrRXCont()->Boot().Query(reply, length))                                     \
                return false;                                                                      \
            lines = Print(reply.data(), static_cast<size_t>(length));                              \
            return true;                                                                           \
        });                                                                                        \
    }

namespace {
Lines ClockModeLines(const uint8_t* reply, size_t length) {
    return length > 3 ? Lines{"クロックモード: " + std::to_string(reply[2])} : Lines{};
}
Lines AreaListLines(const uint8_t* reply, size_t length) {
    return AreaLines(reply, length, 2);
}
Lines ProgrammingSizeLines(const uint8_t* reply, size_t length) {
    return length > 4 ? Lines{"書き込みサイズ: " + std::to_string((reply[2] << 8) | reply[3])}
                      : Lines{};
}
Lines DataAreaPresenceLines(const uint8_t* reply, size_t length) {
    if (length <= 3)
        return {};
    return {reply[2] == 0x21 ? "データ領域あり" : "データ領域なし"};
}
Lines DataAreaLines(const uint8_t* reply, size_t length) {
    Lines lines;
    if (length > 3)
        lines.push_back("領域数: " + std::to_string(reply[2]));
    if (length > 11) {
        lines.push_back("データ領域先頭アドレス: 0x" + HexDigits(BigEndian32(reply + 3), 8));
        lines.push_back("データ領域最終アドレス: 0x" + HexDigits(BigEndian32(reply + 7), 8));
    }
    return lines;
}
Lines BootStatusLines(const uint8_t* reply, size_t length) {
    if (length <= 4)
        return {};
    return {std::string("ステータス: ") + BootStatusText(reply[2]),
            std::string("エラー: ") + BootErrorText(reply[3])};
}
Lines SumLines(const uint8_t* reply, size_t length) {
    return length > 6 ? Lines{"サムチェック: 0x" + HexDigits(BigEndian32(reply + 2), 8)} : Lines{};
}
} // namespace

VX7_INQUIRY(MnSupportDeviceClick, "サポートデバイス問い合わせ ", QuerySupportedDevices,
            SupportedDeviceLines)
VX7_INQUIRY(MnClockInfoClick, "クロックモード問い合わせ ", QueryClockModes, ClockModeLines)
VX7_INQUIRY(MnTeibaiInfoClick, "逓倍比問い合わせ", QueryMultiplicationRatios, RatioLines)
VX7_INQUIRY(MnGetClockInfoClick, "動作周波数問い合わせ", QueryOperatingFrequencies, FrequencyLines)
VX7_INQUIRY(MnBootAreaInfoClick, "ユーザブート領域情報問い合わせ", QueryUserBootArea, AreaListLines)
VX7_INQUIRY(MnUserAreaInfoClick, "ユーザ領域情報問い合わせ ユーザ領域の個数", QueryUserArea,
            AreaListLines)
VX7_INQUIRY(MnWriteSizeinfoClick, "// 書き込みサイズ問い合わせ", QueryProgrammingSize,
            ProgrammingSizeLines)
VX7_INQUIRY(MnDataAreaChkClick, "データ領域有無問い合わせ", QueryDataAreaPresence,
            DataAreaPresenceLines)
VX7_INQUIRY(MnDataAreaInfoClick, "データ領域情報問い合わせ", QueryDataArea, DataAreaLines)
VX7_INQUIRY(MnBootProgInfoClick, "ブートプログラムステータス問い合わせ", QueryBootStatus,
            BootStatusLines)
VX7_INQUIRY(MnUserBootSumCheckClick, "ユーザブート領域サムチェック", SumUserBootArea, SumLines)
VX7_INQUIRY(MnUserAreaSumCheckClick, "ユーザ領域サムチェック", SumUserArea, SumLines)
VX7_INQUIRY(MnDataSumCheckClick, "データ領域チェックサム", SumDataArea, SumLines)
#undef VX7_INQUIRY

// A command with nothing to print.
#define VX7_COMMAND(Handler, Label, Call)                                                          \
    void MainWindowState::Handler() {                                                              \
        RunDiagnostic(Label, [this](Lines&) { return FlashWrRXCont()->Boot().Call; });             \
    }

VX7_COMMAND(MnDeviceSelectClick, "デバイス選択", SelectDevice({'8', 'a', '0', '2'}))
VX7_COMMAND(MnSelectClockModeClick, "クロックモード選択", SelectClockMode(0))
VX7_COMMAND(MnSelUserBootAreaClick, "ユーザブート領域書き込み選択", SelectUserBootAreaProgramming())
VX7_COMMAND(MnSelUSerAreaClick, "ユーザ領域書き込み選択", SelectUserAreaProgramming())
VX7_COMMAND(MnWrite256BytesClick, "256バイト書き込み", Program256(0xFFFFFFFFu, nullptr))
VX7_COMMAND(MnSelEraseClick, "消去選択", SelectErasure())
VX7_COMMAND(MnBlockEraseClick, "ブロック消去", EraseBlock(0xFF))
VX7_COMMAND(MnUserBootBlankCheckClick, "ユーザブート領域ブランクチェック", BlankCheckUserBootArea())
VX7_COMMAND(MnUserAreaBlankCheckClick, "ユーザ領域ブランクチェック", BlankCheckUserArea())
VX7_COMMAND(MnProgLockBitClick, "ロックビットプログラム", ProgramLockBit(kLockBitAddress))
VX7_COMMAND(MnEnLockBitClick, "ロックビット有効", EnableLockBits())
VX7_COMMAND(MnDisaLockBitClick, "ロックビット無効", DisableLockBits())
#undef VX7_COMMAND

void MainWindowState::MnEraseBlockInfoClick() {
    RunDiagnostic("消去ブロック情報問い合わせ", [this](Lines& lines) {
        std::vector<uint8_t> reply;
        if (!FlashWrRXCont()->Boot().QueryEraseBlocks(reply))
            return false;
        lines = AreaLines(reply.data(), reply.size(), 3); // after the two-byte size
        return true;
    });
}

void MainWindowState::MnSelectBitRateClick() {
    RunDiagnostic("新ビットレート選択", [this](Lines& lines) {
        TFlashWrRXCont& c = *FlashWrRXCont();
        auto frequency = static_cast<uint16_t>(
            static_cast<long long>(std::trunc(static_cast<long double>(env_.freq) * 100.0L)));
        const int before = c.LineRate();
        // 自動 (no rate) asks for the fastest rate the target takes, as the update does.
        const bool automatic = env_.BPSspeed == kBootSpeedAuto;
        auto rate = static_cast<uint16_t>(env_.BPSspeed / 100);
        if (!(automatic ? c.Boot().SelectFastestBitRate(rate, frequency, env_.teibai1, env_.teibai2)
                        : c.Boot().SelectNewBitRate(rate, frequency, env_.teibai1, env_.teibai2))) {
            // The same reason line as the update's.
            if (!c.Boot().BitRateRefusal.empty())
                lines.push_back(c.Boot().BitRateRefusal);
            return false;
        }
        if (c.LineRate() != before)
            lines.push_back("ポート: " + std::to_string(c.LineRate()) +
                            "bps（以降のコマンドはこの速度で送ります）");
        return true;
    });
}

void MainWindowState::MnEraseStatusSetClick() {
    RunDiagnostic("書き込み消去ステータス遷移", [this](Lines&) {
        uint8_t status = 0;
        return FlashWrRXCont()->Boot().EnterProgramEraseState(status);
    });
}

void MainWindowState::MnRX210_IDCheckClick() {
    RunDiagnostic("ID コードチェック", [this](Lines&) {
        const uint8_t blank[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        return FlashWrRXCont()->Boot().CheckIdCode(blank);
    });
}

void MainWindowState::MnMemReadClick() {
    RunDiagnostic("メモリリード", [this](Lines&) {
        int length = 0;
        return FlashWrRXCont()->Boot().ReadMemory(0x01, 0xFFFA0000u, settings_.fCpuProg, length,
                                                  256);
    });
}

void MainWindowState::MnReadLockBitStatusClick() {
    RunDiagnostic("リードロックビットステータス", [this](Lines& lines) {
        uint8_t status = 0;
        if (!FlashWrRXCont()->Boot().ReadLockBitStatus(kLockBitAddress, status))
            return false;
        lines = {"ステータス: " + std::to_string(status),
                 (status & 0x40) != 0 ? "アンロック状態" : "ロック状態"};
        return true;
    });
}

void MainWindowState::MnCmdCheckClick() {
    OperationScope scope(*this);
    for (Command step :
         {&MainWindowState::MnBitRateClick, &MainWindowState::MnSupportDeviceClick,
          &MainWindowState::MnDeviceSelectClick, &MainWindowState::MnClockInfoClick,
          &MainWindowState::MnSelectClockModeClick, &MainWindowState::MnTeibaiInfoClick,
          &MainWindowState::MnGetClockInfoClick, &MainWindowState::MnSelectBitRateClick,
          &MainWindowState::MnBootAreaInfoClick, &MainWindowState::MnUserAreaInfoClick,
          &MainWindowState::MnDataAreaChkClick, &MainWindowState::MnDataAreaInfoClick,
          &MainWindowState::MnEraseBlockInfoClick, &MainWindowState::MnWriteSizeinfoClick,
          &MainWindowState::MnEraseStatusSetClick})
        (this->*step)();
}

const std::vector<std::pair<std::string, MainWindowState::Command>>& MainWindowState::Commands() {
    using S = MainWindowState;
    static const std::vector<std::pair<std::string, Command>> commands = {
        {"Open1Click", &S::Open1Click},
        {"Clsoe1Click", &S::Clsoe1Click},
        {"Rom1Click", &S::Rom1Click},
        {"Boot1Click", &S::Boot1Click},
        {"MnInitClick", &S::MnInitClick},
        {"MngetInitDataClick", &S::MngetInitDataClick},
        {"mnSetFactInitClick", &S::mnSetFactInitClick},
        {"MnGetPowerClick", &S::MnGetPowerClick},
        {"MnClearClick", &S::MnClearClick},
        {"MnBitRateClick", &S::MnBitRateClick},
        {"MnSupportDeviceClick", &S::MnSupportDeviceClick},
        {"MnDeviceSelectClick", &S::MnDeviceSelectClick},
        {"MnClockInfoClick", &S::MnClockInfoClick},
        {"MnSelectClockModeClick", &S::MnSelectClockModeClick},
        {"MnTeibaiInfoClick", &S::MnTeibaiInfoClick},
        {"MnGetClockInfoClick", &S::MnGetClockInfoClick},
        {"MnBootAreaInfoClick", &S::MnBootAreaInfoClick},
        {"MnUserAreaInfoClick", &S::MnUserAreaInfoClick},
        {"MnEraseBlockInfoClick", &S::MnEraseBlockInfoClick},
        {"MnWriteSizeinfoClick", &S::MnWriteSizeinfoClick},
        {"MnDataAreaChkClick", &S::MnDataAreaChkClick},
        {"MnDataAreaInfoClick", &S::MnDataAreaInfoClick},
        {"MnSelectBitRateClick", &S::MnSelectBitRateClick},
        {"MnEraseStatusSetClick", &S::MnEraseStatusSetClick},
        {"MnBootProgInfoClick", &S::MnBootProgInfoClick},
        {"MnRX210_IDCheckClick", &S::MnRX210_IDCheckClick},
        {"MnSelUserBootAreaClick", &S::MnSelUserBootAreaClick},
        {"MnSelUSerAreaClick", &S::MnSelUSerAreaClick},
        {"MnWrite256BytesClick", &S::MnWrite256BytesClick},
        {"MnSelEraseClick", &S::MnSelEraseClick},
        {"MnBlockEraseClick", &S::MnBlockEraseClick},
        {"MnMemReadClick", &S::MnMemReadClick},
        {"MnUserBootSumCheckClick", &S::MnUserBootSumCheckClick},
        {"MnUserAreaSumCheckClick", &S::MnUserAreaSumCheckClick},
        {"MnDataSumCheckClick", &S::MnDataSumCheckClick},
        {"MnUserBootBlankCheckClick", &S::MnUserBootBlankCheckClick},
        {"MnUserAreaBlankCheckClick", &S::MnUserAreaBlankCheckClick},
        {"MnReadLockBitStatusClick", &S::MnReadLockBitStatusClick},
        {"MnProgLockBitClick", &S::MnProgLockBitClick},
        {"MnEnLockBitClick", &S::MnEnLockBitClick},
        {"MnDisaLockBitClick", &S::MnDisaLockBitClick},
        {"MnCmdCheckClick", &S::MnCmdCheckClick},
    };
    return commands;
}
