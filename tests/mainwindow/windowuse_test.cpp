// SPDX-License-Identifier: MIT
// The window as people meet it: readable in a dark theme and with any fonts,
// usable from the keyboard, and closable while reports wait.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <functional>
#include <memory>

#include "tests/support/darkpalette.h"
#include "imagelist/imagelistmodel.h"
#include "mainwindow/layout.h"
#include "mainwindow/mainwindow.h"
#include "app/names.h"
#include "app/qtdialogs.h"
#include "tests/support/scripteddialogs.h"

using namespace tarnwick;

namespace {

// Each test gets a fresh program folder (app_), a fresh work folder (work_) and scripted dialogs
// that record what would have been shown; SetUp also empties the stored settings.
class WindowUseTest : public ::testing::Test {
  protected:
    // Clearing and syncing the store under key::kStoreName keeps settings written by one test from
    // reaching the next window; the dark-palette test calls SetUp again between its passes, so it
    // must stay safe to run twice.
    void SetUp() override {
        ASSERT_TRUE(app_.isValid());
        ASSERT_TRUE(work_.isValid());
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, key::kStoreName);
        store.clear();
        store.sync();
    }
    // The dark-palette test sets the palette for the whole application; resetting it here keeps
    // that palette out of every later test in the same process.
    void TearDown() override { QApplication::setPalette(QPalette()); }

    // The hooks make app_ the window's program folder, so a skin from writeSkin sits there;
    // drawPercent always returns 1 and openUrl ignores its argument. The caller owns the window,
    // and `dialogs` must outlive it.
    std::unique_ptr<MainWindow> open(Dialogs& dialogs) {
        MainWindow::Hooks hooks;
        hooks.appFolder = app_.path();
        hooks.drawPercent = [] { return 1; };
        hooks.openUrl = [](const QUrl&) {};
        return std::make_unique<MainWindow>(dialogs, hooks);
    }
    // Uses the fixture's scripted dialogs, whose `shown` list the keyboard tests inspect.
    std::unique_ptr<MainWindow> open() { return open(dialogs_); }

    // The tests write a skin before opening the window they check, at x/o.cjs below app_.
    void writeSkin(const QByteArray& sheet) const {
        QDir(app_.path()).mkpath(QStringLiteral("x"));
        QFile skin(app_.filePath(QStringLiteral("x/o.cjs")));
        ASSERT_TRUE(skin.open(QIODevice::WriteOnly));
        skin.write(sheet);
    }
    static void showActive(QWidget& window) {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; a missing widget fails the test and yields nullptr.
    template <class T>
    static T* child(QWidget& window, const QString& name) {
        T* widget = window.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }

    // A run long enough to be interrupted: `failing` missing files first,
    // then large pictures. Returns the output folder.
    QString fillForALongRun(MainWindow& window, int failing) {
        // Damaged files larger than every picture: a run with several
        // workers takes the largest first, so their reports come while the
        // pictures are still in work, however slow the machine.
        for (int i = 0; i < failing; ++i) {
            // 8 << 20 is 8,388,608 bytes of 'x', which is not a valid PNG despite the name.
            const QString damaged = work_.filePath(QStringLiteral("damaged%1.png").arg(i));
            QFile file(damaged);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(8 << 20, 'x'));
            window.imageList().append(damaged);
        }
        // One picture is drawn and saved; entry 0 appends that file itself and entries 1 to 39
        // append copies of it, so the list gains exactly 40 pictures after the damaged files.
        QImage big(1200, 900, QImage::Format_RGB32);
        for (int y = 0; y < big.height(); ++y)
            for (int x = 0; x < big.width(); ++x) big.setPixel(x, y, qRgb(x % 251, y % 241, 7));
        const QString first = work_.filePath(QStringLiteral("big0.png"));
        EXPECT_TRUE(big.save(first));
        for (int i = 0; i < 40; ++i) {
            const QString copy = work_.filePath(QStringLiteral("big%1.png").arg(i));
            if (i > 0) {
                EXPECT_TRUE(QFile::copy(first, copy));
            }
            window.imageList().append(copy);
        }
        // The trailing slash matters: expectOnlyWholeResults joins out and a file name with no
        // separator.
        const QString out = work_.filePath(QStringLiteral("out")) + QLatin1Char('/');
        QDir().mkpath(out);
        child<QLineEdit>(window, name::kOutputFolderEdit)->setText(out);
        return out;
    }
    // Whatever a stopped run finished is whole; nothing half-written stays.
    static void expectOnlyWholeResults(const QString& out) {
        // Hidden files are listed too, so a dot-named leftover also fails. Each result must be a
        // complete _rotated.png whose size swaps the 1200x900 input's width and height.
        for (const QString& file : QDir(out).entryList(QDir::Files | QDir::Hidden)) {
            EXPECT_TRUE(file.endsWith(QStringLiteral("_rotated.png"))) << file.toStdString();
            EXPECT_EQ(QImage(out + file).size(), QSize(900, 1200)) << file.toStdString();
        }
    }

