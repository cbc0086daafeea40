#include "controller/FlashWrRXCont.h"
#include "link/EnumCom.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The suffix starts with a blank because it is appended straight to the port number: port 7 at
// 19200 shows "Check PORT:7 19.2kbps".
struct SpeedStep {
    int rate;
    const char* suffix;
};

// Order for the scan over several ports. TryPortAt also looks its label up here, so a rate added
// to kSearchOrder alone would be tried without a progress label.
constexpr std::array<SpeedStep, 4> kScanOrder{
    {{9600, " 9600bps"}, {19200, " 19.2kbps"}, {38400, " 38.4kbps"}, {115200, " 115.2kbps"}}};
constexpr std::array<SpeedStep, 4> kSearchOrder{
    {{19200, " 19.2kbps"}, {115200, " 115.2kbps"}, {38400, " 38.4kbps"}, {9600, " 9600bps"}}};
// Upper limit of the pause before each probe. A silent port can cost four of these, 12 seconds,
// before the probes' own time is counted.
constexpr uint32_t kSettleMs = 3000;

bool IsReaderSpeed(int rate) {
    return rate == 9600 || rate == 19200 || rate == 38400 || rate == 115200;
}

} // namespace

void TFlashWrRXCont::ApplyLineSettings() {
    int parity = envSettings_.ParityBits & 0xFF;
    link_.CommX1->SetParity(parity <= static_cast<int>(TParityBits::Space)
                                ? static_cast<TParityBits>(parity)
                                : TParityBits::None);
    link_.CommX1->SetFlowControl(envSettings_.FlowCont == 1   ? TFlowControl::Hardware
                                 : envSettings_.FlowCont == 2 ? TFlowControl::Software
                                                              : TFlowControl::None);
}

std::vector<std::string> TFlashWrRXCont::PresentPortEntries() const {
    TEnumCom ports(portSource_);
    ports.Enumerate();
    std::vector<std::string> entries;
    for (size_t i = 0; i < ports.Count(); ++i)
        entries.push_back(PortListEntry(ports.Item(i)));
    SortEntriesLikeTheListBox(entries);
    return entries;
}

int TFlashWrRXCont::CurrentEntryIndex(const std::vector<std::string>& entries) const {
    int selected = -1;
    for (size_t i = 0; i < entries.size(); ++i)
        if (EntryPortName(entries[i]) == link_.CommX1->Port())
            selected = static_cast<int>(i);
    if (selected < 0 && !entries.empty())
        selected = 0;
    return selected;
}

std::optional<UnitStart> TFlashWrRXCont::AskForStart() {
    PortDialogRequest request;
    request.caption = "シリアルポートのオープン";
    request.rewriteMode = rewriteMode_;
    request.listEntries = [this] { return PresentPortEntries(); };
    request.entries = request.listEntries();
    request.selected = CurrentEntryIndex(request.entries);

    PortDialogAnswer answer = ui_.ShowPortDialog(request);
    if (!answer.ok)
        return std::nullopt;
    UnitStart start;
    start.rewriteMode = answer.rewriteMode;
    start.autoCheck = answer.autoCheck;
    if (!answer.entries.empty()) {
        bool inList =
            answer.selected >= 0 && answer.selected < static_cast<int>(answer.entries.size());
        start.port = answer.entries[inList ? static_cast<size_t>(answer.selected) : 0];
    }
    start.entries = std::move(answer.entries);
    return start;
}

int TFlashWrRXCont::OpenReaderPort(bool& cancelled) {
    std::optional<UnitStart> start = AskForStart();
    cancelled = !start;
    return start ? FindReaderFrom(*start) : 0;
}

