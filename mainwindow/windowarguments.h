// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

namespace tarnwick {

// What the window's command line asks for. Qt's own options (-platform,
// -style, -display, ...) are taken out by the application object before
// these rules see the list.
struct WindowArguments {
    enum class Action { OpenWindow, ShowHelp, ShowVersion, UsageError };
    Action action = Action::OpenWindow;
    // Files and folders to queue as a drop would, made absolute against the
    // working folder and in the order given.
    QStringList paths;
    // For UsageError: what was wrong, without the program's name.
    QString error;
};

// Reads the arguments after the program's name. "--help"/"-h" and
// "--version"/"-v" win wherever they stand before "--", so they answer even
// when the rest would not parse; any other word starting with "-" is an
// unknown option; after "--" every word is a path. "file://" addresses are
// taken as the local paths they name.
WindowArguments parseWindowArguments(const QStringList& arguments, const QString& workingFolder);

// The text printed for --help and for --version, each ending in a newline.
QString windowHelpText();
QString windowVersionText();

// The arguments of the program's `argv`, read by the rules above. Qt's own
// options are skipped, so the list reads the same before the application
// object exists and after it has taken out the options it knows.
WindowArguments readWindowArguments(int argc, char** argv);

// Answers --help, --version and usage errors: prints to standard output or
// standard error and gives the exit status, or -1 when the window should
// open. Needs no display, so it runs before the application object exists.
int answerWithoutWindow(const WindowArguments& arguments);

}  // namespace tarnwick