    // work_ holds the inputs and the out folder; app_ holds only what the window treats as its own
    // folder.
    test::ScriptedDialogs dialogs_;
    QTemporaryDir app_;
    QTemporaryDir work_;
};

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
// The ratio runs from 1 for equal colours to 21 for black on white, (1.0 + 0.05) / (0.0 + 0.05);
// argument order does not matter.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many pixels of a button's caption stand out from `background`.
int captionPixels(QAbstractButton& button, const QColor& background) {
    // Columns under the round indicator plus 2 pixels are skipped, so only the caption is counted;
    // a pixel counts when its contrast with the background exceeds 3.
    const QImage image = button.grab().toImage();
    const int captionLeft = button.style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) + 2;
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = captionLeft; x < image.width(); ++x)
            if (contrast(image.pixelColor(x, y), background) > 3.0) ++count;
    return count;
}

}  // namespace

// Two passes, without and with a skin. Every group box and radio button needs a contrast of at
// least 7 between active window and text colours and 2.5 when disabled, and each radio caption
// needs more than 20 standing-out pixels, so a caption painted close to its background fails even
// when the palette passes.
TEST_F(WindowUseTest, OptionPanelIsReadableUnderADarkPalette) {
    QApplication::setPalette(test::darkPalette());
    for (const bool skinned : {false, true}) {
        SCOPED_TRACE(skinned ? "skin" : "designed white panels");
        SetUp();
        if (skinned) writeSkin("QPushButton { padding: 1px; }");
        auto window = open();
        showActive(*window);
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (qobject_cast<QGroupBox*>(w) == nullptr && qobject_cast<QRadioButton*>(w) == nullptr)
                continue;
            SCOPED_TRACE(w->objectName().toStdString());
            const QPalette p = w->palette();
            EXPECT_GE(contrast(p.color(QPalette::Active, QPalette::Window),
                               p.color(QPalette::Active, QPalette::WindowText)),
                      7.0);
            EXPECT_GE(contrast(p.color(QPalette::Disabled, QPalette::Window),
                               p.color(QPalette::Disabled, QPalette::WindowText)),
                      2.5);
            if (auto* option = qobject_cast<QRadioButton*>(w)) {
                EXPECT_GT(captionPixels(*option, p.color(QPalette::Window)), 20);
            }
        }
        // In the unskinned pass there is no file, and nothing is removed.
        QFile::remove(app_.filePath(QStringLiteral("x/o.cjs")));
    }
}

// The room is two thirds of the caption's width at 30 points, so the designed font cannot fit and
// fittingFont must measure a narrower one, still bold; with room for 10000 pixels the designed
// font comes back unchanged.
TEST(FittingFont, FallsBackToAFontWhoseMeasuredWidthFits) {
    QFont designed = designedWindowFont();
    designed.setPointSizeF(30);
    const QString caption = QStringLiteral("Counterclockwise");
    const int room = QFontMetrics(designed).horizontalAdvance(caption) * 2 / 3;
    const QFont fitted = fittingFont(designed, caption, room);
    EXPECT_LE(QFontMetrics(fitted).horizontalAdvance(caption), room);
    EXPECT_TRUE(fitted.bold());
    EXPECT_EQ(fittingFont(designed, caption, 10000), designed);
}