int TFlashWrRXCont::FindReaderFrom(const UnitStart& start) {
    rewriteMode_ = start.rewriteMode;
    // The module found may be another than the last: it gets the safe quiet time until it
    // has been seen waking.
    link_.ForgetFarEndWake();
    std::vector<std::string> entries = start.entries ? *start.entries : PresentPortEntries();
    std::string entry = start.port;
    if (entry.empty()) {
        // No port at all: "not found".
        int current = CurrentEntryIndex(entries);
        if (current < 0)
            return 0;
        entry = entries[static_cast<size_t>(current)];
    }
    if (rewriteMode_) {
        link_.AddLog("再書き込みモードで、ファームのアップデートを実行します。", true);
        try {
            envSettings_.Port = EntryPortNumber(entry);
        } catch (const EConvertError&) {
            return 0;
        }
        if (!IsReaderSpeed(envSettings_.BaudRate))
            envSettings_.BaudRate = 19200;
        link_.CommX1->SetBaudRate(envSettings_.BaudRate);
        ApplyLineSettings();
        OpenPort(static_cast<uint8_t>(envSettings_.Port));
        bool ifb = FindIfb("", false, true) == 1;
        if (discoveryListener_.ifbFound)
            discoveryListener_.ifbFound(ifb);
        return 0;
    }
    ApplyLineSettings();
    if (start.autoCheck) {
        const std::string name = EntryPortName(entry);
        bool listed = std::any_of(entries.begin(), entries.end(), [&](const std::string& line) {
            return EntryPortName(line) == name;
        });
        if (!listed)
            entries.push_back(name + "()");
        return FindReaderWithProgress(entries);
    }
    firstSearchRate_ = start.firstRate;
    const int found = FindReader(entry, true, true);
    firstSearchRate_ = 0;
    return found;
}

bool TFlashWrRXCont::TryPortAt(int port, int rate, bool showProgress, Probe probe) {
    envSettings_.BaudRate = rate;
    for (const SpeedStep& step : kScanOrder)
        if (step.rate == rate && showProgress)
            ui_.SetProgressLabel("Check PORT:" + std::to_string(port) + step.suffix);
    link_.CommX1->SetBaudRate(rate);
    ApplyLineSettings();
    OpenPort(static_cast<uint8_t>(port));
    link_.RxClear();
    SettleUntilReady(kSettleMs);
    return link_.CommX1->Connected() && (this->*probe)() == 1;
}

void TFlashWrRXCont::RecordSuccess(const char* findText) {
    envSettings_.Port = TSerialLink::PortNumberOfName(link_.CommX1->Port());
    envSettings_.BaudRate = link_.CommX1->BaudRate();
    if (discoveryListener_.readerFound)
        discoveryListener_.readerFound(envSettings_);
    link_.AddLog(findText, true);
    link_.AddLog("PORT   : " + std::to_string(envSettings_.Port), true);
    link_.AddLog("Speed  : " + std::to_string(envSettings_.BaudRate), true);
}

int TFlashWrRXCont::FindReaderWithProgress(const std::vector<std::string>& entries) {
    const std::string banner = "------- Check VX7 R/W ----------";
    ui_.ShowProgress("しばらくお待ちください", banner);
    ui_.SetStatusText(banner);
    link_.Clock.ProcessMessages();
    int found = 0;
    try {
        for (const std::string& entry : entries) {
            link_.Clock.ProcessMessages();
            int port = EntryPortNumber(entry);
            link_.AddLog("Check PORT:" + std::to_string(port));
            for (const SpeedStep& step : kScanOrder) {
                if (TryPortAt(port, step.rate, true, &TFlashWrRXCont::ProbeReader)) {
                    found = 1;
                    break;
                }
            }
            if (found == 1) {
                RecordSuccess("Find VX7 R/W ");
                break;
            }
        }
    } catch (const std::exception&) {
        // An entry that is no port, or any other failure, ends the scan as it stands.
    }
    ui_.SetStatusText("");
    ui_.CloseProgress();
    return found;
}

