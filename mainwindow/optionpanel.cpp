// SPDX-License-Identifier: MIT
#include "mainwindow/optionpanel.h"

#include <QButtonGroup>
#include <QRadioButton>

#include "app/settings.h"
#include "mainwindow/layout.h"

namespace tarnwick {

// Accepts only the six exact texts in the list, so "+90", " 90", "0" and "450" all fail and leave
// both outputs untouched. For "-270", clockwise becomes true, mid(1) gives "270", and 270 / 90
// gives 3 quarter turns.
bool OptionChoice::parseDegrees(const QString& text, int* quarterTurns, bool* clockwise) {
    static const QStringList valid = {QStringLiteral("-90"),  QStringLiteral("90"),
                                      QStringLiteral("-180"), QStringLiteral("180"),
                                      QStringLiteral("-270"), QStringLiteral("270")};
    // Returning before any write keeps the caller's own defaults when the text is not one of the
    // six.
    if (!valid.contains(text)) return false;
    *clockwise = text.startsWith(QLatin1Char('-'));
    *quarterTurns = static_cast<int>(text.mid(*clockwise ? 1 : 0).toInt() / 90);
    return true;
}

// Builds the four groups, sets the designed selection, makes each group exclusive and wires every
// button's click to clicked().
OptionPanel::OptionPanel(const WindowControls& c, Settings& settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      rotate_(c.rotate),
      flip_(c.flip),
      flipHorizontal_(c.flipHorizontal),
      flipVertical_(c.flipVertical),
      degrees90_(c.degrees90),
      degrees180_(c.degrees180),
      degrees270_(c.degrees270),
      clockwise_(c.clockwise),
      counterclockwise_(c.counterclockwise) {
    modes_.buttons = {rotate_, flip_};
    axes_.buttons = {flipHorizontal_, flipVertical_};
    angles_.buttons = {degrees180_, degrees90_, degrees270_};
    directions_.buttons = {clockwise_, counterclockwise_};
    // The order of the stored keys, "Option1" to "Option9".
    restoreOrder_ = {clockwise_, counterclockwise_, degrees180_,  degrees90_, degrees270_, rotate_,
                     flip_,      flipHorizontal_,   flipVertical_};

    // The designed state: rotate a quarter turn clockwise; flipping, when
    // chosen, goes left and right.
    rotate_->setChecked(true);
    // Both flip axes start disabled because rotate is the selected mode, which matches what
    // enableForMode() does for rotating.
    degrees90_->setChecked(true);
    clockwise_->setChecked(true);
    flipHorizontal_->setChecked(true);
    flipHorizontal_->setEnabled(false);
    flipVertical_->setEnabled(false);

    // One exclusive group per frame; frames inside frames group on their own.
    for (const Group* group : {&modes_, &axes_, &angles_, &directions_}) {
        // Each QButtonGroup is owned by the panel and is not kept. It makes its buttons exclusive
        // whatever widget holds them.
        auto* buttons = new QButtonGroup(this);
        for (QRadioButton* button : group->buttons) buttons->addButton(button);
    }
    // Only the clicked signal is wired. setChecked() from code never emits it, so restoreButton()
    // calls clicked() itself.
    for (QRadioButton* button : std::as_const(restoreOrder_))
        connect(button, &QRadioButton::clicked, this, [this, button] { clicked(button); });
}

// The mode and axis are read from the buttons, but the angle comes from the cached quarterTurns_
// and clockwiseTurn_. After restoreDegrees() those fields can hold a stored angle before the
// buttons show it.
OptionChoice OptionPanel::choice() const {
    OptionChoice choice;
    choice.mode = rotate_->isChecked() ? RunOptions::Mode::Rotate
                  : flip_->isChecked() ? RunOptions::Mode::Flip
                                       : RunOptions::Mode::None;
    choice.quarterTurns = quarterTurns_;
    choice.clockwise = clockwiseTurn_;
    choice.axis = flipHorizontal_->isChecked() ? RunOptions::FlipAxis::Horizontal
                  : flipVertical_->isChecked() ? RunOptions::FlipAxis::Vertical
                                               : RunOptions::FlipAxis::None;
    return choice;
}

// All nine buttons are wired here, so the last branch is reached only by the three angle buttons.
void OptionPanel::clicked(QRadioButton* button) {
    if (button == rotate_ || button == flip_) {
        saveGroup(modes_);
        enableForMode();
    } else if (button == flipHorizontal_ || button == flipVertical_) {
        saveGroup(axes_);
    } else if (button == clockwise_ || button == counterclockwise_) {
        // The number of turns stays as it was. With 180 selected, clicking counterclockwise
        // changes the stored angle from "-180" to "180".
        clockwiseTurn_ = button == clockwise_;
        saveGroup(directions_);
        saveAngle();
    } else {
        // 90 gives 1, 180 gives 2, and anything else (270) gives 3. The direction is read again
        // from its button so the cache matches the buttons.
        quarterTurns_ = button == degrees90_ ? 1 : button == degrees180_ ? 2 : 3;
        clockwiseTurn_ = clockwise_->isChecked();
        saveGroup(angles_);
        saveAngle();
    }
}

// Flip mode does the reverse of rotate mode: it enables both axes and disables every angle and
// direction button.
void OptionPanel::enableForMode() {
    // Only the option buttons change; the frames around them stay enabled,
    // and every button keeps its selection.
    const bool rotating = rotate_->isChecked();
    for (const Group* group : {&angles_, &directions_})
        for (QRadioButton* button : group->buttons) button->setEnabled(rotating);
    for (QRadioButton* button : axes_.buttons) button->setEnabled(!rotating);
}

// Every button in the group is written under its own object name: the selected one as True, the
// rest as False. The stored keys therefore depend on those names.
void OptionPanel::saveGroup(const Group& group) {
    for (QRadioButton* button : group.buttons)
        settings_.setBoolean(button->objectName(), button->isChecked());
}

// Stores the signed text, for example "270" for three quarter turns counterclockwise.
void OptionPanel::saveAngle() {
    settings_.setText(key::kDegrees, choice().degreesText());
}

// restoreOrder_ puts the directions before the angles. When an angle button is restored, clicked()
// therefore reads a clockwise_ that is already restored. A button stored as False is left as it
// is.
void OptionPanel::restoreButton(int index) {
    QRadioButton* button = restoreOrder_.at(index);
    if (!settings_.boolean(button->objectName())) return;
    button->setChecked(true);
    clicked(button);
}

void OptionPanel::restoreDegrees() {
    const QString stored = settings_.text(key::kDegrees);
    int turns = 1;
    bool clockwise = true;
    if (OptionChoice::parseDegrees(stored, &turns, &clockwise)) {
        quarterTurns_ = turns;
        clockwiseTurn_ = clockwise;
        showAngle();
        return;
    }
    // A hand-edited angle must never reach a run: the buttons say what the
    // user chose.
    quarterTurns_ = degrees180_->isChecked() ? 2 : degrees270_->isChecked() ? 3 : 1;
    clockwiseTurn_ = clockwise_->isChecked();
    if (choice().degreesText() != stored) saveAngle();
}

// The stored angle wins over the stored buttons; the buttons then show the
// angle a run will use, and store it so the next start agrees.
void OptionPanel::showAngle() {
    // Maps 1, 2 and anything else to the 90, 180 and 270 buttons.
    QRadioButton* angle = quarterTurns_ == 1   ? degrees90_
                          : quarterTurns_ == 2 ? degrees180_
                                               : degrees270_;
    QRadioButton* direction = clockwiseTurn_ ? clockwise_ : counterclockwise_;
    // When the buttons already agree, nothing is written.
    if (angle->isChecked() && direction->isChecked()) return;
    // setChecked() does not emit clicked, so both groups are saved here directly.
    angle->setChecked(true);
    direction->setChecked(true);
    saveGroup(angles_);
    saveGroup(directions_);
}

}  // namespace tarnwick
