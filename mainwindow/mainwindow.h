// SPDX-License-Identifier: MIT
#pragma once

#include <QCursor>
#include <QString>
#include <QWidget>

#include "mainwindow/layout.h"
#include "app/settings.h"
#include "mainwindow/startup.h"

namespace tarnwick {

class Dialogs;
class DragReorder;
class ImageListModel;
class ListFiller;
class OptionPanel;
class RunController;

// The one working window, built from small pieces: the controls the layout
// table builds, the image list with its filler and drag-to-reorder, the
// option panel, the run controller and start-up. What is left here is the
// work of the push buttons, the pointer over buttons and panels, and the
// keyboard.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    using Hooks = StartupHooks;

    // Builds the window and runs start-up; messages of start-up go through
    // `dialogs`, which must outlive the window.
    explicit MainWindow(Dialogs& dialogs, Hooks hooks = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    ImageListModel& imageList() { return *model_; }
    // The angle a run would use, as stored: "-90" is 90 degrees clockwise.
    QString rotationDegrees() const;
    bool engineFailed() const { return engineFailed_; }
    bool isRunning() const;

    // The busy state: a batch run (or any long gathering) holds it; the
    // pointer shows it and hover rules leave it alone.
    bool isBusy() const { return busy_; }
    void setBusy(bool busy);

    // The button handlers, also reachable by Enter on a focused button.
    void addImageFiles();
    void startRun();
    void addFolder();
    void clearList();
    void loadSampleFiles();
    void pickOutputFolder();
    // Paths queued as a drop queues them: files as given, folders with
    // their tree (drops on the list, the program's own command line).
    void addDroppedPaths(const QStringList& paths);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab enters an exclusive group of option buttons at its selected one
    // and leaves the group with the next press; arrows move within it.
    bool focusNextPrevChild(bool next) override;

  private:
    void connectParts();
    void watchSettings();
    void removeSelectedItem();
    void openUrl(const QUrl& url);

    Dialogs& dialogs_;
    Hooks hooks_;
    Settings settings_;
    WindowControls controls_;

    ImageListModel* model_ = nullptr;
    ListFiller* filler_ = nullptr;
    DragReorder* dragReorder_ = nullptr;
    OptionPanel* options_ = nullptr;
    RunController* runs_ = nullptr;

    QCursor handCursor_{Qt::PointingHandCursor};
    bool engineFailed_ = false;
    bool busy_ = false;
};

}  // namespace tarnwick
