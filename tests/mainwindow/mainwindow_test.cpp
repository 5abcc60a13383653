// SPDX-License-Identifier: MIT
// The main window driven as a user would, offscreen, with every dialog
// answered from a script.
#include "mainwindow/mainwindow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtEndian>
#include <algorithm>
#include <functional>
#include <memory>

#include "app/apptitle.h"
#include "app/errorreport.h"
#include "app/settings.h"
#include "engine/io/nativename.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "mainwindow/layout.h"
#include "tests/support/accessrights.h"
#include "tests/support/scripteddialogs.h"

using namespace tarnwick;
using tarnwick::test::ScriptedDialogs;

namespace {

// Fixture shared by the window tests: each test gets fresh scripted dialogs, a temporary folder
// passed to the window as the program's folder, a temporary work area for pictures and outputs,
// and a list of every address the window asked to open. Table-driven tests call SetUp again per
// row to wipe the stored settings, but SetUp leaves dialogs_ alone, so those rows clear the dialog
// records they check by hand.
class MainWindowTest : public ::testing::Test {
  protected:
    // Wipes the whole user-scope settings store so each window starts as on a first run; the
    // ASSERTs stop the test early if either temporary folder could not be made.
    void SetUp() override {
        ASSERT_TRUE(appFolder_.isValid());
        ASSERT_TRUE(work_.isValid());
        QSettings store(QSettings::NativeFormat, QSettings::UserScope,
                        QStringLiteral("Brindlecove"));
        store.clear();
        // sync pushes the cleared state to storage now, so storedFile and a new window's Settings
        // both see an empty store rather than an earlier row's values.
        store.sync();
    }

    // Opens one window against the broken cursor file the caller left and checks the report; being
    // its own function, a failed ASSERT inside it ends only this call, and the caller's loop still
    // runs its other row.
    void expectBrokenCursorReported();

    // Builds the hooks every test shares: the program folder is the temporary one, opened
    // addresses land in opened_, and adjust runs last so a test can override any of these, as the
    // home-page and engine tests do.
    std::unique_ptr<MainWindow> open(std::function<void(MainWindow::Hooks&)> adjust = {}) {
        MainWindow::Hooks hooks;
        hooks.appFolder = appFolder_.path();
        hooks.drawPercent = [] { return 1; };  // never the home-page visit
        // Records rather than opens, so the home-page test can count visits.
        hooks.openUrl = [this](const QUrl& url) { opened_.append(url); };
        if (adjust) adjust(hooks);
        return std::make_unique<MainWindow>(dialogs_, hooks);
    }

    // Looks a widget up by object name anywhere below window; a miss is recorded as a failure and
    // returns null, so callers that go on to dereference it need their own ASSERT, as the layout
    // loop has.
    template <class T>
    static T* child(QWidget& window, const QString& name) {
        T* widget = window.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    // Option n is the radio button named "Option<n>"; e.g. option(w, 6) is Rotate Image and
    // option(w, 9) is Flip vertically, per the layout table.
    static QRadioButton* option(QWidget& w, int n) {
        return child<QRadioButton>(w, QStringLiteral("Option%1").arg(n));
    }
    static QLineEdit* text1(QWidget& w) { return child<QLineEdit>(w, QStringLiteral("Text1")); }
    static QPushButton* button(QWidget& w, int n) {
        return child<QPushButton>(w, QStringLiteral("PushButton%1").arg(n));
    }

    // What the settings file holds for a key; "<absent>" when nothing.
    static QString stored(const QString& key) {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope,
                        QStringLiteral("Brindlecove"));
        store.beginGroup(QStringLiteral("Tarnwick"));
        return store.value(key, QStringLiteral("<absent>")).toString();
    }
    // Writes through the application's own Settings, so values arrive in the form the window
    // itself reads; used to plant stored values before a window opens.
    static void store(const QString& key, const QString& value) { Settings().setText(key, value); }

    // Writes image under name in the work area; QImage picks the format from the name's suffix, so
    // "scan.bmp" becomes a BMP. A failed save is recorded but the path is still returned.
    QString picture(const QString& name, const QImage& image) const {
        const QString path = work_.filePath(name);
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        return path;
    }
    // Makes the work area's "out" folder and gives it back with a trailing slash, the form the
    // folder button leaves in Text1.
    QString outputFolder() const {
        QDir().mkpath(work_.filePath(QStringLiteral("out")));
        return work_.filePath(QStringLiteral("out")) + QLatin1Char('/');
    }

    // The settings file's section as the user would find it in an editor,
    // its lines after the section's name in name order.
    static QStringList storedFile() {
        // The file lives under XDG_CONFIG_HOME and is named after the same organization SetUp
        // clears; a missing file yields the single line "<no file>" so comparisons fail readably.
        QFile file(QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) +
                   QStringLiteral("/Brindlecove.conf"));
        if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<no file>")};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // Blank lines, including the one after the last newline, are dropped so only key lines
        // count.
        lines.removeAll(QString());
        // Only lines after the first are sorted, keeping the section header on top; the isEmpty
        // guard keeps begin() + 1 from passing end() on an empty file.
        if (!lines.isEmpty()) std::sort(lines.begin() + 1, lines.end());
        return lines;
    }

    // Waits until neither a run nor a gathering holds the window.
    static bool settle(MainWindow& window) {
        // qWaitFor keeps processing events while polling, so the window's own finishing work can
        // run; false after 30 seconds.
        return QTest::qWaitFor([&] { return !window.isBusy(); }, 30000);
    }

    // Waits for the run's closing message.
    bool waitForDone(MainWindow& window) {
        // The run flag is checked once, right after "Done." appears, so a window that says "Done."
        // while still running fails the wait.
        return QTest::qWaitFor(
                   [&] { return dialogs_.messages().contains(QStringLiteral("Done.")); }, 60000) &&
               !window.isRunning();
    }

    // Scripted answers the tests load before a click, and the record of every dialog shown, which
    // most checks read through messages().
    ScriptedDialogs dialogs_;
    // Passed as the program's folder; the optional style sheet x/o.cjs and cursor HAND-M.CUR are
    // planted here.
    QTemporaryDir appFolder_;
    // Holds pictures, the output folder "out", and in some tests the desktop folder and files with
    // raw byte names.
    QTemporaryDir work_;
    QList<QUrl> opened_;
};

// A small picture whose every pixel differs, so any wrong turn shows.
QImage distinctPicture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(40 * x, 60 * y, 10 * (x + y)));
    return image;
}

// The offscreen platform moves no real pointer, so the cursor tests send the move themselves; the
// global position comes from mapToGlobal, no button is held, and sendEvent delivers it before
// returning so the cursor can be checked right after.
void sendMouseMove(QWidget* widget, QPoint at) {
    QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

}  // namespace

// A title with no blank is kept whole. In the last row "A", 45 b's and " c d" make 50 characters;
// both short trailing words go, leaving the 46-character word with no blank left to cut at.
TEST(ApplicationTitle, CutsTrailingWordsOnlyWhereThereAreAny) {
    EXPECT_EQ(applicationTitleFor(QStringLiteral("Tarnwick")), QStringLiteral("Tarnwick"));
    // 31 characters with a blank before the last word: that word goes.
    EXPECT_EQ(applicationTitleFor(QStringLiteral("Tarnwick Batch Image Rotator 21")),
              QStringLiteral("Tarnwick Batch Image Rotator"));
    EXPECT_EQ(applicationTitleFor(QStringLiteral("A") + QString(45, QLatin1Char('b')) +
                                  QStringLiteral(" c d")),
              QStringLiteral("A") + QString(45, QLatin1Char('b')));
}

