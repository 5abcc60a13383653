// Tarnwick's desktop program: one window; closing it ends the program.
#include <QApplication>

#include "engine/init.h"
#include "mainwindow.h"
#include "qtdialogs.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    tarnwick::initializeEngine();  // the window reports a failure when a run starts

    tarnwick::QtDialogs dialogs;
    tarnwick::MainWindow window(dialogs);
    dialogs.setOwner(&window);
    window.show();
    return app.exec();
}
