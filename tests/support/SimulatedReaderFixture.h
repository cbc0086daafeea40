#pragma once

#include "app/MainWindowState.h"
#include "sim/Faults.h"
#include "sim/InProcessModule.h"
#include "support/ControllerFixture.h"
#include "support/SourceDir.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

// Whether the module's flash below the loader area holds the controller's image.
inline bool FlashHoldsImage(vx7sim::SimulatedModule& module, const TFlashWrRXCont& c) {
    const auto& flash = module.Loader().Flash();
    size_t from = c.Profile().UserAreaStart - module.Loader().FlashStart();
    return std::equal(c.Image().ImageBuffer.begin(), c.Image().ImageBuffer.begin() + 0x3C000,
                      flash.begin() + static_cast<long>(from));
}

// The main window's state and controller talking to the simulated module on COM3 in
// virtual time. Every test ends by checking that the module saw no protocol violation.
class SimulatedReaderFixture : public ::testing::Test {
public:
    static std::string DemoConfigPath() { return DemoProductConfigPath(); }
    static vx7sim::ModuleConfig DemoModule() {
        vx7sim::ModuleConfig config;
        config.accessCode = "271828182";
        return config;
    }

protected:
    explicit SimulatedReaderFixture(vx7sim::ModuleConfig config = DemoModule(),
                                    std::string productConfig = DemoConfigPath())
        : module(std::move(config)), wire(module, clock) {
        auto owned = std::make_unique<InProcessComPort>(clock);
        port = owned.get();
        port->AttachDevice("COM3", &wire);
        state = std::make_unique<MainWindowState>(MainWindowState::Environment{
            clock, ui, &memo, std::move(owned), productConfig, [this] { return presentPorts; }});
        c = state->FlashWrRXCont();
        state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.Port = 3; });
    }

    void TearDown() override {
        EXPECT_TRUE(module.Records().violations.empty()) << module.Records().TranscriptText();
    }

    // The controller's settings alone, as its parts see them (the window's stay as they are).
    void ChangeControllerSettings(const std::function<void(TEnvSettings&)>& change) {
        TEnvSettings env = c->EnvSettings();
        change(env);
        c->SetEnvSettings(env);
    }
    void OpenAt(int baud) {

        c->SetLineRate(baud);
        ASSERT_TRUE(c->OpenPort(3));
    }
    void AddFault(const std::string& text) {
        std::string error;
        auto fault = vx7sim::FaultPlan::Parse(text, error);
        ASSERT_TRUE(fault) << error;
        module.Faults().Add(*fault);
    }
    void ShowEverything() {
        state->ChangeSettings([&](TEnvSettings&, TMainSettings& settings) {
            settings.fDispDebugInfo = settings.fDispTxInfo = true;
        });
        state->ChangeSettings(
            [&](TEnvSettings&, TMainSettings& settings) { settings.fDispRecInfo = true; });
    }
    // Frames the host wrote, each as written.
    const std::vector<std::vector<uint8_t>>& Writes() const { return port->writes; }
    // Writes whose command byte and first data byte match.
    int CountFrames(uint8_t command, uint8_t sub) const {
        int n = 0;
        for (const auto& w : port->writes)
            n += w.size() >= 5 && w[0] == 0x02 && w[2] == command && w[4] == sub;
        return n;
    }

    std::vector<COMPPORT_NMAE> presentPorts{{"COM3", "Simulated VX7"}};
    VirtualClockPump clock;
    RecordingUi ui;
    MemoryLogSink memo;
    vx7sim::SimulatedModule module;
    vx7sim::InProcessModule wire;
    InProcessComPort* port = nullptr;
    std::unique_ptr<MainWindowState> state;
    TFlashWrRXCont* c = nullptr;
};
