// The holds that keep two stations of one computer off one device: a file per device,
// locked while held and gone once let go, following whichever device a port's name points
// to.
#include "app/PortLock.h"
#include "platform/FileLock.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(PortLock, AHoldFollowsTheDeviceAndLetsGoOfTheOneBefore) {
    const fs::path folder = TestFolder("vx7portlock");
    PortLock x(folder.string());
    PortLock y(folder.string());
    std::string holder;
    EXPECT_EQ(x.Follow("_dev_pts_0", "pid 1 (x)\n", holder), PortLock::Outcome::Held);
    EXPECT_EQ(x.Device(), "_dev_pts_0");
    // Asked again, the same device: nothing changes.
    EXPECT_EQ(x.Follow("_dev_pts_0", "pid 1 (x)\n", holder), PortLock::Outcome::Held);
    EXPECT_EQ(y.Follow("_dev_pts_0", "pid 2 (y)\n", holder), PortLock::Outcome::HeldElsewhere);
    EXPECT_EQ(holder, "pid 1 (x)");
    EXPECT_EQ(y.Device(), "");
    // x's name points elsewhere now: its old device is free, its file gone.
    EXPECT_EQ(x.Follow("_dev_pts_1", "pid 1 (x)\n", holder), PortLock::Outcome::Held);
    EXPECT_FALSE(fs::exists(x.PathOf("_dev_pts_0")));
    EXPECT_EQ(y.Follow("_dev_pts_0", "pid 2 (y)\n", holder), PortLock::Outcome::Held);
    EXPECT_EQ(LockedFile::Peek(y.PathOf("_dev_pts_0")), "pid 2 (y)\n");
    // No device behind the name: nothing held, nothing left.
    EXPECT_EQ(x.Follow("", "pid 1 (x)\n", holder), PortLock::Outcome::Held);
    EXPECT_EQ(x.Device(), "");
    EXPECT_FALSE(fs::exists(x.PathOf("_dev_pts_1")));
    y.Release();
    EXPECT_TRUE(fs::is_empty(folder));
    {
        PortLock z(folder.string());
        EXPECT_EQ(z.Follow("_dev_ttyUSB0", "pid 3 (z)\n", holder), PortLock::Outcome::Held);
    }
    EXPECT_TRUE(fs::is_empty(folder)) << "a hold ended leaves no file";
    // Where no lock can be made, the port goes on unheld, and the next look tries again.
    std::ofstream(folder / "file") << "not a folder";
    PortLock nowhere((folder / "file").string());
    EXPECT_EQ(nowhere.Follow("_dev_pts_0", "pid 4\n", holder), PortLock::Outcome::Unmarked);
    EXPECT_EQ(nowhere.Device(), "");
    fs::remove_all(folder);
}

#ifndef _WIN32
// A holder removes its file while it still holds it. One who opened that file before and
// got its lock after holds a file that is gone: the lock is taken on the file the path
// names now instead, so that one device never has two holders.
TEST(LockedFile, ALockWaitedForOnAFileThatGoesIsTakenOnTheFileThere) {
    const fs::path folder = TestFolder("vx7lockedfile");
    const std::string path = (folder / "_dev_pts_0.lock").string();
    LockedFile::Outcome outcome;
    std::string error;
    auto first = LockedFile::Open(path, false, outcome, error);
    ASSERT_TRUE(first) << error;
    std::unique_ptr<LockedFile> waited;
    std::thread waiter([&] {
        LockedFile::Outcome waitedOutcome;
        std::string waitedError;
        waited = LockedFile::Open(path, true, waitedOutcome, waitedError);
    });
    // Time for the waiter to open the file and wait for its lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->Remove();
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(LockedFile::Open(path, false, outcome, error));
    EXPECT_EQ(outcome, LockedFile::Outcome::HeldElsewhere);
    waited->Remove();
    fs::remove_all(folder);
}
#endif

} // namespace