// Each control of the design must exist with its container, pixel rectangle and caption, the
// window must have one fixed size, and the design table the window is built from must list the
// same controls in the same order, its twip positions converting to these rectangles.
TEST_F(MainWindowTest, LayoutFollowsTheDesign) {
    auto window = open();
    EXPECT_EQ(window->objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(window->size(), QSize(536, 604));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnwick"));
    EXPECT_EQ(applicationTitle(), QStringLiteral("Tarnwick"));

    // Rows follow designedControls() order, which is not numeric: PushButton3 precedes
    // PushButton2, and Option6 precedes the frames inside Frame5.
    const struct {
        const char* name;
        const char* container;
        QRect geometry;
        QString caption;
    } table[] = {
        {"ListView1", "Form1", {8, 8, 520, 121}, {}},
        {"ProgressBar1", "Form1", {8, 569, 520, 27}, "Progress Bar"},
        {"PushButton1", "Form1", {8, 136, 256, 27}, "Add Image File(s)"},
        {"PushButton3", "Form1", {272, 136, 256, 27}, "Add All File(s) In Folder"},
        {"PushButton2", "Form1", {8, 534, 520, 27}, "Start Rotating or Flipping"},
        {"PushButton4", "Form1", {8, 170, 256, 27}, "Clear List"},
        {"PushButton5", "Form1", {272, 170, 256, 27}, "Load Sample/Example Files"},
        {"Frame1", "Form1", {8, 472, 520, 54}, "Save Results To This Folder"},
        {"Text1", "Frame1", {16, 20, 442, 23}, {}},
        {"PushButton6", "Frame1", {464, 20, 40, 23}, "..."},
        {"Frame5", "Form1", {8, 202, 520, 265}, "Two Options"},
        {"Option6", "Frame5", {16, 20, 121, 17}, "Rotate Image"},
        {"Option7", "Frame5", {16, 178, 131, 17}, "Flip Image"},
        {"Frame6", "Frame5", {32, 196, 456, 49}, "Direction"},
        {"Option9", "Frame6", {232, 20, 187, 17}, "Flip vertically (up and down)"},
        {"Option8", "Frame6", {16, 20, 201, 17}, "Flip horizontally (left and right)"},
        {"Frame4", "Frame5", {32, 40, 456, 127}, "Rotation"},
        {"Frame3", "Frame4", {16, 16, 208, 97}, "Degrees"},
        {"Option5", "Frame3", {16, 67, 97, 17}, "270 Degrees"},
        {"Option4", "Frame3", {16, 20, 89, 17}, "90 Degrees"},
        {"Option3", "Frame3", {16, 43, 113, 17}, "180 Degrees"},
        {"Frame2", "Frame4", {232, 16, 208, 97}, "Direction"},
        {"Option2", "Frame2", {16, 43, 131, 17}, "Counterclockwise"},
        {"Option1", "Frame2", {16, 20, 89, 17}, "Clockwise"},
    };
    // The table the window is built from holds exactly these controls.
    ASSERT_EQ(designedControls().size(), std::size(table));
    // Compares by index, so the order of the design table is checked along with its contents.
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(designedControls()[i].objectName, QString::fromLatin1(table[i].name));
        EXPECT_EQ(pixelsFromTwips(designedControls()[i].twips), table[i].geometry);
    }
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto* w = child<QWidget>(*window, QString::fromLatin1(row.name));
        // ASSERT_NE ends the test here, since child() alone only records a miss.
        ASSERT_NE(w, nullptr);
        // The container is the parent widget's object name, e.g. Option1 sits in Frame2, which
        // sits in Frame4 inside Frame5.
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.container));
        EXPECT_EQ(w->geometry(), row.geometry);
        // Which caption is checked depends on the widget's kind: button text, group box title with
        // a white background, or the progress bar's idle text; the list view and Text1 have none.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(b->text(), row.caption);
        }
        if (auto* f = qobject_cast<QGroupBox*>(w)) {
            EXPECT_EQ(f->title(), row.caption);
            // White holds only while no style sheet is loaded; the optional-files test checks that
            // a skin changes it.
            EXPECT_EQ(f->palette().color(QPalette::Window), QColor(Qt::white));
        }
        if (auto* p = qobject_cast<QProgressBar*>(w)) {
            EXPECT_EQ(p->text(), row.caption);
        }
    }

    EXPECT_EQ(window->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(window->font().pointSizeF(), 9.0);
    EXPECT_TRUE(window->font().bold());
    // All six push buttons use a larger bold font than the window's 9-point one.
    for (int n = 1; n <= 6; ++n) {
        EXPECT_EQ(button(*window, n)->font().pointSizeF(), 11.25);
        EXPECT_TRUE(button(*window, n)->font().bold());
    }

    auto* list = child<ImageListView>(*window, QStringLiteral("ListView1"));
    EXPECT_EQ(list->toolTip(),
              QStringLiteral("Drag and drop files here. Double-click item to remove it. Move | "
                             "line to right and out of window to reveal full names."));
    // The list shows one column, with its header and width fixed by the design, and starts empty.
    ASSERT_EQ(list->model()->columnCount(), 1);
    EXPECT_EQ(list->model()->headerData(0, Qt::Horizontal).toString(),
              QStringLiteral("Image File(s)"));
    EXPECT_EQ(list->columnWidth(0), 467);
    EXPECT_EQ(window->imageList().count(), 0);
}

// Walks the focus chain from ListView1 and keeps the first visit of each designed control,
// skipping unnamed or repeated widgets such as frames and viewports; the 200-step cap ends the
// walk if the chain never reaches them all.
TEST_F(MainWindowTest, TabWalksTheControlsInTheDesignedOrder) {
    auto window = open();
    const QStringList expected = {
        "ListView1", "PushButton1", "PushButton3", "PushButton2", "PushButton4", "PushButton5",
        "Text1",     "PushButton6", "Option6",     "Option7",     "Option9",     "Option8",
        "Option5",   "Option4",     "Option3",     "Option2",     "Option1"};
    QStringList walked;
    QWidget* w = child<QWidget>(*window, expected.first());
    // Stops as soon as every expected name has been seen; a control missing from the chain shows
    // up as a shorter walked list.
    for (int i = 0; i < 200 && walked.size() < expected.size(); ++i, w = w->nextInFocusChain())
        if (expected.contains(w->objectName()) && !walked.contains(w->objectName()))
            walked.append(w->objectName());
    EXPECT_EQ(walked, expected);
}

