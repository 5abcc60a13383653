// SPDX-License-Identifier: MIT
#include "mainwindow/layout.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <cmath>

#include "app/names.h"
#include "imagelist/imagelistview.h"

namespace tarnwick {

namespace {

using Kind = DesignedControl::Kind;

// Families tried when a caption does not fit in the designed one: the
// metric-compatible ones first, then narrower ones.
const QStringList kFallbackFamilies = {
    QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Nimbus Sans"),
    QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans Condensed")};
// Lower bound for shrinking in fittingFont: sizes go down in quarter points and stop here, so a 9
// pt caption is tried at twelve sizes (8.75 to 6.0) and an 11.25 pt button caption at twenty-one
// (11.0 to 6.0).
constexpr double kSmallestPoints = 6.0;
// A grey that reads as disabled on the white panels and on a button face.
const QColor kDisabledText(0x80, 0x80, 0x80);

// Only the horizontal advance is measured, never the height, and an advance equal to the width
// still counts as fitting.
bool fits(const QFont& font, const QString& text, int width) {
    return QFontMetrics(font).horizontalAdvance(text) <= width;
}

// Each control is created as a child of its container; only push buttons get a font of their own,
// so every other control inherits the window's. The trailing nullptr is reached only for a value
// outside the six kinds.
QWidget* createControl(const DesignedControl& designed, QWidget* container) {
    switch (designed.kind) {
        case Kind::List:
            return new ImageListView(container);
        case Kind::ProgressBar: {
            auto* bar = new QProgressBar(container);
            // A 0 to 100 range lets the run report its value as a percentage, and the designed
            // caption replaces the bar's default text format.
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setFormat(designed.caption);
            bar->setAlignment(Qt::AlignCenter);
            return bar;
        }
        case Kind::PushButton: {
            auto* button = new QPushButton(designed.caption, container);
            button->setFont(designedButtonFont());
            return button;
        }
        case Kind::Frame:
            return new QGroupBox(designed.caption, container);
        case Kind::TextBox:
            return new QLineEdit(container);
        case Kind::OptionButton:
            return new QRadioButton(designed.caption, container);
    }
    return nullptr;
}

// Builds one rule for the object name; a bold 11.25 pt Arial for "X" gives "#X { font-family:
// "Arial"; font-size: 11.25pt; font-weight: 700; }". Any weight other than bold is written as 400.
QString fontRule(const QString& objectName, const QFont& font) {
    return QStringLiteral("#%1 { font-family: \"%2\"; font-size: %3pt; font-weight: %4; }\n")
        .arg(objectName, font.family(), QString::number(font.pointSizeF()),
             QString::number(font.bold() ? 700 : 400));
}

}  // namespace

// The order of the table is both creation order and tab order, and each container is listed before
// the controls placed in it, because buildControls finds a container by name among the widgets
// already made. The table is built once, on the first call.
const std::vector<DesignedControl>& designedControls() {
    static const std::vector<DesignedControl> table = {
        {Kind::List, name::kList, {}, name::kWindow, {120, 120, 7800, 1815}},
        {Kind::ProgressBar,
         name::kProgress,
         text::kProgressCaption,
         name::kWindow,
         {120, 8530, 7800, 405}},
        {Kind::PushButton,
         name::kAddFilesButton,
         QStringLiteral("Add Image File(s)"),
         name::kWindow,
         {120, 2040, 3840, 405}},
        {Kind::PushButton,
         name::kAddFolderButton,
         QStringLiteral("Add All File(s) In Folder"),
         name::kWindow,
         {4080, 2040, 3840, 405}},
        {Kind::PushButton,
         name::kStartButton,
         QStringLiteral("Start Rotating or Flipping"),
         name::kWindow,
         {120, 8010, 7800, 405}},
        {Kind::PushButton,
         name::kClearListButton,
         QStringLiteral("Clear List"),
         name::kWindow,
         {120, 2550, 3840, 405}},
        {Kind::PushButton,
         name::kSamplesButton,
         QStringLiteral("Load Sample/Example Files"),
         name::kWindow,
         {4080, 2550, 3840, 405}},
        {Kind::Frame,
         name::kOutputFrame,
         QStringLiteral("Save Results To This Folder"),
         name::kWindow,
         {120, 7080, 7800, 810}},
        {Kind::TextBox, name::kOutputFolderEdit, {}, name::kOutputFrame, {240, 300, 6630, 345}},
        {Kind::PushButton,
         name::kPickOutputButton,
         QStringLiteral("..."),
         name::kOutputFrame,
         {6960, 300, 600, 345}},
        {Kind::Frame,
         name::kOptionsFrame,
         QStringLiteral("Two Options"),
         name::kWindow,
         {120, 3030, 7800, 3975}},
        {Kind::OptionButton,
         name::kRotateOption,
         QStringLiteral("Rotate Image"),
         name::kOptionsFrame,
         {240, 300, 1815, 255}},
        {Kind::OptionButton,
         name::kFlipOption,
         QStringLiteral("Flip Image"),
         name::kOptionsFrame,
         {240, 2670, 1965, 255}},
        {Kind::Frame,
         name::kFlipFrame,
         QStringLiteral("Direction"),
         name::kOptionsFrame,
         {480, 2940, 6840, 735}},
        {Kind::OptionButton,
         name::kFlipVerticalOption,
         QStringLiteral("Flip vertically (up and down)"),
         name::kFlipFrame,
         {3480, 300, 2805, 255}},
        {Kind::OptionButton,
         name::kFlipHorizontalOption,
         QStringLiteral("Flip horizontally (left and right)"),
         name::kFlipFrame,
         {240, 300, 3015, 255}},
        {Kind::Frame,
         name::kRotationFrame,
         QStringLiteral("Rotation"),
         name::kOptionsFrame,
         {480, 600, 6840, 1905}},
        {Kind::Frame,
         name::kDegreesFrame,
         QStringLiteral("Degrees"),
         name::kRotationFrame,
         {240, 240, 3120, 1455}},
        {Kind::OptionButton,
         name::k270Option,
         QStringLiteral("270 Degrees"),
         name::kDegreesFrame,
         {240, 1000, 1455, 255}},
        {Kind::OptionButton,
         name::k90Option,
         QStringLiteral("90 Degrees"),
         name::kDegreesFrame,
         {240, 300, 1335, 255}},
        {Kind::OptionButton,
         name::k180Option,
         QStringLiteral("180 Degrees"),
         name::kDegreesFrame,
         {240, 650, 1695, 255}},
        {Kind::Frame,
         name::kDirectionFrame,
         QStringLiteral("Direction"),
         name::kRotationFrame,
         {3480, 240, 3120, 1455}},
        {Kind::OptionButton,
         name::kCounterclockwiseOption,
         QStringLiteral("Counterclockwise"),
         name::kDirectionFrame,
         {240, 650, 1965, 255}},
        {Kind::OptionButton,
         name::kClockwiseOption,
         QStringLiteral("Clockwise"),
         name::kDirectionFrame,
         {240, 300, 1335, 255}},
    };
    return table;
}

// Rounds to the nearest pixel at 15 twips a pixel, halves away from zero: 7800 gives 520, 405
// gives 27, 1815 gives 121, 255 gives 17.
int pixelsFromTwips(int twips) {
    return static_cast<int>(std::lround(twips / 15.0));
}

// Each of the four values is rounded on its own, so a right edge may be one pixel off from
// rounding x plus width together.
QRect pixelsFromTwips(const QRect& twips) {
    return {pixelsFromTwips(twips.x()), pixelsFromTwips(twips.y()), pixelsFromTwips(twips.width()),
            pixelsFromTwips(twips.height())};
}

// Arial at 9 pt bold; captions that do not fit in it, for instance because the system lacks it,
// are handled by fittingFont.
QFont designedWindowFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(9);
    font.setBold(true);
    return font;
}

// The window font at a larger size, so it stays bold.
QFont designedButtonFont() {
    QFont font = designedWindowFont();
    font.setPointSizeF(11.25);
    return font;
}

// Fallback families keep the designed size and weight. The smaller sizes keep the designed family
// and are tried only when no fallback fits. Empty text is taken as fitting.
QFont fittingFont(const QFont& designed, const QString& text, int width) {
    if (text.isEmpty() || fits(designed, text, width)) return designed;
    for (const QString& family : kFallbackFamilies) {
        QFont candidate = designed;
        // The family list is replaced, so a candidate names just this one family.
        candidate.setFamilies({family});
        // An absent family would come back as the default one; only a
        // family the system really has counts.
        if (QFontInfo(candidate).family() != family) continue;
        if (fits(candidate, text, width)) return candidate;
    }
    QFont smaller = designed;
    // Starts a quarter point below the designed size; when the designed size is under 6.25 pt the
    // loop never runs and the designed font comes back unchanged.
    for (double points = designed.pointSizeF() - 0.25; points >= kSmallestPoints; points -= 0.25) {
        smaller.setPointSizeF(points);
        if (fits(smaller, text, width)) return smaller;
    }
    // Nothing fitted, so this is the last size tried, 6 pt for any designed size of 6.25 pt or
    // more.
    return smaller;
}

// An option button loses its round indicator and the gap after it; a push button loses its margin
// on both sides. A frame loses a fixed 16 pixels, and any other control has its whole width.
int captionRoom(const QWidget& control) {
    const QStyle* style = control.style();
    if (qobject_cast<const QRadioButton*>(&control) != nullptr)
        return control.width() - style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) -
               style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing) - 1;
    if (qobject_cast<const QPushButton*>(&control) != nullptr)
        return control.width() - 2 * style->pixelMetric(QStyle::PM_ButtonMargin);
    // A frame's caption starts a few pixels in and is padded on both sides.
    if (qobject_cast<const QGroupBox*>(&control) != nullptr) return control.width() - 16;
    return control.width();
}

