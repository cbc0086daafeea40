#include "bootmode/BootReplyPrinters.h"
#include "settings/SettingLimits.h"
#include "support/SimulatedReaderFixture.h"

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// A framed reply: code, size, data, checksum.
Bytes Framed(uint8_t code, const Bytes& data) {
    // The size byte counts the data alone, without code and checksum, and holds at most 255.
    Bytes reply{code, static_cast<uint8_t>(data.size())};
    reply.insert(reply.end(), data.begin(), data.end());
    // Computed over code, size and data, before the checksum byte itself is appended.
    reply.push_back(TBootSession::BootChecksum(reply.data(), reply.size()));
    return reply;
}

TEST(ReplyPrinters, SupportedDevicesPrintAtMostTwoWholeRecords) {
    // The leading 9 counts the characters after it: four of device code and five of product name.
    // A whole record is therefore 10 bytes.
    const Bytes rx231{9, '8', 'a', '0', '2', 'R', 'X', '2', '3', '1'};
    Bytes one = Framed(0x30, Bytes{1});
    one = Framed(0x30, [&] {
        Bytes d{1};
        d.insert(d.end(), rx231.begin(), rx231.end());
        return d;
    }());
    EXPECT_EQ(SupportedDeviceLines(one.data(), one.size()),
              (Lines{"デバイス数: 1", "文字数: 9", "デバイスコード: 8a02", "品名: RX231"}));

    Bytes three{3};
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), rx231.begin(), rx231.end());
    Bytes reply = Framed(0x30, three);
    // The reply holds three whole records, but printing stops after two: 1 + 2 * 3 = 7 lines.
    EXPECT_EQ(SupportedDeviceLines(reply.data(), reply.size()).size(), 7u); // count + two records

    // Claims three, carries one and a half.
    Bytes cut{3};
    // 15 bytes of records: the half one is left out, which gives 1 + 3 = 4 lines.
    cut.insert(cut.end(), rx231.begin(), rx231.end());
    cut.insert(cut.end(), rx231.begin(), rx231.begin() + 5);
    reply = Framed(0x30, cut);
    EXPECT_EQ(SupportedDeviceLines(reply.data(), reply.size()).size(), 4u);
    // Two bytes are just code and size, without even a device count, so nothing may be printed.
    EXPECT_TRUE(SupportedDeviceLines(reply.data(), 2).empty());
}

TEST(ReplyPrinters, RatiosFrequenciesAndAreas) {
    // Two clocks are announced, but the lines cover the first one's two ratios, 1 and 4; the bytes
    // 3, 1, 2 after them do not show.
    Bytes ratios = Framed(0x32, {2, 2, 1, 4, 3, 1, 2});
    EXPECT_EQ(RatioLines(ratios.data(), ratios.size()),
              (Lines{"クロック数: 2", "逓倍比種類: 2", "逓倍比: 1", "逓倍比: 4"}));

    // Big-endian hundredths of a MHz: 0x0032 is 50 and prints as .50 without a leading zero,
    // 0x2710 is 10000 and prints as 100.00. The 0x0320 that follows is not printed.
    Bytes frequencies = Framed(0x33, {2, 0x00, 0x32, 0x27, 0x10, 0x03, 0x20});
    EXPECT_EQ(FrequencyLines(frequencies.data(), frequencies.size()),
              (Lines{"クロック数: 2", "最小周波数: .50MHz", "最大周波数: 100.00MHz"}));

    // Claims three areas and carries two, each a four-byte start and end address.
    Bytes areas = Framed(0x35, {3, 0xFF, 0xFC, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x00,
                                0x00, 0x00, 0x10, 0x1F, 0xFF});
    EXPECT_EQ(AreaLines(areas.data(), areas.size(), 2),
              (Lines{"領域数: 3", "1--------------------------", "領域先頭アドレス: 0xFFFC0000",
                     "領域最終アドレス: 0xFFFFFFFF", "2--------------------------",
                     "領域先頭アドレス: 0x00100000", "領域最終アドレス: 0x00101FFF"}));
}