// Runs the first start twice against a desktop folder named in user-dirs.dirs: once with that
// folder present, once with it removed, when the home folder is shown instead. Either way nothing
// is shown, the design's defaults hold, and the stored file matches what start-up writes.
TEST_F(MainWindowTest, FirstStartShowsTheDefaultsAndStoresThem) {
    // The desktop folder is the one the user's folder list names; where that
    // folder does not exist, the home folder takes its place.
    const QString desktop = work_.filePath(QStringLiteral("Schreibtisch"));
    const QString userDirs =
        QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/user-dirs.dirs");
    {
        QFile list(userDirs);
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        // One KEY="path" line, the format of the desktop's user folder list.
        list.write("XDG_DESKTOP_DIR=\"" + QFile::encodeName(desktop) + "\"\n");
    }
    // A shared_ptr built from nullptr with a deleter still calls the deleter when destroyed, so
    // the list file is removed however the test ends.
    const std::shared_ptr<void> removeList(nullptr, [&](void*) { QFile::remove(userDirs); });
    QString home = QDir::homePath();
    // The expected home folder carries a trailing slash, like every folder shown in Text1.
    if (!home.endsWith(QLatin1Char('/'))) home += QLatin1Char('/');

    for (const bool desktopExists : {true, false}) {
        SCOPED_TRACE(desktopExists ? "with a desktop folder" : "without one");
        // Clears the store before each pass; the dialog records are cleared by hand since SetUp
        // keeps them.
        SetUp();
        dialogs_.shown.clear();
        dialogs_.inputDefaults.clear();
        dialogs_.startFolders.clear();
        if (desktopExists)
            ASSERT_TRUE(QDir().mkpath(desktop));
        else
            ASSERT_TRUE(QDir(desktop).removeRecursively());
        // With the folder present Text1 shows ".../Schreibtisch/"; without it, the home path with
        // its slash.
        const QString outputFolder = desktopExists ? desktop + QLatin1Char('/') : home;

        auto window = open();
        EXPECT_TRUE(dialogs_.shown.isEmpty());
        // The defaults: Clockwise, 90 Degrees, Rotate Image and Flip horizontally are on; the flip
        // direction buttons stay disabled while rotating.
        for (int n : {1, 4, 6, 8}) EXPECT_TRUE(option(*window, n)->isChecked()) << n;
        for (int n : {2, 3, 5, 7, 9}) EXPECT_FALSE(option(*window, n)->isChecked()) << n;
        for (int n : {1, 2, 3, 4, 5, 6, 7}) EXPECT_TRUE(option(*window, n)->isEnabled()) << n;
        for (int n : {8, 9}) EXPECT_FALSE(option(*window, n)->isEnabled()) << n;
        // Clockwise 90 is "-90": clockwise gives a negative angle, counterclockwise a positive
        // one, as the option table below shows.
        EXPECT_EQ(window->rotationDegrees(), QStringLiteral("-90"));
        EXPECT_EQ(text1(*window)->text(), outputFolder);
        EXPECT_FALSE(window->engineFailed());
        EXPECT_FALSE(window->isBusy());

        // Restoring the buttons ran their click behaviour, which stored
        // them; the output folder was stored as it was shown, and the
        // record of sample files (there are none) was made. The folders and
        // the extension are stored only once the user has chosen them.
        QStringList firstStart = {"[Tarnwick]",    "Degrees=-90",  "Option1=True",  "Option2=False",
                                  "Option3=False", "Option4=True", "Option5=False", "Option6=True",
                                  "Option7=False", "Option8=True", "Option9=False", "Snapshot="};
        firstStart.append("Text1=" + outputFolder);
        EXPECT_EQ(storedFile(), firstStart);

        // The add-folder prompt offers "jpg" and its picker, like the output
        // folder's, opens where the desktop decides; taking the offer stores
        // it, cancelling the pickers stores nothing.
        dialogs_.inputAnswers = {QStringLiteral("jpg")};
        button(*window, 3)->click();
        button(*window, 6)->click();
        EXPECT_EQ(dialogs_.inputDefaults, QStringList{QStringLiteral("jpg")});
        // Two pickers shown, the add-folder one and the output folder's, each with an empty start
        // folder since none is stored yet.
        EXPECT_EQ(dialogs_.startFolders, (QStringList{QString(), QString()}));
        // "Extension" sorts between "Degrees" and "Option1", so it goes in at index 2 after the
        // header.
        firstStart.insert(2, QStringLiteral("Extension=jpg"));
        EXPECT_EQ(storedFile(), firstStart);
        EXPECT_EQ(text1(*window)->text(), outputFolder);
        EXPECT_EQ(dialogs_.messages(), QStringList());
        EXPECT_TRUE(opened_.isEmpty());
    }
}

// Each row starts a fresh store and window, clicks the buttons in order, and checks the angle and
// the stored keys the clicks touched. The sign comes from the direction, the size from the
// degrees: {5, 2} is 270 then counterclockwise, "270"; {2, 3, 1} ends clockwise at 180, "-180".
// Mode and flip clicks leave "-90" as it was.
TEST_F(MainWindowTest, OptionClicksSetTheAngleAndStoreTheirGroup) {
    const struct {
        std::vector<int> clicks;
        QString degrees;
        std::vector<std::pair<QString, QString>> stored;
    } table[] = {
        {{2}, "90", {{"Option1", "False"}, {"Option2", "True"}, {"Degrees", "90"}}},
        {{5},
         "-270",
         {{"Option3", "False"}, {"Option4", "False"}, {"Option5", "True"}, {"Degrees", "-270"}}},
        {{5, 2}, "270", {{"Option1", "False"}, {"Option2", "True"}, {"Degrees", "270"}}},
        {{2, 3}, "180", {{"Option3", "True"}, {"Option4", "False"}, {"Degrees", "180"}}},
        {{3}, "-180", {{"Option3", "True"}, {"Degrees", "-180"}}},
        {{2, 3, 1}, "-180", {{"Option1", "True"}, {"Option2", "False"}, {"Degrees", "-180"}}},
        {{3, 4}, "-90", {{"Option3", "False"}, {"Option4", "True"}, {"Degrees", "-90"}}},
        {{7}, "-90", {{"Option6", "False"}, {"Option7", "True"}}},
        {{7, 9}, "-90", {{"Option8", "False"}, {"Option9", "True"}}},
        {{7, 9, 8}, "-90", {{"Option8", "True"}, {"Option9", "False"}}},
        {{7, 6}, "-90", {{"Option6", "True"}, {"Option7", "False"}}},
    };
    for (const auto& row : table) {
        SetUp();
        auto window = open();
        std::string trace = "clicks";
        for (int n : row.clicks) {
            trace += ' ' + std::to_string(n);
            option(*window, n)->click();
        }
        // Placed after the clicks so the trace names the whole sequence; it covers only the checks
        // below it.
        SCOPED_TRACE(trace);
        EXPECT_EQ(window->rotationDegrees(), row.degrees);
        // Each listed key must hold its value; keys a row does not list are not checked.
        for (const auto& [key, value] : row.stored)
            EXPECT_EQ(stored(key), value) << key.toStdString();
    }
}

// Choosing flip disables the five rotation buttons and enables the two flip ones, yet every frame
// stays enabled; choosing rotate again restores the rotation buttons with the counterclockwise 270
// choice kept.
TEST_F(MainWindowTest, ModeButtonsEnableOnlyTheirOwnChoicesAndKeepSelections) {
    auto window = open();
    option(*window, 2)->click();
    option(*window, 5)->click();
    option(*window, 7)->click();
    for (int n = 1; n <= 5; ++n) EXPECT_FALSE(option(*window, n)->isEnabled()) << n;
    for (int n : {8, 9}) EXPECT_TRUE(option(*window, n)->isEnabled()) << n;
    for (int n = 1; n <= 6; ++n)
        EXPECT_TRUE(child<QGroupBox>(*window, QStringLiteral("Frame%1").arg(n))->isEnabled());

    option(*window, 6)->click();
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(option(*window, n)->isEnabled()) << n;
    for (int n : {8, 9}) EXPECT_FALSE(option(*window, n)->isEnabled()) << n;
    EXPECT_TRUE(option(*window, 2)->isChecked());
    EXPECT_TRUE(option(*window, 5)->isChecked());
    // Counterclockwise 270 reads "270".
    EXPECT_EQ(window->rotationDegrees(), QStringLiteral("270"));
}

// Each edit of Text1 is stored at once: clearing stores an empty value, not an absent key, and
// every typed character stores the text so far.
TEST_F(MainWindowTest, EveryChangeOfTheOutputFolderIsStored) {
    auto window = open();
    QLineEdit* folder = text1(*window);
    folder->clear();
    EXPECT_EQ(stored(QStringLiteral("Text1")), QString());
    QTest::keyClicks(folder, QStringLiteral("/tm"));
    EXPECT_EQ(stored(QStringLiteral("Text1")), QStringLiteral("/tm"));
    QTest::keyClick(folder, Qt::Key_P);
    EXPECT_EQ(stored(QStringLiteral("Text1")), QStringLiteral("/tmp"));
}

