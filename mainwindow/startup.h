// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QCursor>
#include <QPoint>
#include <QString>
#include <functional>
#include <optional>

class QUrl;
class QWidget;

namespace tarnwick {

class Dialogs;
class ImageListModel;
class OptionPanel;
class Settings;
struct WindowControls;

// What the application title becomes for a product display name: trailing
// words are cut until it is at most 40 characters long. A name without a
// blank has nothing to cut and is kept whole.
QString applicationTitleFor(const QString& displayName);

// True when the path exists and its modification time can be read.
bool FileExists(const QString& path);

// The hot spot a cursor file gives its first picture; nothing when the
// bytes are no cursor file.
std::optional<QPoint> cursorHotSpot(const QByteArray& cursorFile);

// A pointer from a cursor file, its hot spot where the file puts it. Throws
// Failure when the file holds no picture.
QCursor loadCursorFile(const QString& path);

// The outside world start-up touches, replaceable so tests never open a
// browser or depend on the program's folder.
struct StartupHooks {
    QString appFolder;                         // empty: the data folder (datafolder.h)
    std::function<int()> drawPercent;          // a whole number from 1 to 100
    std::optional<QString> homePage;           // nullopt: the address the build names
    std::function<void(const QUrl&)> openUrl;  // empty: the desktop's browser or file manager
    std::function<bool()> startEngine;         // empty: the imaging engine's own check
};

// What start-up leaves for the window.
struct StartupResult {
    QCursor handCursor{Qt::PointingHandCursor};
    bool engineFailed = false;
};

// Start-up, step by step, each failure reported with its step's number and
// start-up going on: the skin, the title, the hand pointer, the rare home
// page visit, the first-start sample record, the list's column, the stored
// options and angle, the engine and the output folder.
StartupResult startUp(QWidget& window, const WindowControls& controls, ImageListModel& list,
                      OptionPanel& options, Settings& settings, Dialogs& dialogs,
                      const StartupHooks& hooks);

}  // namespace tarnwick
