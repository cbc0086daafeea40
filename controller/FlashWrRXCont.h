#pragma once

#include "bootmode/BootSession.h"
#include "image/FirmwareImage.h"
#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/EnumCom.h"
#include "link/LogSink.h"
#include "link/PortNames.h"
#include "link/SerialLink.h"
#include "link/UiCallbacks.h"
#include "reader/ReaderProtocol.h"
#include "settings/DeviceProfile.h"
#include "settings/EnvSettings.h"
#include "settings/ProductConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How a unit starts looking for its reader. The window's port dialog and the console's
// options both come down to this.
struct UnitStart {
    // "COM7", or a port-list line "COM7(...)"; empty: the port the settings name when the
    // list has it, else the list's first.
    std::string port;
    bool rewriteMode = false;
    // Every port of the list at every speed, in list order; a named port the list lacks
    // comes last.
    bool autoCheck = false;
    // The port-list lines as the dialog showed them; none given: the present ports.
    std::optional<std::vector<std::string>> entries;
    // A speed to search first (one the reader was just heard at), then the usual order;
    // 0: the usual order.
    int firstRate = 0;
};

// The one controller through which the tool talks to the module. It owns the parts, the
// serial link, the reader's protocol, the boot session and the image, and hands each only
// what it needs; it keeps the port's life, the settings, the device profile, the product
// secrets and the search for the reader. The parts are its own: the line is reached only
// through the operations below; the reader's protocol and the boot session, which the
// update drives step by step, through Reader() and Boot(); the image, the product
// configuration and the profile are read through const views and changed by operations.
class TFlashWrRXCont {
public:
    TFlashWrRXCont(std::unique_ptr<TComPort> port, ClockPump& clock, UiCallbacks& ui, LogSink* memo,
                   const TEnvSettings& settings);
    ~TFlashWrRXCont();
    TFlashWrRXCont(const TFlashWrRXCont&) = delete;
    TFlashWrRXCont& operator=(const TFlashWrRXCont&) = delete;

    // --- The port's life ---
    bool OpenPort(uint8_t portNumber);
    void ClosePort();
    // Says, once per port, what the driver said of its latency (advice when it is long).
    void SayLatency(const std::string& port);
    // Puts the settings' port, speed, parity and flow control on the port.
    void ApplyPortSettings();
    // The port's name ("COM7"), its number, and the speed it is set to.
    std::string PortName() const { return link_.CommX1->Port(); }
    uint8_t PortNumber() const;
    int LineRate() const { return link_.CommX1->BaudRate(); }
    void SetLineRate(int rate) { link_.CommX1->SetBaudRate(rate); }
    bool PortOpen() const { return link_.CommX1->Connected(); }
    // Names the port ("COM7") that the next open opens.
    void SetPortName(const std::string& name) { link_.CommX1->SetPort(name); }
    // The speed the driver runs the open line at, as it reads back (it may round).
    int DriverLineRate() const { return link_.CommX1->DriverBaudRate(); }
    // What tells the adapter behind the open port from any other; empty where nothing does.
    std::string AdapterIdentity() const { return link_.CommX1->AdapterIdentity(); }
    // Opens the port again (closing it first) at a speed.
    bool ReopenAt(int rate);

    // --- The line ---
    // Forgets what was received and not yet read.
    void ClearInput() { link_.RxClear(); }
    // True while a wait on the line runs; the owner must not destroy the controller then.
    bool IsWaiting() const { return link_.IsWaiting(); }
    // The module restarts (or is powered up) from now on / it answered, so it listens /
    // whether it may still be waking from a restart.
    void FarEndRestarts() { link_.FarEndRestarts(); }
    void FarEndListens() { link_.FarEndListens(); }
    bool FarEndMayBeRestarting() const { return link_.FarEndMayBeRestarting(); }
    // The quiet time after a restart, fitted to the module on the port; how long the module
    // may still be waking; how long since its restart (0: none pending); and a bound on its
    // wake-up that something it answered proved (see TSerialLink).
    uint32_t QuietAfterRestartMs() const { return link_.QuietAfterRestartMs(); }
    uint32_t UntilFarEndListens() { return link_.UntilFarEndListens(); }
    uint32_t SinceFarEndRestart() { return link_.SinceFarEndRestart(); }
    void FarEndWokeWithin(uint32_t ms) { link_.FarEndWokeWithin(ms); }
    // Time spent in waits that ran out, for the update-time benchmark.
    uint64_t ExpiredTimeoutMs() const { return link_.ExpiredTimeoutMs; }
    // What the log shows: debug lines, the bytes sent, the bytes received.
    void SetDebugDisplay(bool on) { link_.fDispDebugInfo = on; }
    void SetTxDisplay(bool on) { link_.fDispTxInfo = on; }
    void SetRxDisplay(bool on) { link_.fDispRecInfo = on; }
    bool DebugDisplay() const { return link_.fDispDebugInfo; }
    bool TxDisplay() const { return link_.fDispTxInfo; }
    bool RxDisplay() const { return link_.fDispRecInfo; }