// The first window is destroyed at the closing brace before the second opens, which must restore
// the buttons, their enabled state, the angle and the folder without showing anything; the image
// list is not carried over.
TEST_F(MainWindowTest, ASecondWindowRestoresWhatTheFirstStored) {
    {
        auto first = open();
        option(*first, 2)->click();
        option(*first, 3)->click();
        option(*first, 7)->click();
        option(*first, 9)->click();
        text1(*first)->setText(QStringLiteral("/srv/pictures/"));
        first->imageList().append(QStringLiteral("/x/a.jpg"));
    }
    auto second = open();
    EXPECT_TRUE(dialogs_.shown.isEmpty());
    for (int n : {2, 3, 7, 9}) EXPECT_TRUE(option(*second, n)->isChecked()) << n;
    for (int n : {1, 4, 5, 6, 8}) EXPECT_FALSE(option(*second, n)->isChecked()) << n;
    for (int n = 1; n <= 5; ++n) EXPECT_FALSE(option(*second, n)->isEnabled()) << n;
    for (int n : {8, 9}) EXPECT_TRUE(option(*second, n)->isEnabled()) << n;
    // Counterclockwise then 180 was stored as "180".
    EXPECT_EQ(second->rotationDegrees(), QStringLiteral("180"));
    EXPECT_EQ(text1(*second)->text(), QStringLiteral("/srv/pictures/"));
    EXPECT_EQ(second->imageList().count(), 0);
}

// Replaces the settings file with a folder, once before the window opens and once after, and
// checks that two later writes bring exactly one warning, with the read or save wording to match,
// while the choices still work for the open window.
TEST_F(MainWindowTest, ASettingsFileThatFailsIsToldOnceAndTheChoicesHoldForTheSession) {
    // A folder where the file belongs stops reading and writing, for root
    // too: put there before the start, reading fails; after it, writing.
    const QString file = Settings().fileName();
    for (const bool beforeStart : {true, false}) {
        SCOPED_TRACE(beforeStart ? "before the start" : "after it");
        SetUp();
        dialogs_.shown.clear();
        dialogs_.inputDefaults.clear();
        // Removes any file first, since mkdir fails when the path exists; the ASSERT inside the
        // lambda ends only the lambda.
        const auto breakFile = [&] {
            QFile::remove(file);
            ASSERT_TRUE(QDir().mkdir(file));
        };
        // Guard, as in the first-start test, that removes the folder after each pass so the next
        // SetUp finds a normal store.
        const std::shared_ptr<void> mend(nullptr, [&](void*) { QDir(file).removeRecursively(); });
        if (beforeStart) breakFile();
        auto window = open();
        if (!beforeStart) breakFile();

        // Two choices, each written at once: the angle's buttons, and the
        // extension the add-folder prompt asks for (its picker cancelled).
        // The prompt's second showing offers what the first was told.
        option(*window, 2)->click();
        // The first prompt is answered "png" and the second with an empty string; no folder answer
        // is scripted, so both pickers are cancelled.
        dialogs_.inputAnswers = {QStringLiteral("png"), QString()};
        button(*window, 3)->click();
        button(*window, 3)->click();
        QCoreApplication::processEvents();

        // Only message boxes count; the prompts and pickers are recorded too.
        QList<ScriptedDialogs::Shown> warnings;
        for (const ScriptedDialogs::Shown& shown : std::as_const(dialogs_.shown))
            if (shown.kind == QLatin1String("message")) warnings.append(shown);
        ASSERT_EQ(warnings.size(), 1) << dialogs_.messages().join('|').toStdString();
        EXPECT_EQ(warnings[0].text,
                  (beforeStart ? text::kSettingsNotRead : text::kSettingsNotSaved).arg(file));
        EXPECT_EQ(warnings[0].icon, Dialogs::Icon::Warning);
        EXPECT_TRUE(option(*window, 2)->isChecked());
        EXPECT_EQ(window->rotationDegrees(), QStringLiteral("90"));
        // The second prompt offers "png", the answer to the first, though it could not be stored.
        EXPECT_EQ(dialogs_.inputDefaults, (QStringList{"jpg", "png"}));
        // The folder is still in place: nothing replaced it with a file.
        EXPECT_TRUE(QFileInfo(file).isDir());
    }
}

// A stored angle such as "270" or "-180" is kept; "45", text, "-0" and an empty value fall back to
// "-90", which is then written back, and no message is shown.
TEST_F(MainWindowTest, StoredAngleIsTakenOnlyWhenItIsAQuarterTurn) {
    // With no angle or direction button restored, nothing rewrites the
    // stored angle before it is read.
    const struct {
        QString stored;
        QString expected;
    } table[] = {{"270", "270"},    {"-180", "-180"}, {"45", "-90"},
                 {"banana", "-90"}, {"-0", "-90"},    {"", "-90"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.stored.toStdString());
        SetUp();
        // With every angle and direction button stored off, none is clicked while restoring, so no
        // click handler overwrites Degrees before start-up reads it.
        for (int n = 1; n <= 5; ++n)
            store(QStringLiteral("Option%1").arg(n), QStringLiteral("False"));
        store(QStringLiteral("Degrees"), row.stored);
        auto window = open();
        EXPECT_EQ(window->rotationDegrees(), row.expected);
        EXPECT_EQ(stored(QStringLiteral("Degrees")), row.expected);
        EXPECT_TRUE(dialogs_.shown.isEmpty());
    }
}

// Unreadable stored values for Option1 and Option3 each bring a "Type mismatch" report naming
// start-up, in the order read; the design's checks stay, so the angle is the default "-90".
TEST_F(MainWindowTest, UnreadableStoredOptionsAreReportedAndLeaveTheDesign) {
    // Only buttons read before a neighbour's click rewrites them can be
    // caught unreadable: Option1 and Option3.
    store(QStringLiteral("Option1"), QStringLiteral("perhaps"));
    store(QStringLiteral("Option3"), QStringLiteral("yes please"));
    auto window = open();
    const QStringList messages = dialogs_.messages();
    ASSERT_EQ(messages.size(), 2) << messages.join('|').toStdString();
    // The last argument of errorReportText is the line the report names; the two reads have
    // different lines.
    EXPECT_EQ(messages[0], errorReportText(QStringLiteral("Type mismatch"),
                                           QString::fromLatin1(location::kStartUp), 132));
    EXPECT_EQ(messages[1], errorReportText(QStringLiteral("Type mismatch"),
                                           QString::fromLatin1(location::kStartUp), 136));
    EXPECT_EQ(dialogs_.shown[0].title, QStringLiteral("Application Error"));
    // Option1 and Option4 keep the design's checked state despite the planted values.
    EXPECT_TRUE(option(*window, 1)->isChecked());
    EXPECT_TRUE(option(*window, 4)->isChecked());
    // A click in its group while restoring replaced the unreadable Option3 value with "False".
    EXPECT_EQ(stored(QStringLiteral("Option3")), QStringLiteral("False"));
    EXPECT_EQ(window->rotationDegrees(), QStringLiteral("-90"));
}