TEST(ReplyPrinters, CodeTexts) {
    EXPECT_STREQ(BootStatusText(0x3F), "書き込み消去ホストコマンド待ち");
    EXPECT_STREQ(BootErrorText(0x00), "エラーなし");
    EXPECT_STREQ(BootErrorText(0xFF), "ビットレート合わせ込み確認エラー");
    // Codes missing from the tables give this text and not a null pointer or an empty string.
    EXPECT_STREQ(BootStatusText(0x99), "????");
    EXPECT_STREQ(BootErrorText(0x12), "????");
}

class DiagnosticCommands : public SimulatedReaderFixture {
protected:
    void SetUp() override {
        state->ChangeSettings(
            [&](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = true; });
        // The handlers' own lines are compared, not the link's error lines.
        c->SetDebugDisplay(false);
        OpenAt(19200);
        ASSERT_TRUE(c->EnterProgramMode());
        clock.Sleep(1000);
        memo.Clear();
    }
    Lines Run(MainWindowState::Command command) {
        memo.Clear();
        (state.get()->*command)();
        return memo.lines;
    }
};

TEST_F(DiagnosticCommands, HandlersPrintTheirReplies) {
    using S = MainWindowState;
    EXPECT_EQ(Run(&S::MnBitRateClick), Lines{"OK: ビットレート合わせ込み"});
    EXPECT_EQ(Run(&S::MnSupportDeviceClick),
              (Lines{"OK: サポートデバイス問い合わせ ", "デバイス数: 1", "文字数: 9",
                     "デバイスコード: 8a02", "品名: RX231"}));
    EXPECT_EQ(Run(&S::MnDeviceSelectClick), Lines{"OK: デバイス選択"});
    EXPECT_EQ(Run(&S::MnWriteSizeinfoClick),
              (Lines{"OK: // 書き込みサイズ問い合わせ", "書き込みサイズ: 256"}));
    EXPECT_EQ(Run(&S::MnDataAreaChkClick),
              (Lines{"OK: データ領域有無問い合わせ", "データ領域あり"}));
    EXPECT_EQ(Run(&S::MnSelectBitRateClick), Lines{"OK: 新ビットレート選択"});
    EXPECT_EQ(Run(&S::MnEraseStatusSetClick), Lines{"OK: 書き込み消去ステータス遷移"});
    EXPECT_EQ(Run(&S::MnBootProgInfoClick),
              (Lines{"OK: ブートプログラムステータス問い合わせ",
                     "ステータス: 書き込み消去ホストコマンド待ち", "エラー: エラーなし"}));
    Lines blocks = Run(&S::MnEraseBlockInfoClick);
    ASSERT_GE(blocks.size(), 5u);
    EXPECT_EQ(blocks[1], "領域数: 128");
    EXPECT_EQ(blocks[3], "領域先頭アドレス: 0xFFFFF800");
    // 256 KB in 2 KB blocks makes 128 areas of three lines each, after two heading lines. The top
    // block comes first: 0xFFFFFFFF - 0x7FF = 0xFFFFF800.
    EXPECT_EQ(blocks.size(), 2u + 128 * 3);
    EXPECT_EQ(Run(&S::MnReadLockBitStatusClick),
              (Lines{"OK: リードロックビットステータス", "ステータス: 64", "アンロック状態"}));
    // The simulated flash starts with an older firmware image, so the blank check has to fail.
    EXPECT_EQ(Run(&S::MnUserAreaBlankCheckClick), Lines{"NG: ユーザ領域ブランクチェック"});
    // The fixed address 0xFFFA0000 lies below an RX231's 256 KB flash.
    EXPECT_EQ(Run(&S::MnMemReadClick), Lines{"NG: メモリリード"});
}

TEST_F(DiagnosticCommands, WithoutDebugDisplayOnlyFailuresShow) {
    state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = false; });
    EXPECT_TRUE(Run(&MainWindowState::MnBitRateClick).empty());
    EXPECT_TRUE(Run(&MainWindowState::MnSupportDeviceClick).empty());
    AddFault("silence@boot:20");
    EXPECT_EQ(Run(&MainWindowState::MnSupportDeviceClick),
              Lines{"NG: サポートデバイス問い合わせ "});
}