// The skin's font rules must not reach the designed controls: each control's font equals the
// unskinned window's, and each caption fits its room; progress bars and captionless controls skip
// the width check.
TEST_F(WindowUseTest, NoCaptionIsClippedAndASkinKeepsTheDesignedFonts) {
    auto plain = open();
    showActive(*plain);
    // A skin that would make every caption larger, lighter and of another
    // family.
    writeSkin(
        "* { font-family: \"DejaVu Serif\"; font-size: 14pt; font-weight: normal; }\n"
        "QRadioButton#Option2 { font: 16pt; }");
    auto skinned = open();
    showActive(*skinned);
    for (const DesignedControl& designed : designedControls()) {
        SCOPED_TRACE(designed.objectName.toStdString());
        QWidget* control = child<QWidget>(*skinned, designed.objectName);
        EXPECT_EQ(control->font(), child<QWidget>(*plain, designed.objectName)->font());
        if (designed.caption.isEmpty() || designed.kind == DesignedControl::Kind::ProgressBar) continue;
        EXPECT_LE(QFontMetrics(control->font()).horizontalAdvance(designed.caption),
                  captionRoom(*control));
    }
    EXPECT_EQ(child<QPushButton>(*skinned, name::kStartButton)->font().pointSizeF(), 11.25);
    EXPECT_TRUE(child<QRadioButton>(*skinned, name::kCounterclockwiseOption)->font().bold());
}

// Both the main Return key and the keypad Enter (which carries KeypadModifier) are tried, each on
// a fresh window with the recorded dialogs emptied first.
TEST_F(WindowUseTest, EnterOrKeypadEnterPressesTheFocusedButton) {
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } table[] = {{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        dialogs_.shown.clear();
        auto window = open();
        showActive(*window);
        window->imageList().append(QStringLiteral("/pics/a.jpg"));
        auto* clear = child<QPushButton>(*window, name::kClearListButton);
        clear->setFocus();
        QTest::keyClick(clear, row.key, row.modifiers);
        EXPECT_EQ(window->imageList().count(), 0);
        auto* add = child<QPushButton>(*window, name::kAddFilesButton);
        add->setFocus();
        QTest::keyClick(add, row.key, row.modifiers);
        // Pressing the add-files button asks the scripted dialogs for exactly one "open" dialog.
        ASSERT_EQ(dialogs_.shown.size(), 1);
        EXPECT_EQ(dialogs_.shown[0].kind, QStringLiteral("open"));
    }
}

// Only the checked radio button of each group is a Tab stop: from the output-folder button, Tab
// goes to the rotate choice, the selected angle, the selected direction, then the list, and
// Backtab from the list walks back.
TEST_F(WindowUseTest, TabEntersEachOptionGroupAtItsSelectedButton) {
    auto window = open();
    showActive(*window);
    // Presses Tab or Backtab `presses` times from whatever holds focus and records each newly
    // focused widget's object name.
    const auto walk = [&](bool forward, int presses) {
        QStringList seen;
        for (int i = 0; i < presses; ++i) {
            QTest::keyClick(window->focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab);
            seen.append(window->focusWidget()->objectName());
        }
        return seen;
    };
    child<QWidget>(*window, name::kPickOutputButton)->setFocus();
    EXPECT_EQ(walk(true, 4), (QStringList{name::kRotateOption, name::k90Option,
                                          name::kClockwiseOption, name::kList}));
    EXPECT_EQ(walk(false, 3),
              (QStringList{name::kClockwiseOption, name::k90Option, name::kRotateOption}));

    // Other selections, and the flip buttons once flipping is chosen.
    child<QRadioButton>(*window, name::k270Option)->click();
    child<QRadioButton>(*window, name::kCounterclockwiseOption)->click();
    child<QWidget>(*window, name::kPickOutputButton)->setFocus();
    EXPECT_EQ(walk(true, 3),
              (QStringList{name::kRotateOption, name::k270Option, name::kCounterclockwiseOption}));
    // Once flipping is chosen, Tab passes from the chosen flip direction straight to the list,
    // skipping the angle and direction groups.
    child<QRadioButton>(*window, name::kFlipOption)->click();
    child<QRadioButton>(*window, name::kFlipVerticalOption)->click();
    child<QWidget>(*window, name::kPickOutputButton)->setFocus();
    EXPECT_EQ(walk(true, 3),
              (QStringList{name::kFlipOption, name::kFlipVerticalOption, name::kList}));
}

