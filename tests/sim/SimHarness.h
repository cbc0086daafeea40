#pragma once

#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"
#include "sim/InProcessModule.h"
#include "sim/SimulatedModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Drives the simulated module with raw bytes, as a host would, in virtual time. Frames are
// written out here by hand: the device must be checked against the protocol, not against
// the tool's own frame code.
class SimHarness {
public:
    explicit SimHarness(vx7sim::ModuleConfig config = DefaultConfig())
        : module(std::move(config)), wire(module, clock), port(clock) {
        port.AttachDevice("COM3", &wire);
        port.SetPort("COM3");
        port.SetBaudRate(19200);
        port.OnRxChar = [this](int count) {
            std::vector<uint8_t> chunk(static_cast<size_t>(count));
            chunk.resize(static_cast<size_t>(port.Read(chunk.data(), count)));
            received.insert(received.end(), chunk.begin(), chunk.end());
        };
        port.Open();
    }

    static vx7sim::ModuleConfig DefaultConfig() {
        vx7sim::ModuleConfig config;
        config.accessCode = "271828182";
        return config;
    }

    // Writes the bytes and collects what comes back until count bytes are there or the
    // limit passes (pumping every 10 ms, as the tool does).
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& bytes, size_t count,
                                  uint32_t limitMs = 1000) {
        received.clear();
        if (!bytes.empty())
            port.Write(bytes.data(), static_cast<int>(bytes.size()));
        return Collect(count, limitMs);
    }

    std::vector<uint8_t> Collect(size_t count, uint32_t limitMs = 1000) {
        for (uint32_t waited = 0; received.size() < count && waited < limitMs; waited += 10) {
            clock.ProcessMessages();
            clock.Sleep(10);
            clock.ProcessMessages();
        }
        return received;
    }

    void Wait(uint32_t ms) {
        clock.Sleep(ms);
        clock.ProcessMessages();
        received.clear();
    }

    // A reader frame: STX, 0, command, LEN, data, ETX, SUM (STX..ETX), CR.
    static std::vector<uint8_t> ReaderFrame(char command, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> f{0x02, 0x00, static_cast<uint8_t>(command),
                               static_cast<uint8_t>(data.size())};
        f.insert(f.end(), data.begin(), data.end());
        f.push_back(0x03);
        unsigned sum = 0;
        for (uint8_t b : f)
            sum += b;
        f.push_back(static_cast<uint8_t>(sum));
        f.push_back(0x0D);
        return f;
    }

    // A boot-mode frame with its two's-complement checksum appended.
    static std::vector<uint8_t> WithSum(std::vector<uint8_t> bytes) {
        unsigned sum = 0;
        for (uint8_t b : bytes)
            sum += b;
        bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
        return bytes;
    }

    static std::vector<uint8_t> Bytes(const std::string& text) {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // Program mode, bit-rate matching and the selections up to the program/erase state.
    void EnterBootMode(bool expectRx231 = true) {
        MatchAndSelectDevice(expectRx231);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(Exchange(expectRx231 ? std::vector<uint8_t>{0x3F, 0x07, 0x00, 0xC0, 0x00, 0x00,
                                                              0x02, 0x02, 0x01, 0xF5}
                                       : std::vector<uint8_t>{0x3F, 0x07, 0x00, 0xC0, 0x05, 0x4C,
                                                              0x02, 0x04, 0x02, 0xA1},
                           1),
                  std::vector<uint8_t>{0x06});
        Wait(100);
        ASSERT_EQ(Exchange({0x06}, 1), std::vector<uint8_t>{0x06});
    }

    // Program mode, bit-rate matching, and the device (and clock mode) selection: the
    // loader waits for the new bit rate.
    void MatchAndSelectDevice(bool expectRx231 = true) {
        auto ack = Exchange(ReaderFrame('N', Concat({0x9B}, Bytes("271828182"))), 6);
        ASSERT_EQ(ack.size(), 6u);
        ASSERT_EQ(ack[2], '0');
        Wait(1000);
        std::vector<uint8_t> answer;
        for (int i = 0; i < 30 && answer.empty(); ++i) {
            answer = Exchange({0x00}, 1, 50);
        }
        ASSERT_EQ(answer, std::vector<uint8_t>{0x00});
        ASSERT_EQ(Exchange({0x55}, 1), std::vector<uint8_t>{0xE6});
        if (expectRx231) {
            ASSERT_EQ(Exchange(WithSum({0x10, 0x04, '8', 'a', '0', '2'}), 1),
                      std::vector<uint8_t>{0x46});
        } else {
            ASSERT_EQ(Exchange(WithSum({0x10, 0x04, '7', '5', '0', '5'}), 1),
                      std::vector<uint8_t>{0x06});
            ASSERT_EQ(Exchange({0x21}, 4), (std::vector<uint8_t>{0x31, 0x01, 0x00, 0xCE}));
            ASSERT_EQ(Exchange({0x11, 0x01, 0x00, 0xEE}, 1), std::vector<uint8_t>{0x06});
        }
    }

    static std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    static std::vector<uint8_t> Address(uint32_t a) {
        return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    }

    VirtualClockPump clock;
    vx7sim::SimulatedModule module;
    vx7sim::InProcessModule wire;
    InProcessComPort port;
    std::vector<uint8_t> received;
};