// The new-bit-rate command leaves the port at the new rate: the commands after it are
// understood there, and matching the bit rate again goes back to 19200.
TEST_F(DiagnosticCommands, NewBitRateLeavesThePortAtTheNewRate) {
    using S = MainWindowState;
    state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.BPSspeed = 57600; });
    EXPECT_EQ(Run(&S::MnBitRateClick), Lines{"OK: ビットレート合わせ込み"});
    EXPECT_EQ(Run(&S::MnDeviceSelectClick), Lines{"OK: デバイス選択"});
    EXPECT_EQ(Run(&S::MnSelectBitRateClick),
              (Lines{"OK: 新ビットレート選択",
                     "ポート: 57600bps（以降のコマンドはこの速度で送ります）"}));
    EXPECT_EQ(c->LineRate(), 57600);
    Lines status = Run(&S::MnBootProgInfoClick);
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0], "OK: ブートプログラムステータス問い合わせ");
    Run(&S::MnBitRateClick); // the target, still at 57600, need not answer
    EXPECT_EQ(c->LineRate(), 19200);
    module.Records().violations.clear();
}

// 自動 takes the fastest rate the target and the port run, as the update does, instead of
// asking the target for a rate of 0.
TEST_F(DiagnosticCommands, NewBitRateOnAutoTakesTheFastestRate) {
    using S = MainWindowState;
    state->ChangeSettings(
        [&](TEnvSettings& env, TMainSettings&) { env.BPSspeed = kBootSpeedAuto; });
    Run(&S::MnBitRateClick);
    Run(&S::MnDeviceSelectClick);
    EXPECT_EQ(Run(&S::MnSelectBitRateClick),
              (Lines{"OK: 新ビットレート選択",
                     "ポート: 1000000bps（以降のコマンドはこの速度で送ります）"}));
    EXPECT_EQ(c->LineRate(), 1000000);
    EXPECT_EQ(Run(&S::MnBootProgInfoClick).front(), "OK: ブートプログラムステータス問い合わせ");
    Run(&S::MnBitRateClick);
    module.Records().violations.clear();
}

// A refused new bit rate says why, in the line the update prints.
TEST_F(DiagnosticCommands, ARefusedNewBitRateSaysWhy) {
    using S = MainWindowState;
    Run(&S::MnBitRateClick);
    Run(&S::MnDeviceSelectClick);
    state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.freq = 20.0f; });
    c->SetDebugDisplay(false);
    AddFault("error=0x25@boot:3F");
    EXPECT_EQ(Run(&S::MnSelectBitRateClick),
              (Lines{"NG: 新ビットレート選択",
                     "ターゲットが入力周波数 20.00MHz を受け付けません: 入力周波数エラー"}));
}

class NoTarget : public SimulatedReaderFixture {
protected:
    void SetUp() override {
        port->AttachDevice("COM5", nullptr);
        state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.Port = 5; });
    }
};

// One failure does not stop the check: all fifteen commands are tried, and the lines keep their
// order.
TEST_F(NoTarget, CommandCheckGivesFifteenNgLinesInOrder) {
    state->MnCmdCheckClick();
    EXPECT_EQ(
        memo.lines,
        (Lines{"NG: ビットレート合わせ込み", "NG: サポートデバイス問い合わせ ", "NG: デバイス選択",
               "NG: クロックモード問い合わせ ", "NG: クロックモード選択", "NG: 逓倍比問い合わせ",
               "NG: 動作周波数問い合わせ", "NG: 新ビットレート選択",
               "NG: ユーザブート領域情報問い合わせ",
               "NG: ユーザ領域情報問い合わせ ユーザ領域の個数", "NG: データ領域有無問い合わせ",
               "NG: データ領域情報問い合わせ", "NG: 消去ブロック情報問い合わせ",
               "NG: // 書き込みサイズ問い合わせ", "NG: 書き込み消去ステータス遷移"}));
}

} // namespace
