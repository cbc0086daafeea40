#include "app/MainMenuLayout.h"

#include <array>

namespace {

constexpr MenuEntry Menu(const char* caption, const char* name, const char* hint = "") {
    return {0, caption, name, "", "", hint};
}
constexpr MenuEntry Item(const char* caption, const char* handler, const char* shortcut = "",
                         const char* hint = "", const char* name = "") {
    return {1, caption, name, handler, shortcut, hint};
}
constexpr MenuEntry Sub(const char* caption, const char* handler) {
    return {2, caption, "", handler, "", ""};
}
constexpr MenuEntry Group(const char* caption) {
    return {1, caption, "", "", "", ""};
}
constexpr MenuEntry Separator(int depth = 1) {
    return {depth, "-", "", "", "", ""};
}

constexpr auto kMainMenu = std::to_array<MenuEntry>({
    Menu("ファイル(&F)", "File1", "ファイル関連のコマンド"),
    Item("量産モード...", "MnStationClick", "", "量産モード|複数のポートで次々にアップデートします",
         "MnStation"),
    Item("記録...", "MnLotReportClick", "", "記録|ロットごとの結果と CSV への保存", "MnLotReport"),
    Separator(),
    Item("終了(&X)", "FileExit1Execute", "", "終了|アプリケーションの終了", "FileExit1"),

    Menu("コマンド", "MnCmd"),
    Item("ビットレート合わせ込み", "MnBitRateClick"),
    Group("問い合わせコマンド"),
    Sub("サポートデバイス", "MnSupportDeviceClick"),
    Sub("デバイス選択", "MnDeviceSelectClick"),
    Sub("クロックモード問い合わせ", "MnClockInfoClick"),
    Sub("クロックモード選択", "MnSelectClockModeClick"),
    Sub("逓倍比問い合わせ", "MnTeibaiInfoClick"),
    Sub("動作周波数問い合わせ", "MnGetClockInfoClick"),
    Sub("ブートモード領域情報問い合わせ", "MnBootAreaInfoClick"),
    Sub("ユーザ領域情報問い合わせ", "MnUserAreaInfoClick"),
    Sub("消去ブロック情報問い合わせ", "MnEraseBlockInfoClick"),
    Sub("書き込みサイズ問い合わせ", "MnWriteSizeinfoClick"),
    Sub("データ領域有無問い合わせ", "MnDataAreaChkClick"),
    Sub("データ領域情報問い合わせ", "MnDataAreaInfoClick"),
    Sub("新ビットレート選択", "MnSelectBitRateClick"),
    Sub("書き込み消去ステータス遷移", "MnEraseStatusSetClick"),
    Sub("ブートプログラムステータス問い合わせ", "MnBootProgInfoClick"),
    Item("ID コードチェック", "MnRX210_IDCheckClick"),
    Group("プログラム / イレーズホストコマンド"),
    Sub("ユーザブート領域書き込み選択", "MnSelUserBootAreaClick"),
    Sub("ユーザ領域書き込み選択", "MnSelUSerAreaClick"),
    Sub("256バイト書き込み", "MnWrite256BytesClick"),
    Sub("消去選択", "MnSelEraseClick"),
    Sub("ブロック消去", "MnBlockEraseClick"),
    Sub("メモリリード", "MnMemReadClick"),
    Sub("ユーザブート領域サムチェック", "MnUserBootSumCheckClick"),
    Sub("ユーザ領域サムチェック", "MnUserAreaSumCheckClick"),
    Sub("データ領域チェックサム", "MnDataSumCheckClick"),
    Sub("ユーザブート領域ブランクチェック", "MnUserBootBlankCheckClick"),
    Sub("ユーザ領域ブランクチェック", "MnUserAreaBlankCheckClick"),
    Sub("リードロックビットステータス", "MnReadLockBitStatusClick"),
    Sub("ロックビットプログラム", "MnProgLockBitClick"),
    Sub("ロックビット有効", "MnEnLockBitClick"),
    Sub("ロックビット無効", "MnDisaLockBitClick"),
    Separator(),
    Item("ステータスリード", "MnReadStsClick"),
    Item("バージョン情報", "MnVer1Click"),
    Separator(),
    Item("全イレーズ", "MnEraseClick"),
    Item("ステータスクリア", "MnClrStsClick"),
    Item("ＩＤチェック", "MnRX210_IDCheckClick"),
    Separator(),
    Item("プログラムモードへ移行", "MnSetProgModeClick"),
    Item("リスタート", "MnSetReStartClick"),
    Separator(),
    Item("CRC計算", "MnCRC1Click"),
    Item("コマンドチェック", "MnCmdCheckClick"),

    Menu("設定", "MnConfig"),
    Item("環境設定...", "MnSetConfigClick"),
    Item("COMポートの設定...", "MnSetCOMPortClick"),
    Separator(),
    Group("Open/Close"),
    Sub("Open", "Open1Click"),
    Sub("Clsoe", "Clsoe1Click"),
    Item("Romバージョン取得", "Rom1Click"),
    Item("Bootモードへ", "Boot1Click"),
    Item("初期化", "MnInitClick"),
    Item("工場出荷時設定取得", "MngetInitDataClick"),
    Item("工場出荷時設定", "mnSetFactInitClick"),
    Separator(),
    Item("パワー値の取得", "MnGetPowerClick"),

    Menu("ファーム(&E)", "MnFarm"),
    Item("アップデート", "TB_WriteClick", "Ctrl+U", "ファームアップデート", "MnUpdate"),

    Menu("ヘルプ(&H)", "Help1", "ヘルプトピック"),
    Item("バージョン情報(&A)...", "HelpAbout1Execute", "",
         "バージョン情報|プログラム情報，バージョン番号，著作権の表示", "HelpAbout1"),
});

constexpr auto kPopupMenu = std::to_array<MenuEntry>({
    Item("クリア", "MnClearClick", "F4", "", "MnClear"),
    Separator(),
    Item("書込", "TB_WriteClick", "F9", "", "MnWrite"),
});

} // namespace

std::span<const MenuEntry> MainMenuEntries() {
    return kMainMenu;
}
std::span<const MenuEntry> PopupMenuEntries() {
    return kPopupMenu;
}