TEST_F(MainWindowTest, OptionalFilesBesideTheProgramAreUsed) {
    QDir(appFolder_.path()).mkpath(QStringLiteral("x"));
    QFile skin(appFolder_.filePath(QStringLiteral("x/o.cjs")));
    ASSERT_TRUE(skin.open(QIODevice::WriteOnly));
    skin.write("QPushButton { color: navy; }");
    skin.close();
    // A cursor file: an icon file whose header says cursor and whose entry
    // holds the hot spot where an icon keeps its planes and bit count.
    QImage hand(32, 32, QImage::Format_ARGB32);
    hand.fill(Qt::black);
    QBuffer icon;
    icon.open(QIODevice::WriteOnly);
    ASSERT_TRUE(hand.save(&icon, "ico"));
    QByteArray cursor = icon.data();
    // Icon and cursor files share one header: bytes 2 and 3 hold the type, 1 for icon and 2 for
    // cursor.
    qToLittleEndian<quint16>(2, cursor.data() + 2);
    // The first directory entry begins at byte 6 after the six-byte header; its planes field at
    // byte 10 and bit count at byte 12 hold a cursor's hot spot x and y, here 5 and 7.
    qToLittleEndian<quint16>(5, cursor.data() + 10);
    qToLittleEndian<quint16>(7, cursor.data() + 12);
    QFile cursorFile(appFolder_.filePath(QStringLiteral("HAND-M.CUR")));
    ASSERT_TRUE(cursorFile.open(QIODevice::WriteOnly));
    cursorFile.write(cursor);
    cursorFile.close();

    auto window = open();
    EXPECT_TRUE(dialogs_.shown.isEmpty());
    // The file's text is part of the window's style sheet.
    EXPECT_TRUE(window->styleSheet().contains(QStringLiteral("QPushButton { color: navy; }")));
    // With a style sheet in force the frames no longer get the design's white background.
    EXPECT_NE(
        child<QGroupBox>(*window, QStringLiteral("Frame5"))->palette().color(QPalette::Window),
        QColor(Qt::white));
    // Hovering a push button shows the file's cursor: a bitmap cursor with the planted hot spot.
    sendMouseMove(button(*window, 1), {5, 5});
    EXPECT_EQ(window->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(window->cursor().hotSpot(), QPoint(5, 7));
}

// A cursor file that is not a picture, and one that is a FIFO, must each be reported once at
// start-up and leave the window otherwise working.
TEST_F(MainWindowTest, ABrokenCursorFileIsReportedAndStartUpGoesOn) {
    // Bytes that are no picture, and a FIFO that would block a reader that
    // opened it blindly.
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "bytes");
        SetUp();
        dialogs_.shown.clear();
        const QString path = appFolder_.filePath(QStringLiteral("HAND-M.CUR"));
        // Clears the previous pass's file; mkfifo fails if the path is already taken.
        QFile::remove(path);
        if (fifo) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            QFile broken(path);
            ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
            // The file closes when broken goes out of scope, so the bytes are on disk before the
            // window opens.
            broken.write("not a cursor");
        }
        expectBrokenCursorReported();
    }
}

void MainWindowTest::expectBrokenCursorReported() {
    auto window = open();
    // Exactly one message, naming the start-up procedure; the rest of start-up still ran, so Text1
    // shows the desktop folder.
    ASSERT_EQ(dialogs_.messages().size(), 1);
    EXPECT_TRUE(dialogs_.messages()[0].contains(
        QStringLiteral("in Velmora2021/08/31.Form1.Form_Load at line 108\n")));
    EXPECT_EQ(text1(*window)->text(), Settings::desktopFolder());
    sendMouseMove(button(*window, 1), {5, 5});
    // With no usable file the buttons fall back to the standard pointing hand.
    EXPECT_EQ(window->cursor().shape(), Qt::PointingHandCursor);
}

// Of these rows only a draw of 7 with an address set opens the page, and exactly that address;
// draws of 8 and 1, or an empty address, open nothing.
TEST_F(MainWindowTest, HomePageIsVisitedOnlyOnTheRareDrawAndWhenThereIsAnAddress) {
    const struct {
        int draw;
        QString address;
        bool visited;
    } table[] = {{7, "https://tarnwick.example/", true},
                 {8, "https://tarnwick.example/", false},
                 {1, "https://tarnwick.example/", false},
                 {7, "", false}};
    for (const auto& row : table) {
        opened_.clear();
        // The lambda captures row by reference; the window it configures is destroyed at the end
        // of the same pass.
        auto window = open([&](MainWindow::Hooks& h) {
            h.drawPercent = [&] { return row.draw; };
            h.homePage = row.address;
        });
        EXPECT_EQ(opened_.size(), row.visited ? 1 : 0) << row.draw;
        if (row.visited) {
            EXPECT_EQ(opened_[0], QUrl(row.address));
        }
    }
}

// The pointer turns to a hand over push buttons, to an arrow over a frame, the list or the bare
// window, stays as it was over other controls, and while busy is the wait cursor everywhere until
// the busy state ends.
TEST_F(MainWindowTest, PointerFollowsButtonsFramesAndListButNeverTheBusyState) {
    auto window = open();
    auto* frame5 = child<QWidget>(*window, QStringLiteral("Frame5"));
    auto* list = child<ImageListView>(*window, QStringLiteral("ListView1"));

    sendMouseMove(button(*window, 2), {5, 5});
    EXPECT_EQ(window->cursor().shape(), Qt::PointingHandCursor);
    // Option6 is neither a push button nor a frame, so the hand from PushButton2 stays.
    sendMouseMove(option(*window, 6), {5, 5});  // other controls change nothing
    EXPECT_EQ(window->cursor().shape(), Qt::PointingHandCursor);
    sendMouseMove(frame5, {300, 30});
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
    // The move over PushButton6 sets the hand first, so the arrow below comes from the list
    // itself.
    sendMouseMove(button(*window, 6), {5, 5});
    sendMouseMove(list->viewport(), {5, 5});
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
    // Likewise the hand is set first, so the arrow comes from the bare window.
    sendMouseMove(button(*window, 1), {5, 5});
    sendMouseMove(window.get(), {2, 2});
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);

    window->setBusy(true);
    for (QWidget* over :
         {static_cast<QWidget*>(button(*window, 2)), frame5, static_cast<QWidget*>(window.get())}) {
        sendMouseMove(over, {5, 5});
        EXPECT_EQ(window->cursor().shape(), Qt::WaitCursor) << over->objectName().toStdString();
    }
    // Clearing busy restores the arrow at once, with no further move.
    window->setBusy(false);
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
}

// The folder picker opens at the stored LastFolderDot; its answer goes to Text1 and the store with
// a slash added only when missing, while LastFolderDot keeps the picked folder without a trailing
// slash, the root "/" staying as it is.
TEST_F(MainWindowTest, OutputFolderButtonAddsTheSeparatorOnlyWhenMissing) {
    const struct {
        QString picked;
        QString text1;
        QString remembered;
    } table[] = {{"/srv/out", "/srv/out/", "/srv/out"},
                 {"/", "/", "/"},
                 {"/srv/out/", "/srv/out/", "/srv/out"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.picked.toStdString());
        SetUp();
        // Planted before open so the picker's start folder can be checked.
        store(QStringLiteral("LastFolderDot"), QStringLiteral("/srv/before"));
        auto window = open();
        // Cleared after open so only the picker's showing is counted.
        dialogs_.shown.clear();
        dialogs_.startFolders.clear();
        dialogs_.folderAnswers = {row.picked};
        button(*window, 6)->click();
        ASSERT_EQ(dialogs_.shown.size(), 1);
        EXPECT_EQ(dialogs_.shown[0].kind, QStringLiteral("folder"));
        EXPECT_EQ(dialogs_.shown[0].title, QStringLiteral("Please select folder:"));
        EXPECT_EQ(dialogs_.startFolders, QStringList{QStringLiteral("/srv/before")});
        EXPECT_EQ(text1(*window)->text(), row.text1);
        EXPECT_EQ(stored(QStringLiteral("Text1")), row.text1);
        EXPECT_EQ(stored(QStringLiteral("LastFolderDot")), row.remembered);
    }
}

// With no folder answer scripted the picker is cancelled: Text1 keeps its text, LastFolderDot
// stays unstored and no message appears.
TEST_F(MainWindowTest, CancellingThePickerChangesNothing) {
    auto window = open();
    const QString before = text1(*window)->text();
    button(*window, 6)->click();  // no answer scripted: cancel
    EXPECT_EQ(text1(*window)->text(), before);
    EXPECT_EQ(stored(QStringLiteral("LastFolderDot")), QStringLiteral("<absent>"));
    EXPECT_EQ(dialogs_.messages(), QStringList());
}