// The window gets its name, size and font before any child is made, so every control that has no
// font of its own inherits the designed window font.
WindowControls buildControls(QWidget& window) {
    window.setObjectName(name::kWindow);
    window.setFixedSize(kClientWidth, kClientHeight);
    window.setFont(designedWindowFont());

    WindowControls c;
    for (const DesignedControl& designed : designedControls()) {
        QWidget* container = designed.container == name::kWindow
                                 ? &window
                                 : window.findChild<QWidget*>(designed.container);
        QWidget* control = createControl(designed, container);
        control->setObjectName(designed.objectName);
        control->setGeometry(pixelsFromTwips(designed.twips));
        c.tabOrder.append(control);
        if (auto* button = qobject_cast<QPushButton*>(control)) c.pushButtons.append(button);
        if (auto* frame = qobject_cast<QGroupBox*>(control)) c.frames.append(frame);
        if (auto* option = qobject_cast<QRadioButton*>(control)) c.options.append(option);
    }
    // Captions are fitted once every control has its size and style.
    for (QWidget* control : std::as_const(c.tabOrder)) {
        // QAbstractButton covers both push and option buttons. The list, the text box and the
        // progress bar have no caption here and are skipped.
        QString caption;
        if (auto* button = qobject_cast<QAbstractButton*>(control)) caption = button->text();
        if (auto* frame = qobject_cast<QGroupBox*>(control)) caption = frame->title();
        if (caption.isEmpty()) continue;
        const QFont fitted = fittingFont(control->font(), caption, captionRoom(*control));
        // Only a caption that needs another font gets one set, so the others keep following the
        // font they inherit.
        if (fitted != control->font()) control->setFont(fitted);
    }

    // Looks the widget up by name and type; a name missing from the window, or a widget of another
    // type, leaves the field null.
    const auto find = [&window]<class T>(T*& out, const QString& objectName) {
        out = window.findChild<T*>(objectName);
    };
    find(c.list, name::kList);
    find(c.progress, name::kProgress);
    find(c.addFilesButton, name::kAddFilesButton);
    find(c.startButton, name::kStartButton);
    find(c.addFolderButton, name::kAddFolderButton);
    find(c.clearListButton, name::kClearListButton);
    find(c.samplesButton, name::kSamplesButton);
    find(c.pickOutputButton, name::kPickOutputButton);
    find(c.outputFolderEdit, name::kOutputFolderEdit);
    find(c.rotate, name::kRotateOption);
    find(c.flip, name::kFlipOption);
    find(c.flipHorizontal, name::kFlipHorizontalOption);
    find(c.flipVertical, name::kFlipVerticalOption);
    find(c.degrees90, name::k90Option);
    find(c.degrees180, name::k180Option);
    find(c.degrees270, name::k270Option);
    find(c.clockwise, name::kClockwiseOption);
    find(c.counterclockwise, name::kCounterclockwiseOption);

    // Links each control to the one after it, so Tab follows the table from the list down to the
    // last option button.
    for (qsizetype i = 1; i < c.tabOrder.size(); ++i)
        QWidget::setTabOrder(c.tabOrder[i - 1], c.tabOrder[i]);
    // The designed look: white panels with black text.
    setPanelColours(c, Qt::white, Qt::black);
    // Built after fitting, so the font rules it writes hold the fitted fonts.
    window.setStyleSheet(windowStyleSheet(window, Qt::white, Qt::black));
    return c;
}

