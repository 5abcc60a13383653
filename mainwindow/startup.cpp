// SPDX-License-Identifier: MIT
#include "mainwindow/startup.h"

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QUrl>
#include <QtEndian>
#include <memory>

#include "app/apptitle.h"
#include "app/dialogs.h"
#include "app/errorreport.h"
#include "app/settings.h"
#include "app/smallfile.h"
#include "engine/batch/batchrun.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "imagelist/samplefiles.h"
#include "mainwindow/layout.h"
#include "mainwindow/optionpanel.h"

namespace tarnwick {

namespace {

// Skins and pointer pictures are small; anything far larger is neither.
constexpr qint64 kMaxSideFileBytes = 1 << 20;

// A skin gives the window the desktop's button face; what it says about
// fonts gives way to the designed ones.
void applySkin(QWidget& window, const WindowControls& controls, const QString& appFolder) {
    // A missing skin is no error: the window simply keeps its default look.
    const QString skin = appFolder + file::kSkin;
    if (!QFileInfo::exists(skin)) return;
    const std::optional<QByteArray> content = readSmallFile(skin, kMaxSideFileBytes);
    // A skin that is present but unreadable, or larger than 1 MiB (1 << 20 bytes), stops this step
    // with a Failure.
    if (!content) throw Failure(QStringLiteral("Bad file mode"));
    const QColor face = window.palette().color(QPalette::Button);
    const QColor faceText = window.palette().color(QPalette::ButtonText);
    QPalette palette = window.palette();
    // The window's background and text take the button face colours, so the whole window looks
    // like one button face.
    palette.setColor(QPalette::Window, face);
    palette.setColor(QPalette::WindowText, faceText);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    setPanelColours(controls, face, faceText);
    window.setStyleSheet(windowStyleSheet(window, face, faceText, QString::fromUtf8(*content)));
}

void visitHomePage(const StartupHooks& hooks) {
    // A hook can fix the draw. Otherwise it is a uniform number from 1 to 100, and only one value
    // opens the page: about one start in a hundred.
    const int draw =
        hooks.drawPercent ? hooks.drawPercent() : QRandomGenerator::global()->bounded(1, 101);
    if (draw != 7) return;
    const QString address = hooks.homePage.value_or(QStringLiteral(TARNWICK_HOME_PAGE));
    // An empty address from the hook disables the visit.
    if (address.isEmpty()) return;
    hooks.openUrl(QUrl(address));
}

}  // namespace

// Drops the last blank-separated word, then keeps dropping words while more than 40 characters
// remain. A name with no blank comes back whole. "Ab Cd Ef" becomes "Ab Cd", even though it was
// already short.
QString applicationTitleFor(const QString& displayName) {
    QString title = displayName;
    for (;;) {
        const qsizetype blank = title.lastIndexOf(QLatin1Char(' '));
        if (blank < 0) break;
        title.truncate(blank);
        if (title.size() <= 40) break;
    }
    return title;
}

bool FileExists(const QString& path) {
    const QFileInfo info(path);
    // A path counts only if it exists and also has a valid modification time.
    return info.exists() && info.lastModified().isValid();
}

std::optional<QPoint> cursorHotSpot(const QByteArray& cursorFile) {
    // A header of three 16-bit words (0, 2 for a cursor, the picture count),
    // then one 16-byte entry per picture whose fifth and sixth bytes pairs
    // hold the hot spot, all little-endian.
    constexpr qsizetype kHeader = 6, kEntry = 16;
    // The check needs the 6-byte header plus one whole entry, so 22 bytes at least. The hot spot
    // is read at offsets 10 and 12.
    if (cursorFile.size() < kHeader + kEntry) return std::nullopt;
    const auto word = [&](qsizetype at) {
        return qFromLittleEndian<quint16>(cursorFile.constData() + at);
    };
    // A zero picture count, or a type other than 2, gives no hot spot.
    if (word(0) != 0 || word(2) != 2 || word(4) == 0) return std::nullopt;
    return QPoint(word(kHeader + 4), word(kHeader + 6));
}

QCursor loadCursorFile(const QString& path) {
    const std::optional<QByteArray> content = readSmallFile(path, kMaxSideFileBytes);
    QPixmap picture;
    if (!content || !picture.loadFromData(*content))
        throw Failure(QStringLiteral("Invalid picture"));
    const std::optional<QPoint> hotSpot = cursorHotSpot(*content);
    // A hot spot that is missing or lies outside the picture is ignored, and Qt's default hot spot
    // is used.
    if (!hotSpot || !picture.rect().contains(*hotSpot)) return QCursor(picture);
    return QCursor(picture, hotSpot->x(), hotSpot->y());
}

StartupResult startUp(QWidget& window, const WindowControls& controls, ImageListModel& list,
                      OptionPanel& options, Settings& settings, Dialogs& dialogs,
                      const StartupHooks& hooks) {
    namespace step = line::startup;
    StartupResult result;
    // What start-up writes back is the program's own doing, not the user's.
    settings.setStarting(true);
    // The null pointer's deleter runs on every exit, including an exception, so the starting flag
    // is always cleared.
    const std::shared_ptr<void> startingEnds(nullptr,
                                             [&settings](void*) { settings.setStarting(false); });
    Trap trap(dialogs, QString::fromLatin1(location::kStartUp));
    trap.step(step::kSkin, [&] { applySkin(window, controls, hooks.appFolder); });
    trap.step(step::kTitle, [&] {
        window.setWindowTitle(text::kProductName);
        window.setWindowIcon(QApplication::windowIcon());
        setApplicationTitle(applicationTitleFor(text::kProductName));
    });
    const QString cursorFile = hooks.appFolder + file::kHandCursor;
    if (trap.condition(step::kHandCursorPresent, [&] { return FileExists(cursorFile); }))
        trap.step(step::kHandCursor, [&] { result.handCursor = loadCursorFile(cursorFile); });
    trap.step(step::kHomePageAndSamples, [&] { visitHomePage(hooks); });
    trap.step(step::kHomePageAndSamples, [&] {
        // The sample record is written only while its stored text is empty, so only the first
        // start writes it.
        if (settings.text(key::kSampleRecord).isEmpty())
            settings.setText(key::kSampleRecord,
                             ScrambleText(sampleRecord(hooks.appFolder), text::kSampleRecordKey));
    });
    trap.step(step::kListColumn, [&] { list.addColumn(text::kListColumn); });
    trap.step(step::kColumnWidth, [&] { controls.list->setColumnWidth(0, kListColumnWidth); });

    // The buttons are restored in stored-key order before the angle, because restoreDegrees()
    // reads their state. Each button gets its own step number, kFirstOption + 2 * i: button 3 gets
    // kFirstOption + 6.
    for (int i = 0; i < options.storedButtonCount(); ++i)
        trap.step(step::kFirstOption + 2 * i, [&] { options.restoreButton(i); });
    trap.step(step::kDegrees, [&] { options.restoreDegrees(); });

    bool started = false;
    // A hook can stand in for starting the engine.
    trap.step(step::kEngine,
              [&] { started = hooks.startEngine ? hooks.startEngine() : engineStarted(); });
    if (!started) {
        // The failure is reported once here. engineFailed then makes RunController::start refuse
        // every run with the same message.
        trap.step(step::kEngineFailed, [&] { dialogs.message(text::kEngineFailed); });
        result.engineFailed = true;
    }
    // The output folder is filled last, from its stored text.
    trap.step(step::kOutputFolder,
              [&] { controls.outputFolderEdit->setText(settings.text(key::kOutputFolder)); });
    return result;
}

}  // namespace tarnwick
