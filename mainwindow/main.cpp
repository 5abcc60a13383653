// SPDX-License-Identifier: MIT
// Tarnwick's desktop program: one window; closing it ends the program.
#include <QApplication>
#include <QIcon>

#include "app/qtdialogs.h"
#include "engine/init.h"
#include "mainwindow/mainwindow.h"
#include "mainwindow/windowarguments.h"

int main(int argc, char** argv) {
    using tarnwick::answerWithoutWindow, tarnwick::readWindowArguments;
    // --help, --version and mistakes are answered before a display is needed.
    if (const int status = answerWithoutWindow(readWindowArguments(argc, argv)); status >= 0)
        return status;
    QApplication app(argc, argv);
    // Qt has taken out the options it knows; what is left must still read.
    const tarnwick::WindowArguments arguments = readWindowArguments(argc, argv);
    if (const int status = answerWithoutWindow(arguments); status >= 0) return status;
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    tarnwick::initializeEngine();  // the window reports a failure when a run starts
    QApplication::setApplicationVersion(QStringLiteral(TARNWICK_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(TARNWICK_DESKTOP_ID));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("tarnwick"), QIcon(QStringLiteral(":/icons/tarnwick"))));

    tarnwick::QtDialogs dialogs;
    tarnwick::MainWindow window(dialogs);
    dialogs.setOwner(&window);
    window.show();
    // Files and folders from the command line (a file manager's "Open with")
    // go the way of a drop.
    if (!arguments.paths.isEmpty()) window.addDroppedPaths(arguments.paths);
    return app.exec();
}
