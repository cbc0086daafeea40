#include "link/PortAccess.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The system's error of a failed open decides the cause, and with it the remedy shown.
TEST(PortAccess, SystemErrorOfAFailedOpenGivesTheCause) {
    using Cause = EComPort::Cause;
    const struct {
        int error;
        Cause cause;
    } posix[] = {
        {EACCES, Cause::AccessDenied}, {EBUSY, Cause::InUse},  {EAGAIN, Cause::InUse},
        {EWOULDBLOCK, Cause::InUse},   {ENOENT, Cause::Other}, {EIO, Cause::Other},
    };
    for (const auto& c : posix)
        EXPECT_EQ(OpenFailure("x", "/nonexistent/com3", c.error).cause, c.cause) << c.error;

    // Windows reports a port another program holds as access denied.
    const struct {
        unsigned long error;
        Cause cause;
    } windows[] = {{5, Cause::InUse}, {2, Cause::Other}, {31, Cause::Other}};
    for (const auto& c : windows) {
        EComPort failure = WindowsOpenFailure("COM3: denied", c.error);
        EXPECT_EQ(failure.cause, c.cause) << c.error;
        EXPECT_TRUE(failure.device.empty()); // the COM name says it all
    }
    EXPECT_EQ(OpenFailureAdvice("COM3", WindowsOpenFailure("COM3: denied", 5)),
              "COM3 は他のプログラムが使用中です。そのプログラムを終了してから、もう一度"
              "実行してください。");
}

} // namespace
