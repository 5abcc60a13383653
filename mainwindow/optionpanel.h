// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "engine/batch/batchrun.h"

class QRadioButton;

namespace tarnwick {

class Settings;
struct WindowControls;

// What the option panel says a run should do.
struct OptionChoice {
    RunOptions::Mode mode = RunOptions::Mode::Rotate;
    int quarterTurns = 1;  // 1, 2 or 3
    bool clockwise = true;
    RunOptions::FlipAxis axis = RunOptions::FlipAxis::Horizontal;

    // Signed whole degrees, as stored: "-90" is a quarter turn clockwise.
    int signedDegrees() const { return (clockwise ? -90 : 90) * quarterTurns; }
    QString degreesText() const { return QString::number(signedDegrees()); }
    // The quarter turns and direction a stored angle text names; false for
    // a text that is no signed quarter turn.
    static bool parseDegrees(const QString& text, int* quarterTurns, bool* clockwise);
};

// The option panel: the nine option buttons in four exclusive groups, the
// angle they choose, and the settings every click writes at once.
class OptionPanel : public QObject {
    Q_OBJECT
  public:
    OptionPanel(const WindowControls& controls, Settings& settings, QObject* parent = nullptr);

    OptionChoice choice() const;

    // Start-up restores the buttons one by one, in the order of their
    // stored keys: a button stored as selected is selected as a click would,
    // click behaviour included. A stored value that is no Boolean throws.
    int storedButtonCount() const { return static_cast<int>(restoreOrder_.size()); }
    void restoreButton(int index);
    // Then the stored angle, which wins over the buttons when it is a
    // quarter turn and is otherwise replaced by what the buttons show.
    void restoreDegrees();

  private:
    struct Group {
        QList<QRadioButton*> buttons;
    };
    void clicked(QRadioButton* button);
    void saveGroup(const Group& group);
    void saveAngle();
    void showAngle();
    void enableForMode();

    Settings& settings_;
    QRadioButton* rotate_;
    QRadioButton* flip_;
    QRadioButton* flipHorizontal_;
    QRadioButton* flipVertical_;
    QRadioButton* degrees90_;
    QRadioButton* degrees180_;
    QRadioButton* degrees270_;
    QRadioButton* clockwise_;
    QRadioButton* counterclockwise_;
    Group modes_, axes_, angles_, directions_;
    QList<QRadioButton*> restoreOrder_;
    int quarterTurns_ = 1;
    bool clockwiseTurn_ = true;
};

}  // namespace tarnwick