// The list and the stored values of the keys present before the run are recorded; Escape must stop
// the run at once, and the 50 ms wait lets a queued "Done." appear if one were sent.
TEST_F(WindowUseTest, EscapeCancelsARunAndLeavesListAndOptionsAsTheyWere) {
    auto window = open();
    showActive(*window);
    const QString out = fillForALongRun(*window, 0);
    child<QRadioButton>(*window, name::k180Option)->click();
    const QStringList list = window->imageList().items();
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, key::kStoreName);
    store.beginGroup(key::kStoreGroup);
    const QStringList keys = store.allKeys();
    QStringList before;
    for (const QString& k : keys) before.append(store.value(k).toString());

    child<QPushButton>(*window, name::kStartButton)->click();
    ASSERT_TRUE(window->isRunning());
    QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(window->isRunning());
    EXPECT_FALSE(window->isBusy());
    QTest::qWait(50);
    EXPECT_FALSE(dialogs_.messages().contains(text::kDone));
    expectOnlyWholeResults(out);
    // Fewer than the 40 pictures written shows the run was really cut short.
    EXPECT_LT(QDir(out).entryList(QDir::Files).size(), 40);
    EXPECT_EQ(window->imageList().items(), list);
    EXPECT_EQ(window->rotationDegrees(), QStringLiteral("-180"));
    store.sync();
    QStringList after;
    for (const QString& k : keys) after.append(store.value(k).toString());
    EXPECT_EQ(after, before);
    // Escape with nothing running changes nothing.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(window->imageList().items(), list);
}

// Real Qt dialogs show real report boxes; with quit-on-last-window off, closing the window does
// not end the test's application.
TEST_F(WindowUseTest, ClosingWhileReportsWaitClosesTheWindowAndCancelsTheRun) {
    QtDialogs real;
    auto window = open(real);
    real.setOwner(window.get());
    QGuiApplication::setQuitOnLastWindowClosed(false);
    showActive(*window);
    // Three damaged files give three reports, yet only one may be visible at a time.
    const QString out = fillForALongRun(*window, 3);
    child<QPushButton>(*window, name::kStartButton)->click();
    const auto reportsShown = [] {
        int shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) ++shown;
        return shown;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return reportsShown() > 0; }, 30000));
    // One report at a time, exactly titled, and nothing keeps the window
    // from being closed.
    EXPECT_EQ(reportsShown(), 1);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) {
            EXPECT_EQ(w->windowTitle(), text::kErrorReportTitle);
        }
    // No modal window means the report does not block the main window, so closing it is not
    // refused.
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
    EXPECT_TRUE(window->isRunning());

    // close() returning true means the window accepted closing; the run must already have stopped
    // when it returns, and its reports be gone 50 ms later.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isRunning());
    QTest::qWait(50);
    EXPECT_EQ(reportsShown(), 0);
    // The window is destroyed before the output folder is checked.
    window.reset();
    expectOnlyWholeResults(out);
    // The application title is the window's own; Qt's display name, which
    // the platform would append to every title, stays unset.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
}

// Quitting the application (a session ending) closes the report boxes before
// the window: the run that finished behind a report must not then pop up a
// modal "Done." that nobody can answer.
TEST_F(WindowUseTest, QuittingWithAReportUpAfterTheRunShowsNoDoneBox) {
    // One damaged file gives one report. The wait ends when all 40 pictures exist, and 200 ms more
    // let the run's end reach the window.
    QtDialogs real;
    auto window = open(real);
    real.setOwner(window.get());
    QGuiApplication::setQuitOnLastWindowClosed(false);
    showActive(*window);
    const QString out = fillForALongRun(*window, 1);
    child<QPushButton>(*window, name::kStartButton)->click();
    // Every picture written: the run is over, only its report holds "Done.".
    ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(out).entryList(QDir::Files).size() == 40; },
                                150000));
    QTest::qWait(200);
    bool modalShown = false;
    QTimer watch;
    // Every 20 ms any active modal widget is noted and closed, so a "Done." box cannot hang the
    // test while it is detected.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modalShown = true;
            modal->close();
        }
    });
    watch.start(20);
    // Closing every top-level window stands in for a session ending; afterwards no modal box may
    // have appeared and the window must be hidden.
    QApplication::closeAllWindows();
    QTest::qWait(200);
    EXPECT_FALSE(modalShown);
    EXPECT_FALSE(window->isVisible());
}