    // --- Device profile and product configuration ---
    void SetDeviceProfile(int32_t cpuType, int32_t romSizeIndex);
    const DeviceProfile& Profile() const { return profile_; }
    // The product's configuration: its secrets and what is wrong with them.
    const ProductConfiguration& Product() const { return product_; }
    void SetProductConfiguration(ProductConfiguration product) { product_ = std::move(product); }

    // --- The image ---
    const TFirmwareImage& Image() const { return image_; }
    bool LoadEmbeddedImage() { return image_.LoadEmbeddedImage(); }
    // Loads a ".HEX" or ".MOT" file; a failed load leaves the image erased and not loaded.
    bool LoadProgramFile(const std::string& fileName) { return image_.LoadProgramFile(fileName); }

    // --- The parts the update drives step by step ---
    TReaderProtocol& Reader() { return reader_; }
    const TReaderProtocol& Reader() const { return reader_; }
    TBootSession& Boot() { return boot_; }
    const TBootSession& Boot() const { return boot_; }
    // Which setting the target refused when it last refused a new bit rate.
    RefusedSetting BootRateRefused() const { return boot_.BitRateRefusedSetting; }

    // --- Pauses for the module ---
    // A pause after a restart or a reopen. In fast mode it ends as soon as the reader
    // answers the model-name question, asked about every 200 ms; limitMs stays the limit.
    // Never in rewrite mode.
    void SettleUntilReady(uint32_t limitMs);
    bool FastWait() const { return fastWait_; }
    void SetFastWait(bool fast) { fastWait_ = fast; }

    // --- Steps that need a product secret, which stays here ---
    bool EnterProgramMode();
    bool PassIdCodeCheck(bool fCpuProg);

    // --- Reader discovery ---
    static constexpr const char* kSupportedModel = "G715N8HX ";
    // Start-up: asks for a port and searches. 1 when a reader was found; cancelled tells
    // that the user closed the port dialog (the window then closes).
    int OpenReaderPort(bool& cancelled);
    // The start-up port dialog's answer as a start; nothing when the user cancelled.
    std::optional<UnitStart> AskForStart();
    // Looks for the reader where and how the start says. 1 when a reader was found.
    int FindReaderFrom(const UnitStart& start);
    // The present ports as port-list lines, in the list box's order.
    std::vector<std::string> PresentPortEntries() const;
    // The line of the port the settings name, else the first; -1 when there is none.
    int CurrentEntryIndex(const std::vector<std::string>& entries) const;
    void ApplyLineSettings();
    int FindReaderWithProgress(const std::vector<std::string>& entries);
    int FindReader(const std::string& entry, bool useEntry, bool showProgress);
    int FindIfb(const std::string& entry, bool useEntry, bool showProgress);
    int ProbeReader();
    int ProbeIfb();
    int CheckModelName(bool logName);
    void ShowErrorMessage();
    bool ReportDiscoveryResult(int found);
    // Where the present ports come from (the system's list, or a test's).
    const TEnumCom::Source& PortSource() const { return portSource_; }
    void SetPortSource(TEnumCom::Source source) { portSource_ = std::move(source); }
    // Who hears what discovery settled: the settings a reader was found with, and whether
    // an interface board answers (in rewrite mode, where no reader is looked for).
    struct DiscoveryListener {
        std::function<void(const TEnvSettings&)> readerFound;
        std::function<void(bool)> ifbFound;
    };
    void ReportDiscoveryTo(DiscoveryListener listener) { discoveryListener_ = std::move(listener); }

    // --- Settings ---
    const TEnvSettings& EnvSettings() const { return envSettings_; }
    void SetEnvSettings(const TEnvSettings& settings) { envSettings_ = settings; }

    // --- Discovery's result ---
    bool ReaderReady() const { return readerReady_; }
    // The reader found is given up (the port is handed to another user); why, when given,
    // is what ShowErrorMessage says then.
    void ForgetReader(std::string why = {}) {
        readerReady_ = false;
        if (!why.empty())
            lastMessage_ = std::move(why);
    }
    bool RewriteMode() const { return rewriteMode_; }
    const std::string& LastMessage() const { return lastMessage_; }

private:
    // The parts' own tests reach the line and the image themselves through it.
    friend struct ControllerParts;

    // Before the parts: the boot session keeps a reference to the settings.
    UiCallbacks& ui_;
    TEnvSettings envSettings_;
    ProductConfiguration product_;
    DeviceProfile profile_;

    // --- The parts ---
    TSerialLink link_;
    TFirmwareImage image_;
    TReaderProtocol reader_;
    TBootSession boot_;

    TEnumCom::Source portSource_;
    DiscoveryListener discoveryListener_;
    bool fastWait_ = false;
    bool readerReady_ = false;
    bool rewriteMode_ = false;
    std::string lastMessage_;
    bool CheckIdCodeFromConfig(ProductConfiguration::Key key);
    using Probe = int (TFlashWrRXCont::*)();
    int firstSearchRate_ = 0; // UnitStart::firstRate while its search runs
    int FindOnPort(const std::string& entry, bool useEntry, bool showProgress, Probe probe,
                   const char* checkText, const char* findText);
    bool TryPortAt(int port, int rate, bool showProgress, Probe probe);
    void RecordSuccess(const char* findText);
};
