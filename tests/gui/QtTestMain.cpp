#include <QApplication>

#include <gtest/gtest.h>

// Widget tests need an application object. On Linux they run on the offscreen platform
// unless QT_QPA_PLATFORM names another; on Windows on the system's own platform, since
// Qt's offscreen one has no fonts there.
int main(int argc, char** argv) {
#ifndef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
