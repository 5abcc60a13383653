// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRect>
#include <QString>
#include <vector>

class QGroupBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QWidget;

namespace tarnwick {

class ImageListView;

// The window as designed: every control with its kind, object name,
// caption, container and place in twips (1/1440 inch, 15 to a pixel at 96
// dpi), in tab order.
struct DesignedControl {
    enum class Kind { List, ProgressBar, PushButton, Frame, TextBox, OptionButton };
    Kind kind;
    QString objectName;
    QString caption;
    QString container;  // the window's own name for controls placed on it
    QRect twips;
};
const std::vector<DesignedControl>& designedControls();

inline constexpr int kClientWidth = 536;
inline constexpr int kClientHeight = 604;
// 7000 twips: the list column's designed width.
inline constexpr int kListColumnWidth = 467;

int pixelsFromTwips(int twips);
QRect pixelsFromTwips(const QRect& twips);

// The designed fonts: the window's and the push buttons'.
QFont designedWindowFont();
QFont designedButtonFont();

// `designed` when `text` fits `width` in it; otherwise the first of a few
// metric-compatible and narrower families that fits, and failing those the
// designed family made smaller until it fits. Captions are never clipped,
// whatever fonts the system has.
QFont fittingFont(const QFont& designed, const QString& text, int width);

// The room a control has for its caption.
int captionRoom(const QWidget& control);

// The widgets the table built, by what they are for.
struct WindowControls {
    ImageListView* list = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* addFilesButton = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* addFolderButton = nullptr;
    QPushButton* clearListButton = nullptr;
    QPushButton* samplesButton = nullptr;
    QPushButton* pickOutputButton = nullptr;
    QLineEdit* outputFolderEdit = nullptr;
    QRadioButton* rotate = nullptr;
    QRadioButton* flip = nullptr;
    QRadioButton* flipHorizontal = nullptr;
    QRadioButton* flipVertical = nullptr;
    QRadioButton* degrees90 = nullptr;
    QRadioButton* degrees180 = nullptr;
    QRadioButton* degrees270 = nullptr;
    QRadioButton* clockwise = nullptr;
    QRadioButton* counterclockwise = nullptr;
    QList<QPushButton*> pushButtons;
    QList<QGroupBox*> frames;
    QList<QRadioButton*> options;
    QList<QWidget*> tabOrder;
};

// Builds every control of the table on `window`, with the designed fonts
// (fitted to each caption) and the designed white panels.
WindowControls buildControls(QWidget& window);

// Gives the option panel's frames and buttons a background and a text colour
// readable on it, so a dark desktop theme never writes light text on the
// designed white panels.
void setPanelColours(const WindowControls& controls, const QColor& background,
                     const QColor& textColour);

// The window's style sheet: the frames' look on `background`, then `extra`
// (a skin), then rules that keep every control's designed font whatever
// `extra` says about fonts.
QString windowStyleSheet(QWidget& window, const QColor& background, const QColor& textColour,
                         const QString& extra = {});

}  // namespace tarnwick
