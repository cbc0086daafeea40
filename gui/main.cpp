/*
 * Builds the application, main window and about box, then either runs the station directly or
 * shows the window and enters the event loop.
 */
#include "gui/AboutBox.h"
#include "gui/EndSignals.h"
#include "gui/RXProgAppForm.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VX7Update"));
    QApplication::setWindowIcon(ProgramIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("vx7update"));
    TRXProgAppForm mainWindow(TRXProgAppForm::Environment{});
    TAboutBox aboutBox(&mainWindow);
    mainWindow.SetAboutBox(&aboutBox);
    // Declared after the window it captures by reference, so it is destroyed first.
    EndSignals endSignals([&mainWindow] { mainWindow.EndOnRequest(); });
    // Straight into the production station, without the main window and its port dialog.
    if (QApplication::arguments().contains(QStringLiteral("--station"))) {
        // The event loop below is never entered on this path.
        mainWindow.MnStationClick();
        return 0;
    }
    mainWindow.show();
    application.exec();
    return 0;
}