// Three clicks: two files, a cancel, then one of the same files again. The list keeps the
// duplicate and cleans the doubled slash; the dialog's filter is recorded as its text.
TEST_F(MainWindowTest, AddImageFilesAppendsEveryChosenFile) {
    auto window = open();
    // One answer per dialog showing, taken in order; the empty list is the cancel.
    dialogs_.openAnswers = {{"/pics//a.jpg", "/pics/b.PNG"}, {}, {"/pics//a.jpg"}};
    button(*window, 1)->click();
    ASSERT_EQ(dialogs_.shown.size(), 1);
    EXPECT_EQ(dialogs_.shown[0].title,
              QStringLiteral("Add File(s) - Hold Ctrl or Shift to select multiple files"));
    EXPECT_EQ(dialogs_.shown[0].text,
              QStringLiteral("All Pictures (*.bmp *.jpg *.gif *.png *.tif *.tiff *.heic *.heif "
                             "*.avif);;All Files (*)"));
    button(*window, 1)->click();  // cancelled
    button(*window, 1)->click();  // the same file again
    // "/pics//a.jpg" is listed as "/pics/a.jpg" both times.
    EXPECT_EQ(window->imageList().items(),
              (QStringList{"/pics/a.jpg", "/pics/b.PNG", "/pics/a.jpg"}));
    EXPECT_EQ(dialogs_.messages(), QStringList());
}

// A start press checks the list first, then that the output folder exists as a folder, then the
// engine, and shows only the first failure; an engine that failed at open is also reported then,
// once.
TEST_F(MainWindowTest, StartValidatesListFolderAndEngineInThatOrder) {
    // A folder that does not exist, with a trailing slash as Text1 would hold.
    const QString missing = work_.filePath(QStringLiteral("missing/"));
    // Serves as the one listed file and, in one row, as an output path that is a file rather than
    // a folder.
    const QString aFile = picture(QStringLiteral("a.png"), distinctPicture(3, 2));
    const struct {
        bool files;
        QString folder;
        bool engine;
        QString message;
    } table[] = {
        {false, missing, false, "No files added."},
        {false, "/", true, "No files added."},
        {true, missing, false, "Folder does not exist. Please select another folder."},
        {true, aFile, true, "Folder does not exist. Please select another folder."},
        {true, "/", false, "GDI+ Initialization Failed."},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.message.toStdString());
        dialogs_.shown.clear();
        auto window =
            open([&](MainWindow::Hooks& h) { h.startEngine = [&] { return row.engine; }; });
        if (!row.engine) {
            EXPECT_TRUE(window->engineFailed());
            EXPECT_EQ(dialogs_.messages(),
                      QStringList{QStringLiteral("GDI+ Initialization Failed.")});
            EXPECT_EQ(dialogs_.shown[0].title, QString());  // the application's title
        }
        // Cleared again so only the start press's messages are compared.
        dialogs_.shown.clear();
        if (row.files) window->imageList().append(aFile);
        text1(*window)->setText(row.folder);
        button(*window, 2)->click();
        // Each press shows exactly one message: the first failing check.
        EXPECT_EQ(dialogs_.messages(), QStringList{row.message});
        EXPECT_FALSE(window->isRunning());
        EXPECT_FALSE(window->isBusy());
    }
}

// Runs four modes over a PNG and a BMP: each output keeps its name and extension with "_rotated"
// or "_flipped" added and holds the expected pixels, and the window returns to idle with the list
// unchanged.
TEST_F(MainWindowTest, ARunWritesEveryFileAndEndsWithDone) {
    const QImage source = distinctPicture(5, 3);
    const QString png = picture(QStringLiteral("photo.png"), source);
    const QString bmp = picture(QStringLiteral("scan.bmp"), source);
    const QString out = outputFolder();

    // The default clockwise 90 matches QTransform's rotate(90) on images, whose y axis points
    // down; {2, 3} is counterclockwise 180; the default flip mirrors left to right, mirrored(true,
    // false).
    const struct {
        std::vector<int> clicks;
        QStringList written;
        QImage expected;
    } table[] = {
        {{},
         {"photo_rotated.png", "scan_rotated.bmp"},
         source.transformed(QTransform().rotate(90))},
        {{2, 3},
         {"photo_rotated.png", "scan_rotated.bmp"},
         source.transformed(QTransform().rotate(180))},
        {{7, 9}, {"photo_flipped.png", "scan_flipped.bmp"}, source.mirrored(false, true)},
        {{7}, {"photo_flipped.png", "scan_flipped.bmp"}, source.mirrored(true, false)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.written.join(' ').toStdString());
        SetUp();
        // Empties the output folder so entryList sees only this row's files.
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        dialogs_.shown.clear();
        auto window = open();
        for (int n : row.clicks) option(*window, n)->click();
        dialogs_.openAnswers = {{png, bmp}};
        button(*window, 1)->click();
        text1(*window)->setText(out);
        // Kept to show the run leaves the list as it found it.
        const QStringList before = window->imageList().items();

        // The run goes on in the background: right after the press the window is running, busy and
        // showing the wait cursor.
        button(*window, 2)->click();
        EXPECT_TRUE(window->isRunning());
        EXPECT_TRUE(window->isBusy());
        EXPECT_EQ(window->cursor().shape(), Qt::WaitCursor);
        button(*window, 2)->click();  // a second press during the run does nothing
        ASSERT_TRUE(waitForDone(*window)) << dialogs_.messages().join('|').toStdString();

        // A single "Done." shows the second press started no second run.
        EXPECT_EQ(dialogs_.messages(), QStringList{QStringLiteral("Done.")});
        // entryList sorts by name, so photo comes before scan.
        EXPECT_EQ(QDir(out).entryList(QDir::Files), row.written);
        for (const QString& name : row.written) {
            const QImage result(out + name);
            // Both sides are converted to RGB32 so the format each file loads in does not matter,
            // only the pixels.
            EXPECT_EQ(result.convertToFormat(QImage::Format_RGB32),
                      row.expected.convertToFormat(QImage::Format_RGB32))
                << name.toStdString();
        }
        auto* bar = child<QProgressBar>(*window, QStringLiteral("ProgressBar1"));
        // Once done the bar resets to 0 with its idle caption.
        EXPECT_EQ(bar->value(), 0);
        EXPECT_EQ(bar->text(), QStringLiteral("Progress Bar"));
        EXPECT_FALSE(window->isBusy());
        EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
        EXPECT_EQ(window->imageList().items(), before);
    }
}

