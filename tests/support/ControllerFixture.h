#pragma once

#include "link/FlashWrRXCont.h"
#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Message boxes and other user interaction, recorded instead of shown.
class RecordingUi : public UiCallbacks {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

// Answers every write with fixed bytes after a delay; silent when it has none.
class CannedPeer : public SerialPeer {
public:
    void OnHostBytes(InProcessComPort& line, const uint8_t*, size_t, const LineSettings&) override {
        if (!reply.empty())
            line.SendToHost(reply, delayMs);
    }
    std::vector<uint8_t> reply;
    uint32_t delayMs = 0;
};

// A controller on an in-process line, in virtual time, logging into memory.
class ControllerFixture : public ::testing::Test {
protected:
    explicit ControllerFixture(uint32_t startTick = 0) : clock(startTick) {
        auto owned = std::make_unique<InProcessComPort>(clock);
        port = owned.get();
        port->AttachDevice("COM3", &peer);
        controller =
            std::make_unique<TFlashWrRXCont>(std::move(owned), clock, ui, &memo, TEnvSettings{});
    }

    void ShowEverything() {
        controller->fDispDebugInfo = true;
        controller->fDispTxInfo = true;
        controller->fDispRecInfo = true;
    }

    VirtualClockPump clock;
    RecordingUi ui;
    MemoryLogSink memo;
    CannedPeer peer;
    InProcessComPort* port = nullptr;
    std::unique_ptr<TFlashWrRXCont> controller;
};