int TFlashWrRXCont::FindOnPort(const std::string& entry, bool useEntry, bool showProgress,
                               Probe probe, const char* checkText, const char* findText) {
    if (showProgress) {
        ui_.ShowProgress("しばらくお待ちください", checkText);
        ui_.SetStatusText(checkText);
        link_.Clock.ProcessMessages();
    }
    int found = 0;
    try {
        int port = 0;
        if (useEntry) {
            port = EntryPortNumber(entry);
            link_.AddLog("Check PORT:" + std::to_string(port));
        } else {
            port = TSerialLink::PortNumberOfName(link_.CommX1->Port());
        }
        // A speed the reader was just heard at goes first; the others keep their order.
        std::array<SpeedStep, 4> order = kSearchOrder;
        std::stable_partition(order.begin(), order.end(), [this](const SpeedStep& step) {
            return step.rate == firstSearchRate_;
        });
        for (const SpeedStep& step : order) {
            link_.Clock.ProcessMessages();
            if (TryPortAt(port, step.rate, showProgress, probe)) {
                found = 1;
                RecordSuccess(findText);
                break;
            }
        }
    } catch (const std::exception&) {
        found = 0;
    }
    ui_.SetStatusText("");
    if (showProgress)
        ui_.CloseProgress();
    return found;
}

int TFlashWrRXCont::FindReader(const std::string& entry, bool useEntry, bool showProgress) {
    return FindOnPort(entry, useEntry, showProgress, &TFlashWrRXCont::ProbeReader,
                      "------- Check VX7 R/W ----------", "Find VX7 R/W ");
}

int TFlashWrRXCont::FindIfb(const std::string& entry, bool useEntry, bool showProgress) {
    return FindOnPort(entry, useEntry, showProgress, &TFlashWrRXCont::ProbeIfb,
                      "------- Check IFB ----------", "Find IFB ");
}

int TFlashWrRXCont::ProbeReader() {
    if (!link_.CommX1->Connected())
        return 0;
    ReaderOperationMode& mode = *reader_.OpMode;
    reader_.ReadOperationMode(mode.OpModeByte, mode.OpModeByte2, mode.OpModeFlags);
    reader_.ReadOperationMode(mode.OpModeByte, mode.OpModeByte2, mode.OpModeFlags);
    bool written =
        reader_.WriteOperationMode(0, mode.OpModeByte2, mode.OpModeFlags, mode.OpModeWord, false);
    if (!written)
        written = reader_.WriteOperationMode(0, mode.OpModeByte2, mode.OpModeFlags, mode.OpModeWord,
                                             false);
    return written && reader_.ReadRomVersion(true) ? 1 : 0;
}

int TFlashWrRXCont::ProbeIfb() {
    if (!link_.CommX1->Connected())
        return 0;
    reader_.ReadIfbRomVersion(false);
    return reader_.ReadIfbRomVersion(true) ? 1 : 0;
}

int TFlashWrRXCont::CheckModelName(bool logName) {
    bool ok = reader_.ReadModelName(logName);
    // Exactly the supported model, with its blank or ending right after it: an empty or
    // shortened name is no proof of the model and must not let the update erase it.
    bool match = reader_.ModelName == kSupportedModel || reader_.ModelName == "G715N8HX";
    return ok && match ? 1 : 0;
}

void TFlashWrRXCont::ShowErrorMessage() {
    ui_.ShowErrorMessage(lastMessage_);
}

bool TFlashWrRXCont::ReportDiscoveryResult(int found) {
    bool result = true;
    if (rewriteMode_) {
        readerReady_ = true;
        lastMessage_.clear();
    } else if (found != 0) {
        if (CheckModelName(true) == 1) {
            readerReady_ = true;
        } else {
            lastMessage_ = "対応外のR/Wモジュールです。お使いのRW対応のツールをお使いください。";
            readerReady_ = false;
            ShowErrorMessage();
        }
    } else {
        readerReady_ = false;
        ui_.SetUpdateCommandsEnabled(false);
        lastMessage_ = "R/Wモジュールが見つかりませんでした。";
        link_.AddLog(lastMessage_, true);
        link_.AddLog("R/Wの接続を確認してください。", true);
        result = false;
    }
    link_.AddLog("");
    return result;
}
