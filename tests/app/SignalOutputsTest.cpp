// Each port's stack light: busy, then ok or ng, then idle, in order, off the units' way.
#include "app/SignalOutputs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Given {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::string>> states;
    std::vector<std::string> failures;
    bool holdCom7 = false; // COM7's signal hangs until let go

    SignalOutputs::Signal Signal() {
        return [this](const std::string& port, const std::string& state) -> std::string {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return port != "COM7" || !holdCom7; });
            states[port].push_back(state);
            changed.notify_all();
            return state == "ng" && port == "COM8" ? "exited with code 3 (relay board busy)" : "";
        };
    }
};

// A port's unit as the station tells it: begun, ended with its verdict, its module gone.
void Unit(StationView& view, size_t port, bool ok) {
    StationTile tile;
    view.UnitStarted(port, tile);
    UpdateReport report;
    report.ok = ok;
    if (!ok)
        report.failureStage = "erase";
    view.UnitEnded(port, tile, report, {});
    view.ModuleRemoved(port);
}

TEST(SignalOutputs, EachPortFollowsItsUnitsInOrder) {
    Given given;
    {
        SignalOutputs signals({"COM7", "COM8"}, given.Signal(),
                              [&](size_t port, const std::string& line) {
                                  std::lock_guard<std::mutex> lock(given.mutex);
                                  given.failures.push_back(std::to_string(port) + " " + line);
                              });
        std::thread com7([&] {
            Unit(signals, 0, true);
            Unit(signals, 0, false);
        });
        std::thread com8([&] {
            Unit(signals, 1, false);
            Unit(signals, 1, true);
            StationTile stopped;
            signals.TileChanged(1, stopped); // idle already: nothing new
        });
        com7.join();
        com8.join();
    } // what was queued is given before the outputs end
    EXPECT_EQ(given.states["COM7"],
              (std::vector<std::string>{"busy", "ok", "idle", "busy", "ng", "idle"}));
    EXPECT_EQ(given.states["COM8"],
              (std::vector<std::string>{"busy", "ng", "idle", "busy", "ok", "idle"}));
    EXPECT_EQ(given.failures,
              std::vector<std::string>{"1 信号出力 (COM8 ng) が失敗しました: exited with code 3 "
                                       "(relay board busy)"});
}

TEST(SignalOutputs, AHangingSignalHoldsUpNeitherTheUnitNorTheOtherPort) {
    Given given;
    given.holdCom7 = true;
    {
        SignalOutputs signals({"COM7", "COM8"}, given.Signal(), {});
        // Every call returns while COM7's program hangs.
        Unit(signals, 0, true);
        Unit(signals, 1, true);
        {
            std::unique_lock<std::mutex> lock(given.mutex);
            given.changed.wait(lock, [&] { return given.states["COM8"].size() == 3; });
            EXPECT_TRUE(given.states["COM7"].empty());
            given.holdCom7 = false;
            given.changed.notify_all();
        }
        // A port stopped once its module is gone is idle already.
        StationTile stopped;
        signals.TileChanged(0, stopped);
    }
    EXPECT_EQ(given.states["COM7"], (std::vector<std::string>{"busy", "ok", "idle"}));
}

TEST(SignalOutputs, APortStoppedMidUnitGoesIdle) {
    Given given;
    {
        SignalOutputs signals({"COM7"}, given.Signal(), {});
        StationTile tile;
        signals.TileChanged(0, tile); // stopped before any unit: nothing to show
        signals.UnitStarted(0, tile);
        UpdateReport interrupted;
        interrupted.ok = true;
        interrupted.interrupted = true;
        signals.UnitEnded(0, tile, interrupted, {});
        signals.TileChanged(0, tile);
    }
    EXPECT_EQ(given.states["COM7"], (std::vector<std::string>{"busy", "ng", "idle"}));
}

} // namespace