// Names that are not UTF-8, found by Add Folder and by a drop's address,
// are listed and turned into outputs of their own bytes.
TEST_F(MainWindowTest, NamesThatAreNotUtf8AreListedAndTurnedToTheirOwnBytes) {
    // The folder is made with raw mkdir on its encoded name; the files inside are written the same
    // way.
    const QByteArray folder = QFile::encodeName(work_.filePath(QStringLiteral("odd")));
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    // QTemporaryDir cannot remove names that are not UTF-8; rm can.
    const auto removeAll = qScopeGuard([&] { QProcess::execute("rm", {"-rf", work_.path()}); });
    const QString plain = picture(QStringLiteral("plain.png"), distinctPicture(4, 3));
    QFile plainFile(plain);
    ASSERT_TRUE(plainFile.open(QIODevice::ReadOnly));
    const QByteArray png = plainFile.readAll();
    // Four names whose bytes are not valid UTF-8; each becomes "<name>.png" holding the same PNG
    // data.
    const QByteArray names[] = {"a\x80", "b\xff", "c\xc0\xaf", "d\xed\xb0\x80"};
    for (const QByteArray& name : names) {
        const QByteArray path = folder + "/" + name + ".png";
        // O_EXCL makes the open fail if the name exists; the raw path keeps the bytes exactly as
        // given.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        // write returns the count written; anything short fails.
        ASSERT_EQ(::write(fd, png.constData(), std::size_t(png.size())), png.size());
        ::close(fd);
    }
    const QString out = outputFolder();
    auto window = open();
    dialogs_.inputAnswers = {QStringLiteral("png")};
    dialogs_.folderAnswers = {work_.filePath(QStringLiteral("odd"))};
    // Add Folder with extension "png" on the odd folder gathers in the background; all four files
    // must be listed once it settles.
    button(*window, 3)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isBusy(); }, 30000));
    ASSERT_EQ(window->imageList().count(), int(std::size(names)));
    // A drop from a file manager, whose address spells the bytes as %HH.
    const QByteArray dropped = QFile::encodeName(work_.path()) + "/e\xfe.png";
    ASSERT_TRUE(QFile::copy(plain, QStringLiteral("%1/e.png").arg(work_.path())));
    ASSERT_EQ(::rename(QFile::encodeName(work_.filePath(QStringLiteral("e.png"))).constData(),
                       dropped.constData()),
              0);
    QMimeData data;
    // The address spells the byte as %FE; fromEncoded keeps that encoding as given.
    data.setUrls({QUrl::fromEncoded("file://" + QFile::encodeName(work_.path()) + "/e%FE.png")});
    auto* view = window->findChild<ImageListView*>();
    // The view must accept the drag entry before a drop is delivered.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &drop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isBusy(); }, 30000));
    ASSERT_EQ(window->imageList().count(), int(std::size(names)) + 1);
    // toNativeName gives back the listed name's bytes, which must equal the file's real name.
    EXPECT_EQ(io::toNativeName(window->imageList().items().last()), dropped);

    text1(*window)->setText(out);
    button(*window, 2)->click();
    ASSERT_TRUE(waitForDone(*window)) << dialogs_.messages().join('|').toStdString();
    EXPECT_EQ(dialogs_.messages(), QStringList{QStringLiteral("Done.")});
    // Each output is "<name>_rotated.png" in the same bytes; stat succeeds only if that exact name
    // exists.
    for (const QByteArray& name : names) {
        struct stat info {};
        EXPECT_EQ(::stat((QFile::encodeName(out) + name + "_rotated.png").constData(), &info), 0)
            << QByteArray(name).toHex().toStdString();
    }
    struct stat info {};
    EXPECT_EQ(::stat((QFile::encodeName(out) + "e\xfe_rotated.png").constData(), &info), 0);
}

// Three files give whole-percent steps 1·100/3 = 33, 2·100/3 = 66 and 100, then a reset to 0;
// while a step is above 0 the bar's text names the file in work.
TEST_F(MainWindowTest, ProgressShowsThePercentageAndTheFileInWork) {
    const QString out = outputFolder();
    auto window = open();
    for (const char* name : {"one.png", "two.png", "three.png"})
        window->imageList().append(picture(QString::fromLatin1(name), distinctPicture(4, 4)));
    text1(*window)->setText(out);
    auto* bar = child<QProgressBar>(*window, QStringLiteral("ProgressBar1"));
    QList<std::pair<int, QString>> seen;
    // Records each value with the bar's text at the moment it changes.
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
        seen.append({value, bar->text()});
    });
    button(*window, 2)->click();
    ASSERT_TRUE(waitForDone(*window));
    // Files may start in any order on several threads; the count only grows.
    QList<int> values;
    for (const auto& [value, text] : seen) {
        values.append(value);
        // The reset to 0 is left out: its text is the idle caption.
        if (value > 0) {
            EXPECT_TRUE(text.startsWith(QStringLiteral("Processing: "))) << text.toStdString();
        }
    }
    EXPECT_EQ(values, (QList<int>{33, 66, 100, 0}));
}

// With group exclusivity off, Option6 can be unchecked while Option7 stays off; a start then
// writes nothing and says "Done." before the click returns, so no wait is needed.
TEST_F(MainWindowTest, NeitherRotateNorFlipWritesNothingButSaysDone) {
    const QString out = outputFolder();
    auto window = open();
    window->imageList().append(picture(QStringLiteral("a.png"), distinctPicture(2, 2)));
    text1(*window)->setText(out);
    QButtonGroup* modes = option(*window, 6)->group();
    ASSERT_NE(modes, nullptr);
    // An exclusive group will not uncheck its checked button without checking another.
    modes->setExclusive(false);
    option(*window, 6)->setChecked(false);
    button(*window, 2)->click();
    EXPECT_EQ(dialogs_.messages(), QStringList{QStringLiteral("Done.")});
    EXPECT_TRUE(QDir(out).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(window->isRunning());
}

// A listed file that has gone brings one warning report, beginning with its path and naming the
// start procedure, and the run goes on: the other file is written and "Done." follows.
TEST_F(MainWindowTest, AFileThatCannotBeReadIsReportedAndTheRunGoesOn) {
    const QString out = outputFolder();
    auto window = open();
    // Listed but never created.
    const QString missing = work_.filePath(QStringLiteral("gone.png"));
    window->imageList().append(missing);
    window->imageList().append(picture(QStringLiteral("fine.png"), distinctPicture(3, 3)));
    text1(*window)->setText(out);
    button(*window, 2)->click();
    ASSERT_TRUE(waitForDone(*window));

    const QStringList messages = dialogs_.messages();
    ASSERT_EQ(messages.size(), 2) << messages.join('|').toStdString();
    EXPECT_TRUE(messages[0].contains(
        QStringLiteral("\nin Velmora2021/08/31.Form1.PushButton2_Click at line 124\n\n")))
        << messages[0].toStdString();
    EXPECT_TRUE(messages[0].startsWith(missing + QStringLiteral(": ")))
        << messages[0].toStdString();
    EXPECT_EQ(dialogs_.shown[0].title, QStringLiteral("Application Error"));
    EXPECT_EQ(dialogs_.shown[0].icon, Dialogs::Icon::Warning);
    EXPECT_EQ(messages[1], QStringLiteral("Done."));
    EXPECT_EQ(QDir(out).entryList(QDir::Files), QStringList{QStringLiteral("fine_rotated.png")});
}

// Files written with notes on their metadata are said in one box before
// "Done.", in the command line's words; they stay written, never reported as
// failures. A long list keeps its first notes in the box, all in the details.
TEST_F(MainWindowTest, NotesOnWrittenFilesMetadataAreShownBeforeDone) {
    const QString out = outputFolder();
    // A plain JPEG of the distinct picture, made in memory.
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(distinctPicture(16, 16).save(&buffer, "JPEG"));
    }
    // Payload of an APP1 segment: the 29-byte XMP identifier with its NUL, then a 20-byte packet
    // cut short.
    const QByteArray xmp =
        QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta><unclosed";
    // Inserted after the two-byte start-of-image marker: FF E1, then a big-endian length counting
    // itself, 49 + 2 = 51, whose high byte is 0.
    const QByteArray noted =
        jpeg.left(2) + "\xFF\xE1" + char(0) + char(xmp.size() + 2) + xmp + jpeg.mid(2);
    // The note each noted file should bring, after its path.
    const QString note =
        QStringLiteral(": metadata: the XMP packet cannot be read and is kept as it was");
    const QString fine = picture(QStringLiteral("fine.png"), distinctPicture(3, 3));
    // One noted file fits in the box; twelve pass its limit of ten lines, so the first ten are
    // shown with a count of the rest and all twelve in the details.
    for (const int count : {1, 12}) {
        SCOPED_TRACE(count);
        dialogs_.shown.clear();
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        auto window = open();
        QStringList sources{fine};
        for (int i = 0; i < count; ++i) {
            // Named noted00 to noted11; the notes are expected in the order the files are listed.
            sources.append(
                work_.filePath(QStringLiteral("noted%1.jpg").arg(i, 2, 10, QLatin1Char('0'))));
            QFile file(sources.back());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(noted);
        }
        for (const QString& source : sources) window->imageList().append(source);
        text1(*window)->setText(out);
        button(*window, 2)->click();
        ASSERT_TRUE(waitForDone(*window));

        // Noted files are still written: fine.png plus one output per noted file.
        EXPECT_EQ(QDir(out).entryList(QDir::Files).size(), count + 1);
        // Exactly two boxes, the notes and then "Done."; no failure report.
        ASSERT_EQ(dialogs_.shown.size(), 2) << dialogs_.messages().join('|').toStdString();
        const auto& box = dialogs_.shown[0];
        EXPECT_EQ(box.icon, Dialogs::Icon::None);
        EXPECT_TRUE(box.title.isEmpty()) << "the application's title";
        QStringList lines = box.text.split('\n');
        EXPECT_EQ(lines.takeFirst(),
                  QStringLiteral("These files were written, with notes on their metadata:"));
        EXPECT_EQ(lines.takeFirst(), QString());
        QStringList expected;
        // sources[0] is fine.png, which brings no note.
        for (int i = 1; i <= count; ++i) expected.append(sources[i] + note);
        if (count <= 10) {
            EXPECT_EQ(lines, expected);
            EXPECT_TRUE(box.details.isEmpty());
        } else {
            EXPECT_EQ(lines,
                      expected.mid(0, 10) + QStringList{QStringLiteral(
                                                "... and 2 more; the details list every note.")});
            EXPECT_EQ(box.details.split('\n'), expected);
        }
        EXPECT_EQ(dialogs_.shown[1].text, QStringLiteral("Done."));
    }
}