// Every text role gets the same grey when disabled, so a disabled option reads alike on any panel
// colour.
void setPanelColours(const WindowControls& controls, const QColor& background,
                     const QColor& textColour) {
    const auto paint = [&](QWidget* widget, bool fill) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, background);
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
            palette.setColor(role, textColour);
            palette.setColor(QPalette::Disabled, role, kDisabledText);
        }
        // The round indicators are drawn on the base colour.
        palette.setColor(QPalette::Base, background);
        widget->setPalette(palette);
        widget->setAutoFillBackground(fill);
    };
    // Frames fill their own background so that the colour shows behind their children.
    for (QGroupBox* frame : controls.frames) paint(frame, true);
    // Transparent over its frame, whose panel the style shades, so a button
    // never shows as a patch of another colour.
    for (QRadioButton* option : controls.options) paint(option, false);
}

// The order of the parts is what lets the font rules override the skin. The window's own rule has
// no type prefix, and a table control that cannot be found on the window gets no font rule.
QString windowStyleSheet(QWidget& window, const QColor& background, const QColor& textColour,
                         const QString& extra) {
    // Frames draw their line through the middle of the caption, so a frame
    // placed just below another's caption never covers that frame's line.
    QString sheet =
        QStringLiteral(
            "QGroupBox { background-color: %1; color: %2; border: 1px solid palette(mid);"
            " margin-top: 7px; }\n"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
            " left: 6px; padding: 0px 2px; background-color: %1; color: %2; }\n")
            .arg(background.name(), textColour.name());
    // The newline keeps the font rules that follow from running on into the skin's last line.
    if (!extra.isEmpty()) sheet += extra + QLatin1Char('\n');
    // Later rules of the same weight win, so a skin's fonts give way to the
    // designed ones; "QWidget#Option1" weighs as much as a skin's
    // "QRadioButton#Option1".
    QString fonts = fontRule(name::kWindow, window.font());
    for (const DesignedControl& designed : designedControls()) {
        // Each control's current font is written, including a fallback or smaller one chosen by
        // fittingFont.
        const auto* control = window.findChild<QWidget*>(designed.objectName);
        if (control != nullptr)
            fonts += QStringLiteral("QWidget") + fontRule(designed.objectName, control->font());
    }
    return sheet + fonts;
}

}  // namespace tarnwick
