// vx7sim: a simulated VX7 reader/writer module on a pseudo-terminal, reached by the tool
// as a COM port through the ports folder.
#include "link/PortNames.h"
#include "settings/ProductConfig.h"
#include "sim/PtyHost.h"
#include "sim/SimulatedModule.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vx7sim;

namespace {

// Set by the signal handler and handed to host.Run, whose return starts the orderly end of main.
// volatile keeps the compiler from caching the value while the loop runs.
volatile bool gStop = false;

// Does nothing but raise the flag. Removing the link, writing the files and printing the totals
// all happen in main after Run has returned, because such work is not allowed inside a signal
// handler.
void OnSignal(int) {
    gStop = true;
}

// Printed verbatim by --help. The defaults and limits quoted in it are plain text, not taken from
// the code, so a change to an option's range, to portName or to the 1000 ms of power-cycle has to
// be repeated here by hand.
const char* kHelp = R"(usage: vx7sim [options]

Serves a simulated VX7 reader/writer module (G715N8HX) on a pseudo-terminal and links it
as COMn in the ports folder, so that VX7Update and vx7update-cli can open it. Runs until
stopped (Ctrl+C); then writes the transcript and the flash dump if asked.

Module:
  --cpu RX231|RX630|RX63T   target microcontroller (default RX231)
  --rom-size KiB            user area the tool writes, counted down from 0xFFFFFFFF
                            (default 256; "256K" and "1M" are accepted too)
  --model TEXT              model name the reader reports (default "G715N8HX ")
  --version TEXT            ROM version, nine characters (default "1.00.0000")
  --version-after-update TEXT
                            ROM version once a complete image has been written
  --holds-image FILE        the user area holds this raw image already (a module written
                            before; use with --version): its own CRC proves it
  --speed BAUD              the reader's stored speed: 9600, 19200, 38400 or 115200
                            (default 19200)
  --ifb                     an interface board sits in front of the reader
  --boot-mode               the firmware is broken: the module starts in its boot loader
                            until a complete image is written (rewrite-mode runs)
  --config FILE             product configuration shared with the tool (vx7update.ini):
                            the program-mode access code and the two ID codes
  --id-protect A|B          the target wants IdCodeA or IdCodeB of the configuration
  --match-zeros N           0x00 bytes the loader needs for bit-rate matching (default 3)
  --restart-ms MS           how long the reader, the board and the target stay deaf after
                            a restart, the switch to the boot loader or power-up; bytes
                            sent then are lost (default: the times under Timing)
  --fault FAULT             inject a fault; may be repeated (see below)

Line and records:
  --port COMn               name to link (default COM10)
  --ports-dir DIR           ports folder (default $VX7_PORTS_DIR or
                            ~/.local/share/vx7update/dosdevices)
  --line-max-baud N         the line (cable, adapter) carries at most N bit/s: bytes either
                            way at a higher speed arrive as garbage
  --adapter-latency-ms N    a USB adapter on the line holds what the module sends until its
                            latency timer next runs out (every N ms, 16 on many) unless
                            62 bytes are waiting
  --pace                    bytes from the host take their wire time before the module acts
                            on them, as on a real line (a pty delivers them at once)
  --transcript FILE         write every exchange (time, direction, bytes, meaning)
  --flash-dump FILE         write the final flash, lowest address first
  --help                    this text

Faults: KIND[=ARG][@TARGET][#FIRST[+TIMES]]
  KIND    silence | error | sum | truncate | erase-fail | program-fail | wrong-crc |
          refuse-program-mode | dead-after | unheard (a boot command lost on the line)
  ARG     error: the error code or reader status (error=0x51); truncate: bytes dropped;
          erase-fail: RX630/RX63T block number or RX231 block address;
          program-fail: page address; dead-after: host bytes before the line goes dead
  TARGET  any | boot:HH | reader:C[HH] (C = N, O; HH first data byte) | ifb:HH
  #FIRST+TIMES  the occurrences it hits (default: all)
  e.g.  --fault error=0x51@boot:58#3  --fault silence@reader:O90#1+2

Flash map:
  RX231   2 KB blocks over the whole user area, erased by start address (0x59);
          flash = the user area (default 0xFFFC0000-0xFFFFFFFF)
  RX630/RX63T  blocks 0-7 are 4 KB from 0xFFFFF000 downward, blocks 8 and up 16 KB from
          0xFFFF4000 downward; at least 384 KB (blocks 0-29, 0xFFFA0000-0xFFFFFFFF);
          a block number past the flash gets error 0x29
  Top 16 KB (0xFFFFC000-0xFFFFFFFF): the resident boot loader; erasing or programming it
          gets an error reply. 0x9F answers the CRC-16/X-25 of the user area up to
          0xFFFFBFFF; 0x9D leaves the loader.
  The user area starts with an older firmware image (so it is not blank).

Power cycle: the host keeping its port closed for 500 ms or more while the boot loader
  runs, or after it was left since the last power-up, counts as the user switching the
  module off and on (the tool closes the port and asks for exactly that); not with
  --control, where the power is switched by the control alone.

Control (a production line's hands, for tests and for a person):
  --control FILE            make FILE a named pipe and take commands from it, one a line,
                            e.g.  echo power-cycle > FILE
    off | on                switch the module off (it hears and says nothing) or on
                            (it starts as from a power cycle, its flash kept)
    power-cycle [MS]        off, and on again MS later (default 1000)
    remove                  pull the module out: nothing answers on the line
    insert [version=TEXT] [speed=BAUD] [FAULT]...
                            plug in a new module (the options' module with its older
                            firmware, its ROM version or reader speed as given), with
                            the faults given (same syntax as --fault)
    reinsert                put the module taken out last back in
                            "vx7sim: COMn waits for its power cycle" says when a module
                            wants one (the host closed its port after its update)
  --hands N                 the control's commands come from simulated hands as well,
                            for N modules in all: a module waiting for its power cycle
                            (the host closed its port after it left its boot loader) is
                            switched off half a second later and on a second after that;
                            an updated module is removed half a second after the host read
                            its ROM version the second time since it was switched on (a
                            station's check, then its result), and the next one plugged in
                            a second later
  --relay                   a fixture's relay switches the module's supply through the
                            control (off / on, e.g. from the tool's power switch
                            program): the simulated hands only plug and remove modules
  At the end the counts cover every module; the transcript and the flash dump are the
  last module's.

Timing: replies take 10 bits per byte at the line's speed plus the device's own time:
  command 1 ms, 2/4 KB block erase 20 ms, 16 KB block erase 60 ms, page program 2 ms,
  CRC 30 ms, blank check 10 ms, reader restart 300 ms, interface-board restart 300 ms,
  reset into the firmware 300 ms.
)";

// Commands from a named pipe, a line each, split into words; commands due later (the "on"
// of a power cycle) wait in here until their time.
class LineControl {
public:
    using Handler = std::function<void(const std::vector<std::string>&)>;

    explicit LineControl(std::string path) : path_(std::move(path)) {}
    // The descriptors are still -1 and the path is empty when the commands come only from the
    // simulated hands, so then there is nothing to close or remove.
    ~LineControl() {
        for (int fd : {reader_, keeper_})
            if (fd >= 0)
                ::close(fd);
        std::error_code ignored;
        if (!path_.empty())
            fs::remove(path_, ignored);
    }
    // The object owns two descriptors and the pipe's name. The destructor of a copy would close
    // the same descriptors a second time and remove the pipe under the original.
    LineControl(const LineControl&) = delete;
    LineControl& operator=(const LineControl&) = delete;

    bool Open(std::string& error) {
        if (path_.empty())
            return true; // commands only from within
        std::error_code ignored;
        // mkfifo fails with EEXIST when the name is taken, so a pipe left over from an earlier run
        // has to go first.
        if (fs::is_fifo(path_, ignored))
            fs::remove(path_, ignored);
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            error = "cannot make the control " + path_ + ": " + std::strerror(errno);
            return false;
        }
        // The read end must be opened before the write end: a non-blocking open for writing fails
        // with ENXIO while nobody reads the pipe. O_NONBLOCK also lets this open return at once
        // without a writer, and keeps the reads in Poll from stalling the simulation.
        reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Held open here, so that a writer closing its end is no end of the input.
        keeper_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0 || keeper_ < 0) {
            error = "cannot open the control " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // dueMs is an absolute time on the clock that Poll is given, not a delay; callers add their
    // delay to host.NowMs(). Commands with the same due time run in the order they were added,
    // which multimap guarantees for equal keys.
    void After(uint64_t dueMs, std::vector<std::string> words) {
        later_.emplace(dueMs, std::move(words));
    }
    // Runs the commands that have arrived and those that are due.
    void Poll(uint64_t nowMs, const Handler& handle) {
        // Takes in everything the pipe holds, runs the complete lines, then the commands that are
        // due. With the pipe empty, read returns -1 and the loop ends. Without a pipe reader_ is
        // -1 and nothing is read, but the due commands still run.
        char buffer[512];
        ssize_t n;
        while (reader_ >= 0 && (n = ::read(reader_, buffer, sizeof buffer)) > 0)
            pending_.append(buffer, static_cast<size_t>(n));
        // A line is run once its newline has arrived; a rest without one stays in pending_ for a
        // later call. If "power-" arrives first and "cycle 200\n" after it, the handler gets the
        // two words "power-cycle" and "200".
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::istringstream line(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            std::vector<std::string> words;
            for (std::string word; line >> word;)
                words.push_back(word);
            // Blank lines are dropped here, so the handler may read words[0] without checking.
            if (!words.empty())
                handle(words);
        }
        while (!later_.empty() && later_.begin()->first <= nowMs) {
            // Copied out and erased before the handler runs, because the handler may call After
            // and put a new entry at the front of later_. Erasing afterwards could then remove the
            // wrong command.
            auto words = later_.begin()->second;
            later_.erase(later_.begin());
            handle(words);
        }
    }

private:
    std::string path_;
    int reader_ = -1;
    // A write end that is never written to. While it is open, read reports "nothing yet" instead
    // of end of file after each writer such as echo has closed its end.
    int keeper_ = -1;
    // Input received but not yet ended by a newline.
    std::string pending_;
    // Keyed by due time in milliseconds, so begin() is the next command to run.
    std::multimap<uint64_t, std::vector<std::string>> later_;
};

bool ParseRomSize(std::string text, uint32_t& kib) {
    // Sizes are in KiB unless the text ends in M: "256" and "256K" give 256, "1M" gives 1024 and
    // "0.5M" gives 512. kib may have been written even when the result is false, so callers must
    // not use it then.
    uint32_t scale = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k'))
        text.pop_back();
    else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        text.pop_back();
        scale = 1024;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number, so "256KB" fails at the B. The upper bound is tested before
    // the cast below, since converting a double that does not fit into uint32_t is undefined. The
    // lower bound is a rough one, low enough for 16 KiB written as a fraction of an M.
    if (text.empty() || *end != '\0' || value < 16 / 1024.0 || value * scale > 4096 * 1024)
        return false;
    kib = static_cast<uint32_t>(value * scale);
    // The real minimum, applied after scaling: "15" passes the test above and is refused here. An
    // odd size such as 17 is refused as well, because it would not divide into 2 KB blocks.
    return kib >= 16 && kib % 2 == 0;
}

// Returns the exit status so that main can write "return Fail(...)". Leaving main by return, not
// by exit(), runs the destructors of its locals, among them the one that removes the control pipe.
int Fail(const std::string& message) {
    std::cerr << "vx7sim: " << message << "\n";
    return 2;
}

// A missing value becomes an empty string, which the callers test for. The length is passed
// explicitly, so zero bytes inside the value are kept.
std::string Secret(const SecretBytes* value) {
    return value == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(value->data()), value->size());
}

} // namespace

int main(int argc, char** argv) {
    ModuleConfig config;
    std::string portName = "COM10";
    std::string portsDir = DefaultPortsDirectory();
    std::string transcriptPath, flashPath, configPath, idProtect, controlPath;
    std::vector<Fault> faults;
    bool pace = false;
    uint32_t adapterLatencyMs = 0;
    int hands = 0;
    bool relay = false;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (arg == "--cpu" && value(v)) {
            if (v == "RX231")
                config.cpu = Cpu::RX231;
            else if (v == "RX630")
                config.cpu = Cpu::RX630;
            else if (v == "RX63T")
                config.cpu = Cpu::RX63T;
            else
                return Fail("unknown CPU " + v);
        } else if (arg == "--rom-size" && value(v)) {
            if (!ParseRomSize(v, config.userAreaKiB))
                return Fail("bad ROM size " + v);
        } else if (arg == "--model" && value(v)) {
            config.modelName = v;
        } else if (arg == "--version" && value(v)) {
            config.romVersion = v;
        } else if (arg == "--version-after-update" && value(v)) {
            config.romVersionAfterUpdate = v;
        } else if (arg == "--holds-image" && value(v)) {
            std::ifstream in(v, std::ios::binary);
            if (!in.is_open())
                return Fail("cannot read " + v);
            config.heldImage.assign(std::istreambuf_iterator<char>(in), {});
        } else if (arg == "--speed" && value(v)) {
            config.readerBaud = std::atoi(v.c_str());
            if (config.readerBaud != 9600 && config.readerBaud != 19200 &&
                config.readerBaud != 38400 && config.readerBaud != 115200)
                return Fail("the reader speaks 9600, 19200, 38400 or 115200, not " + v);
        } else if (arg == "--line-max-baud" && value(v)) {
            config.lineMaxBaud = std::atoi(v.c_str());
            if (config.lineMaxBaud < 9600)
                return Fail("--line-max-baud takes a speed from 9600, not " + v);
        } else if (arg == "--adapter-latency-ms" && value(v)) {
            char* end = nullptr;
            long ms = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || ms < 0 || ms > 255)
                return Fail("--adapter-latency-ms takes 0 to 255, not " + v);
            adapterLatencyMs = static_cast<uint32_t>(ms);
        } else if (arg == "--pace") {
            pace = true;
        } else if (arg == "--ifb") {
            config.ifbPresent = true;
        } else if (arg == "--boot-mode") {
            config.startInBootMode = true;
        } else if (arg == "--config" && value(v)) {
            configPath = v;
        } else if (arg == "--id-protect" && value(v)) {
            idProtect = v;
            if (v != "A" && v != "B")
                return Fail("--id-protect takes A or B");
        } else if (arg == "--match-zeros" && value(v)) {
            config.matchAfterZeros = static_cast<uint32_t>(std::max(1, std::atoi(v.c_str())));
        } else if (arg == "--restart-ms" && value(v)) {
            char* end = nullptr;
            long ms = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || ms < 0 || ms > 60000)
                return Fail("--restart-ms takes 0 to 60000, not " + v);
            config.timing.SetRestartTime(static_cast<uint32_t>(ms));
        } else if (arg == "--fault" && value(v)) {
            std::string error;
            auto fault = FaultPlan::Parse(v, error);
            if (!fault)
                return Fail(error);
            faults.push_back(*fault);
        } else if (arg == "--port" && value(v)) {
            if (!ComNumberOfName(v))
                return Fail("bad port name " + v);
            portName = v;
        } else if (arg == "--ports-dir" && value(v)) {
            portsDir = v;
        } else if (arg == "--transcript" && value(v)) {
            transcriptPath = v;
        } else if (arg == "--flash-dump" && value(v)) {
            flashPath = v;
        } else if (arg == "--control" && value(v)) {
            controlPath = v;
        } else if (arg == "--relay") {
            relay = true;
        } else if (arg == "--hands" && value(v)) {
            hands = std::atoi(v.c_str());
            if (hands < 1)
                return Fail("--hands takes a number of modules from 1");
        } else {
            return Fail("unknown or incomplete option " + arg + " (see --help)");
        }
    }

    if (!configPath.empty()) {
        auto product = ProductConfiguration::LoadFile(configPath);
        config.accessCode = Secret(product.Value(ProductConfiguration::Key::ProgramModeAccessCode));
        if (config.accessCode.empty())
            std::cerr << "vx7sim: "
                      << product.Problem(ProductConfiguration::Key::ProgramModeAccessCode)
                      << " Program mode will be refused.\n";
        if (!idProtect.empty()) {
            auto key = idProtect == "A" ? ProductConfiguration::Key::IdCodeA
                                        : ProductConfiguration::Key::IdCodeB;
            std::string code = Secret(product.Value(key));
            if (code.size() != 16)
                return Fail(product.Problem(key));
            std::array<uint8_t, 16> id{};
            std::copy(code.begin(), code.end(), id.begin());
            config.idCode = id;
        }
    } else if (!idProtect.empty()) {
        return Fail("--id-protect needs --config");
    }

    // Every module that was ever plugged in; the last one is behind the line (or was).
    std::vector<std::unique_ptr<SimulatedModule>> modules;
    auto newModule = [&](const std::vector<Fault>& withFaults, const ModuleConfig& like) {
        ModuleConfig own = like;
        own.identity = static_cast<uint32_t>(modules.size());
        modules.push_back(std::make_unique<SimulatedModule>(own));
        for (const Fault& fault : withFaults)
            modules.back()->Faults().Add(fault);
        return modules.back().get();
    };
    if (relay && controlPath.empty())
        return Fail("--relay needs --control FILE, where the relay's off and on arrive");
    SimulatedModule* plugged = newModule(faults, config);
    SimulatedModule* removed = nullptr; // the module taken out last
    PtyHost host(*plugged, pace);
    host.adapterLatencyMs = adapterLatencyMs;
    std::string error;
    if (!host.Open(error))
        return Fail(error);
    std::unique_ptr<LineControl> control;
    bool announced = false; // the plugged module's wait for its power cycle was said
    if (!controlPath.empty() || hands > 0) {
        control = std::make_unique<LineControl>(controlPath);
        if (!control->Open(error))
            return Fail(error);
        host.powerCycleOnClose = false;
        host.onTurn = [&] {
            control->Poll(host.NowMs(), [&](const std::vector<std::string>& words) {
                const std::string& command = words[0];
                if (command == "off" || command == "power-cycle") {
                    if (plugged != nullptr)
                        plugged->PowerOff();
                    if (command == "power-cycle") {
                        long ms = words.size() > 1 ? std::atol(words[1].c_str()) : 1000;
                        control->After(host.NowMs() + static_cast<uint64_t>(std::max(0L, ms)),
                                       {"on"});
                    }
                } else if (command == "on") {
                    if (plugged != nullptr)
                        plugged->PowerOn();
                } else if (command == "remove") {
                    if (plugged != nullptr)
                        removed = plugged;
                    plugged = nullptr;
                    host.Plug(nullptr);
                } else if (command == "reinsert") {
                    if (removed == nullptr) {
                        std::cerr << "vx7sim: no module was taken out\n";
                        return;
                    }
                    plugged = removed;
                    host.Plug(plugged);
                } else if (command == "insert") {
                    std::vector<Fault> withFaults;
                    ModuleConfig like = config;
                    for (size_t i = 1; i < words.size(); ++i) {
                        std::string why;
                        if (words[i].rfind("version=", 0) == 0)
                            like.romVersion = words[i].substr(8);
                        else if (words[i].rfind("speed=", 0) == 0)
                            like.readerBaud = std::atoi(words[i].c_str() + 6);
                        else if (auto fault = FaultPlan::Parse(words[i], why))
                            withFaults.push_back(*fault);
                        else
                            std::cerr << "vx7sim: " << why << "\n";
                    }
                    plugged = newModule(withFaults, like);
                    host.Plug(plugged);
                } else {
                    std::cerr << "vx7sim: unknown control command " << command << "\n";
                    return;
                }
                std::printf("vx7sim: %s %s\n", portName.c_str(), command.c_str());
                std::fflush(stdout);
            });
            if (plugged == nullptr || !plugged->PowerCycleExpected())
                announced = false;
        };
        // The moment for the hands, said for a person (or a test) at the control.
        host.onHostClosed = [&] {
            if (plugged == nullptr || announced || !plugged->PowerCycleExpected() ||
                plugged->CurrentMcu() != SimulatedModule::Mcu::Firmware)
                return;
            announced = true;
            std::printf("vx7sim: %s waits for its power cycle\n", portName.c_str());
            std::fflush(stdout);
        };
    }

    // The simulated hands act through the control, as a person's would.
    int fed = 1;
    bool cycling = false;
    int readsAtPowerOn = -1; // the version questions before the last power-on
    bool sawOff = false;     // with a relay: the module was off since the last look
    if (hands > 0) {
        auto closed = host.onHostClosed;
        host.onHostClosed = [&, closed] {
            closed();
            if (relay || plugged == nullptr || cycling || !plugged->PowerCycleExpected() ||
                plugged->CurrentMcu() != SimulatedModule::Mcu::Firmware)
                return;
            cycling = true;
            control->After(host.NowMs() + 500, {"off"});
            control->After(host.NowMs() + 1500, {"on"});
        };
        auto turn = host.onTurn;
        host.onTurn = [&, turn] {
            turn();
            if (plugged == nullptr)
                return;
            if (relay) {
                if (!plugged->Powered()) {
                    sawOff = true;
                } else if (sawOff) {
                    sawOff = false;
                    readsAtPowerOn = plugged->Reader().versionReads;
                }
            } else if (cycling && plugged->Powered() && !plugged->PowerCycleExpected()) {
                cycling = false;
                readsAtPowerOn = plugged->Reader().versionReads;
            }
            const bool updated = !config.romVersionAfterUpdate.empty() &&
                                 plugged->Reader().romVersion == config.romVersionAfterUpdate;
            // A station asks the version twice after the power cycle: before it restores
            // the module (is it the one written?) and for the result, which a person waits
            // for before taking the module out.
            if (updated && readsAtPowerOn >= 0 &&
                plugged->Reader().versionReads >= readsAtPowerOn + 2) {
                readsAtPowerOn = -1;
                control->After(host.NowMs() + 500, {"remove"});
                if (fed < hands) {
                    ++fed;
                    control->After(host.NowMs() + 1500, {"insert"});
                }
            }
        };
    }

    std::error_code ec;
    fs::create_directories(portsDir, ec);
    fs::path link = fs::path(portsDir) / ("com" + std::to_string(*ComNumberOfName(portName)));
    if (fs::is_symlink(link, ec))
        fs::remove(link, ec);
    fs::create_symlink(host.SlavePath(), link, ec);
    if (ec)
        return Fail("cannot link " + link.string() + ": " + ec.message());

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("vx7sim: %s listening on %s (%s)\n", portName.c_str(), link.c_str(),
                host.SlavePath().c_str());
    std::fflush(stdout);

    host.Run(gStop);

    fs::remove(link, ec);
    control.reset();
    SimulatedModule& last = *modules.back();
    if (!transcriptPath.empty()) {
        std::ofstream out(transcriptPath);
        out << last.Records().TranscriptText();
    }
    if (!flashPath.empty()) {
        std::ofstream out(flashPath, std::ios::binary);
        const auto& flash = last.Loader().Flash();
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
    }
    int pages = 0, blocks = 0;
    uint64_t wireMs = 0, deviceMs = 0;
    std::vector<std::string> violations;
    for (const auto& module : modules) {
        const auto& records = module->Records();
        pages += records.pagesProgrammed;
        blocks += records.blocksErased;
        wireMs += records.wireMs;
        deviceMs += records.deviceMs;
        violations.insert(violations.end(), records.violations.begin(), records.violations.end());
    }
    if (modules.size() > 1)
        std::printf("vx7sim: %zu modules\n", modules.size());
    std::printf("vx7sim: %d pages programmed, %d blocks erased, %zu violations\n", pages, blocks,
                violations.size());
    std::printf("vx7sim: wire time %llu ms, device time %llu ms\n",
                static_cast<unsigned long long>(wireMs), static_cast<unsigned long long>(deviceMs));
    for (const auto& violation : violations)
        std::printf("vx7sim: violation: %s\n", violation.c_str());
    return 0;
}