// Closing mid-run stops it at once: the run and busy flags drop during close, no "Done." follows,
// and every file left in the output folder is a complete rotated picture.
TEST_F(MainWindowTest, ClosingDuringARunStopsItWithoutPartialFiles) {
    const QString out = outputFolder();
    auto window = open();
    // Forty copies of a large picture keep the run going long enough to be closed while running.
    const QString big = picture(QStringLiteral("big.png"), distinctPicture(1200, 900));
    for (int i = 0; i < 40; ++i) {
        const QString copy = work_.filePath(QStringLiteral("big%1.png").arg(i));
        ASSERT_TRUE(QFile::copy(big, copy));
        window->imageList().append(copy);
    }
    text1(*window)->setText(out);
    // Otherwise closing the last shown window would end the application's event loop under the
    // test.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    window->show();
    button(*window, 2)->click();
    ASSERT_TRUE(window->isRunning());
    // close returns only after the close is handled, so the flags are checked right after.
    window->close();
    EXPECT_FALSE(window->isRunning());
    EXPECT_FALSE(window->isBusy());
    // Destroys the window, then lets pending events run so a late "Done." would show.
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialogs_.messages().contains(QStringLiteral("Done.")));
    // Whatever was finished is whole; nothing half-written is left behind.
    for (const QString& name : QDir(out).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_TRUE(name.startsWith(QStringLiteral("big")) &&
                    name.endsWith(QStringLiteral("_rotated.png")))
            << name.toStdString();
        // A 1200 by 900 source turned a quarter gives 900 by 1200.
        EXPECT_EQ(QImage(out + name).size(), QSize(900, 1200)) << name.toStdString();
    }
}

// The report a user sees, word for word, for every trapped procedure whose
// failure can be brought about from outside: by a file beside the program, a
// picture that has gone, a system that has no file left to open. The others
// cannot fail short of running out of memory, so no test reaches them:
// - Form_QueryUnload only stops a run and drops the reports still waiting;
// - PushButton1_Click takes the file dialog's answer into the list in memory;
// - PushButton4_Click empties the list in memory;
// - PushButton5_Click reads the stored record and asks whether each file
//   exists, which answers no rather than failing;
// - PushButton6_Click takes the picker's answer and stores it, and a settings
//   file that cannot be written is not reported by the store;
// - GetSubDirectories2016 skips what it cannot read, and a folder that cannot
//   be listed is reported under the add-folder button (the last row).
TEST_F(MainWindowTest, AFailureShowsTheReportNamingItsProcedureAndLine) {
    // The skin path the window looks for; absent except in the Form_Load row.
    const QString skin = appFolder_.filePath(QStringLiteral("x/o.cjs"));
    ASSERT_TRUE(QDir().mkpath(appFolder_.filePath(QStringLiteral("x"))));
    const QString gone = work_.filePath(QStringLiteral("gone.png"));
    const QString pictures = work_.filePath(QStringLiteral("pictures"));
    ASSERT_TRUE(QDir().mkpath(pictures));
    // The full report a user sees: description, location, a blank line and the request to send it
    // to supportAddress().
    const auto report = [](const QString& description, const QString& where) {
        return description + QLatin1Char('\n') + where +
               QStringLiteral("\n\nPlease email screenshot of this message to ") + supportAddress();
    };
    // With no file free the extension and folder cannot be stored either,
    // which is told once, ahead of the report.
    const QString unsaved = text::kSettingsNotSaved.arg(Settings().fileName());
#if defined(__SANITIZE_ADDRESS__)
    // __SANITIZE_ADDRESS__ is defined when building with AddressSanitizer; the file-exhausting row
    // is then skipped.
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif

    // Each row prepares something before open, uses the window, and lists every message expected
    // in order; takesAllFiles marks the row skipped in sanitized builds.
    const struct {
        const char* procedure;
        std::function<void()> beforeStart;
        std::function<void(MainWindow&)> use;
        QStringList messages;
        // Leaves no file to open, which the sanitizers' own runtime cannot
        // bear: this row runs in the plain build only.
        bool takesAllFiles = false;
    } table[] = {
        {"Form_Load",
         // A FIFO as the skin, which would block a reader that opened it blindly.
         [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(skin).constData(), 0600), 0); },
         [](MainWindow&) {},
         {report("Bad file mode", "in Velmora2021/08/31.Form1.Form_Load at line 100")}},
        {"PushButton2_Click",
         [] {},
         [&](MainWindow& window) {
             // gone.png is listed but never made, so reading it fails while the run goes on to
             // "Done.".
             window.imageList().append(gone);
             text1(window)->setText(outputFolder());
             button(window, 2)->click();
             ASSERT_TRUE(waitForDone(window));
         },
         {report(gone + ": No such file or directory",
                 "in Velmora2021/08/31.Form1.PushButton2_Click at line 124"),
          "Done."}},
        {"PushButton3_Click",
         [] {},
         [&](MainWindow& window) {
             // The first gathering starts the thread that does the second.
             dialogs_.inputAnswers = {"jpg", "jpg"};
             // Both gatherings use the same folder; the second runs while no file can be opened.
             dialogs_.folderAnswers = {pictures, pictures};
             button(window, 3)->click();
             ASSERT_TRUE(settle(window));
             // Held over the second click and its wait, released when the lambda returns.
             const test::NoFreeFiles noFreeFiles;
             button(window, 3)->click();
             ASSERT_TRUE(settle(window));
         },
         {unsaved, report("Too many open files",
                          "in Velmora2021/08/31.Form1.PushButton3_Click at line 122")},
         true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.procedure);
        // A skipped row runs nothing, not even SetUp.
        if (row.takesAllFiles && kSanitized) continue;
        SetUp();
        dialogs_.shown.clear();
        // Clears any FIFO from an earlier row so only Form_Load's row has a skin.
        QFile::remove(skin);
        row.beforeStart();
        auto window = open();
        row.use(*window);
        EXPECT_EQ(dialogs_.messages(), row.messages);
        // Finds the first message box other than the settings warning and checks it is the
        // application error with the warning icon.
        const auto shown =
            std::find_if(dialogs_.shown.cbegin(), dialogs_.shown.cend(),
                         [&](const auto& s) { return s.kind == "message" && s.text != unsaved; });
        ASSERT_NE(shown, dialogs_.shown.cend());
        EXPECT_EQ(shown->title, QStringLiteral("Application Error"));
        EXPECT_EQ(shown->icon, Dialogs::Icon::Warning);
    }
    // Leaves the program folder with no skin after the last row.
    QFile::remove(skin);
}
