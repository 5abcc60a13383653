// SPDX-License-Identifier: MIT
// Filling and editing the list through the window, offscreen, with every
// dialog answered from a script: the add-folder button, drops, removing and
// clearing, moving items by dragging, and the sample files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <functional>
#include <memory>

#include "tests/support/accessrights.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "mainwindow/mainwindow.h"
#include "app/names.h"
#include "imagelist/samplefiles.h"
#include "tests/support/scripteddialogs.h"
#include "app/settings.h"

using namespace tarnwick;

namespace {

// Each test gets its own app folder, work folder and cleared settings store, so values stored by
// an earlier test or run cannot leak in.
class ListEditingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app_.isValid());
        ASSERT_TRUE(work_.isValid());
        QSettings store(QSettings::NativeFormat, QSettings::UserScope,
                        QStringLiteral("Brindlecove"));
        store.clear();
        // sync writes the cleared store out before any window reads its settings.
        store.sync();
    }

    // The window's hooks point its app folder at the temporary app_, fix drawPercent at 1, and
    // record URLs in opened_ instead of opening them. list_ is looked up by its object name and is
    // used by every helper below.
    std::unique_ptr<MainWindow> open() {
        MainWindow::Hooks hooks;
        hooks.appFolder = app_.path();
        hooks.drawPercent = [] { return 1; };
        hooks.openUrl = [this](const QUrl& url) { opened_.append(url); };
        auto window = std::make_unique<MainWindow>(dialogs_, hooks);
        list_ = window->findChild<ImageListView*>(QStringLiteral("ListView1"));
        return window;
    }
    // Shown, so the list has its real size and rows their places.
    std::unique_ptr<MainWindow> openShown() {
        auto window = open();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    static QPushButton* button(QWidget& w, int n) {
        // Buttons are found by object name: here 3 adds a folder, 4 clears the list and 5 loads
        // the samples.
        return w.findChild<QPushButton*>(QStringLiteral("PushButton%1").arg(n));
    }
    static bool settle(MainWindow& window) {
        // Waits up to 30 seconds for the window to stop being busy, running events meanwhile, and
        // returns false on timeout.
        return QTest::qWaitFor([&] { return !window.isBusy(); }, 30000);
    }
    static QString stored(const QString& key) {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope,
                        QStringLiteral("Brindlecove"));
        store.beginGroup(QStringLiteral("Tarnwick"));
        // "<absent>" stands in for an unset key, so an empty stored string can be told apart from
        // no value at all.
        return store.value(key, QStringLiteral("<absent>")).toString();
    }

    // Files and folders below the work folder; names ending in "/" are folders.
    void make(const QStringList& names) const {
        for (const QString& name : names) {
            const QString path = work_.filePath(name);
            if (name.endsWith(QLatin1Char('/'))) {
                ASSERT_TRUE(QDir().mkpath(path));
                continue;
            }
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        }
    }
    QStringList relative(QStringList paths) const {
        for (QString& p : paths) p.replace(work_.path() + QLatin1Char('/'), QString());
        return paths;
    }

    QPoint rowCentre(int row) const {
        // Gives the centre of a row in viewport coordinates. It only means something once the
        // window is shown and laid out.
        return list_->visualRect(list_->model()->index(row, 0)).center();
    }
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held = Qt::LeftButton) const {
        QWidget* viewport = list_->viewport();
        // A move carries no button of its own, while a press or release names the left button.
        // held is the set of buttons still down after the event, which is why releases pass
        // NoButton.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), QPointF(viewport->mapToGlobal(at)), button, held,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }
    // Presses on one row, moves over the others in turn, and lets go.
    void dragRow(int from, const std::vector<int>& over) const {
        mouse(QEvent::MouseButtonPress, rowCentre(from));
        for (int row : over) mouse(QEvent::MouseMove, rowCentre(row));
        // When no rows are crossed, the release happens on the starting row, so the call becomes a
        // plain press and release in place.
        mouse(QEvent::MouseButtonRelease, over.empty() ? rowCentre(from) : rowCentre(over.back()),
              Qt::NoButton);
    }
    bool drop(QMimeData& data) const {
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list_->viewport(), &enter);
        // The drop itself is sent only if the enter event was accepted. The result is true only
        // when both were accepted, and only the copy action is offered.
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list_->viewport(), &dropped);
        return dropped.isAccepted();
    }

    test::ScriptedDialogs dialogs_;
    QTemporaryDir app_;
    QTemporaryDir work_;
    QList<QUrl> opened_;
    ImageListView* list_ = nullptr;
};

// This is the exact text of the prompt that asks for the extension.
const QString kPrompt = QStringLiteral(
    "Enter file extension to load:\n\n"
    "(* for all files, txt for all txt files, doc for all doc files, etc.)");

}  // namespace

TEST_F(ListEditingTest, AddFolderAsksForTheExtensionAndTheFolderAndStoresBoth) {
    make({"pics/b.JPG", "pics/a.jpg", "pics/~lock.jpg", "pics/.hidden.jpg", "pics/notes.txt",
          "pics/Zoo/z.jpg", "pics/old/c.jpg", "pics/old/deeper/d.Jpg", "pics/.cache/e.jpg"});
    const QString pics = work_.filePath("pics");
    auto window = open();
    window->imageList().append(QStringLiteral("/earlier.png"));

    // The answer "JPG" matches in any case, so "a.jpg" and "old/deeper/d.Jpg" are taken too.
    dialogs_.inputAnswers = {"JPG"};
    dialogs_.folderAnswers = {pics};
    button(*window, 3)->click();
    // Straight after the click the gathering is still under way, so the window reports busy and
    // shows the wait cursor until it ends.
    EXPECT_TRUE(window->isBusy());
    EXPECT_EQ(window->cursor().shape(), Qt::WaitCursor);
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
    // The picked folder's own files come first, by name in any case, then its subfolders
    // breadth-first: old, Zoo, then old/deeper. The "~" file, the hidden file and folder, and
    // notes.txt are left out.
    EXPECT_EQ(relative(window->imageList().items()),
              (QStringList{"/earlier.png", "pics/a.jpg", "pics/b.JPG", "pics/old/c.jpg",
                           "pics/Zoo/z.jpg", "pics/old/deeper/d.Jpg"}));
    ASSERT_EQ(dialogs_.shown.size(), 2);
    EXPECT_EQ(dialogs_.shown[0].kind, QStringLiteral("input"));
    EXPECT_EQ(dialogs_.shown[0].text, kPrompt);
    EXPECT_EQ(dialogs_.shown[0].title, QString());  // the application's title
    EXPECT_EQ(dialogs_.shown[1].kind, QStringLiteral("folder"));
    EXPECT_EQ(dialogs_.shown[1].title, QStringLiteral("Please select folder:"));
    // The first prompt defaults to "jpg" with nothing stored, and the first picker starts from an
    // empty folder.
    EXPECT_EQ(dialogs_.inputDefaults, QStringList{"jpg"});
    EXPECT_EQ(dialogs_.startFolders, QStringList{QString()});
    EXPECT_EQ(stored("Extension"), QStringLiteral("JPG"));
    EXPECT_EQ(stored("LastFolder"), pics);

    // "*" takes every file of the tree; a folder cancelled after the answer
    // keeps the answer; a cancelled prompt stores nothing and shows no picker.
    window->imageList().clear();
    dialogs_.shown.clear();
    // Three clicks are scripted: "*" with pics/old, then "png" with a cancelled picker, then an
    // empty answer that cancels the prompt itself.
    dialogs_.inputAnswers = {"*", "png", ""};
    dialogs_.folderAnswers = {work_.filePath("pics/old"), ""};
    button(*window, 3)->click();
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(relative(window->imageList().items()),
              (QStringList{"pics/old/c.jpg", "pics/old/deeper/d.Jpg"}));
    button(*window, 3)->click();
    // Cancelling the picker after answering "png" still stores "png" but keeps the earlier
    // LastFolder.
    EXPECT_EQ(stored("Extension"), QStringLiteral("png"));
    EXPECT_EQ(stored("LastFolder"), work_.filePath("pics/old"));
    button(*window, 3)->click();
    EXPECT_EQ(stored("Extension"), QStringLiteral("png"));
    // Each prompt's default is the extension stored before it: "jpg" at first, then "JPG", "*" and
    // "png". The cancelled prompt leaves "png" in place.
    EXPECT_EQ(dialogs_.inputDefaults, (QStringList{"jpg", "JPG", "*", "png"}));
    // Only three pickers appear, each starting at the last stored folder. The prompt cancelled on
    // the third click shows none.
    EXPECT_EQ(dialogs_.startFolders, (QStringList{QString(), pics, work_.filePath("pics/old")}));
    EXPECT_EQ(dialogs_.messages(), QStringList());
    EXPECT_FALSE(window->isBusy());
}

TEST_F(ListEditingTest, AddFolderSkipsFoldersThatCannotBeReadWithoutAMessage) {
    make({"tree/a.jpg", "tree/shut/b.jpg", "tree/zz/c.jpg"});
    test::WithoutReadOverride rights;  // before the window starts its worker
    const bool unreadable = test::makeUnreadable(work_.filePath("tree/shut"));
    auto window = open();
    dialogs_.inputAnswers = {"jpg"};
    dialogs_.folderAnswers = {work_.filePath("tree")};
    button(*window, 3)->click();
    // The folder's rights are restored straight after settle and before any assert or skip, so the
    // temporary tree can still be removed.
    const bool settled = settle(*window);
    test::makeReadable(work_.filePath("tree/shut"));
    if (!unreadable) GTEST_SKIP() << "cannot make a folder unreadable here";
    ASSERT_TRUE(settled);
    // The files in "shut" are silently missing, "zz" after it is still entered, and no message is
    // shown.
    EXPECT_EQ(relative(window->imageList().items()), (QStringList{"tree/a.jpg", "tree/zz/c.jpg"}));
    EXPECT_EQ(dialogs_.messages(), QStringList());
}

TEST_F(ListEditingTest, DropsAppendFilesAsGivenAndGatherFoldersButRefuseOtherData) {
    make({"in/b.png", "in/a.jpg", "in/~x.jpg", "in/sub/c.txt", "two/d.bmp", "~temp.jpg"});
    auto window = open();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(work_.filePath("~temp.jpg")),
                   QUrl::fromLocalFile(work_.filePath("in")),
                   QUrl::fromLocalFile(work_.filePath("two")),
                   QUrl::fromLocalFile(work_.filePath("~temp.jpg"))});
    // Files are appended exactly as given, including both copies of "~temp.jpg". Folders are
    // gathered whole with files of every extension, skipping only names like "in/~x.jpg", in the
    // drop's order.
    ASSERT_TRUE(drop(files));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(relative(window->imageList().items()),
              (QStringList{"~temp.jpg", "in/a.jpg", "in/b.png", "in/sub/c.txt", "two/d.bmp",
                           "~temp.jpg"}));

    QMimeData text;
    text.setText(work_.filePath("in/a.jpg"));
    QMimeData remote;
    remote.setUrls({QUrl(QStringLiteral("https://example.com/a.jpg"))});
    // Plain text and web addresses are refused at drag enter, so the list keeps its six items.
    EXPECT_FALSE(drop(text));
    EXPECT_FALSE(drop(remote));
    EXPECT_EQ(window->imageList().count(), 6);
    EXPECT_EQ(dialogs_.messages(), QStringList());
}

TEST_F(ListEditingTest, DeleteDoubleClickAndClearRemoveButNotWhileBusy) {
    // Each action runs on A, B, C twice, once while busy and once idle. While busy the list stays
    // as it was. Idle, Delete removes the selected row, does nothing with no selection, Backspace
    // does nothing, a double-click removes that row, and Clear empties the list.
    enum Action { Delete, OtherKey, DoubleClick, Clear };
    const struct {
        Action action;
        int selected;
        QStringList after;
    } table[] = {
        {Delete, 1, {"A", "C"}},
        {Delete, -1, {"A", "B", "C"}},
        {OtherKey, 1, {"A", "B", "C"}},
        {DoubleClick, 2, {"A", "B"}},
        {Clear, 0, {}},
    };
    auto window = openShown();
    for (const auto& row : table) {
        for (bool busy : {true, false}) {
            SCOPED_TRACE(testing::Message() << "action " << row.action << " busy " << busy);
            window->imageList().clear();
            window->imageList().append(QStringList{"A", "B", "C"});
            list_->clearSelection();
            if (row.selected >= 0) list_->selectRow(row.selected);
            // setBusy forces the busy state directly, with no gathering actually running.
            window->setBusy(busy);
            switch (row.action) {
                case Delete:
                    QTest::keyClick(list_, Qt::Key_Delete);
                    break;
                case OtherKey:
                    QTest::keyClick(list_, Qt::Key_Backspace);
                    break;
                case DoubleClick:
                    QTest::mouseDClick(list_->viewport(), Qt::LeftButton, {},
                                       rowCentre(row.selected));
                    break;
                case Clear:
                    button(*window, 4)->click();
                    break;
            }
            // Busy is switched off before the check, so the next pass starts idle.
            window->setBusy(false);
            const QStringList unchanged{"A", "B", "C"};
            EXPECT_EQ(window->imageList().items(), busy ? unchanged : row.after);
        }
    }
    window->imageList().clear();
    // Delete and Clear on an empty list must not raise a message.
    QTest::keyClick(list_, Qt::Key_Delete);
    button(*window, 4)->click();
    EXPECT_EQ(dialogs_.messages(), QStringList());
}

TEST_F(ListEditingTest, RemovingIsRefusedWhileAFolderIsGathered) {
    make({"pics/a.jpg"});
    auto window = openShown();
    window->imageList().append(QStringList{"A", "B"});
    list_->selectRow(0);
    dialogs_.inputAnswers = {"jpg"};
    dialogs_.folderAnswers = {work_.filePath("pics")};
    button(*window, 3)->click();
    // Both the Delete key and Clear arrive while the folder is still being gathered, so both are
    // refused.
    QTest::keyClick(list_, Qt::Key_Delete);
    button(*window, 4)->click();
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(relative(window->imageList().items()), (QStringList{"A", "B", "pics/a.jpg"}));
    QTest::keyClick(list_, Qt::Key_Delete);
    // Once idle, Delete takes the still-selected row 0, which is "A".
    EXPECT_EQ(relative(window->imageList().items()), (QStringList{"B", "pics/a.jpg"}));
}

// As the pointer crosses each row, the dragged text swaps with that row's text. Dragging row 0
// over 1, 2 and 3 therefore walks "A" to the end, while jumping straight to 3 swaps only rows 0
// and 3. The selection follows the dragged item. Across equal texts nothing swaps and the
// selection stays at row 0.
TEST_F(ListEditingTest, DraggingAnItemExchangesTextsAsThePointerCrossesItems) {
    const struct {
        QStringList before;
        int from;
        std::vector<int> over;
        QStringList after;
        int selected;
    } table[] = {
        {{"A", "B", "C", "D"}, 0, {1, 2, 3}, {"B", "C", "D", "A"}, 3},
        {{"A", "B", "C", "D"}, 0, {3}, {"D", "B", "C", "A"}, 3},
        {{"A", "B", "C", "D"}, 3, {2, 1}, {"A", "D", "B", "C"}, 1},
        {{"A", "A", "B"}, 0, {1}, {"A", "A", "B"}, 0},  // equal texts stay
    };
    auto window = openShown();
    for (const auto& row : table) {
        SCOPED_TRACE(row.before.join(' ').toStdString() + " from " + std::to_string(row.from));
        window->imageList().clear();
        window->imageList().append(row.before);
        dragRow(row.from, row.over);
        EXPECT_EQ(window->imageList().items(), row.after);
        EXPECT_EQ(list_->selectedRow(), row.selected);
    }

    // Moving without a pressed button moves nothing.
    mouse(QEvent::MouseMove, rowCentre(0), Qt::NoButton);
    // With no button held after the last drag, these moves leave the items as they are.
    mouse(QEvent::MouseMove, rowCentre(2), Qt::NoButton);
    EXPECT_EQ(window->imageList().items(), (QStringList{"A", "A", "B"}));
}

// Without "drag.ico" in the app folder, a press shows a closed hand and the release takes it away.
// The file is written after the window opened, yet the next press uses it as a bitmap cursor, so
// the picture is looked for at each press.
TEST_F(ListEditingTest, TheDragPointerIsTheProgramsPictureElseAClosedHand) {
    auto window = openShown();
    window->imageList().append(QStringList{"A", "B"});
    mouse(QEvent::MouseButtonPress, rowCentre(0));
    EXPECT_EQ(list_->viewport()->cursor().shape(), Qt::ClosedHandCursor);
    mouse(QEvent::MouseButtonRelease, rowCentre(0), Qt::NoButton);
    EXPECT_NE(list_->viewport()->cursor().shape(), Qt::ClosedHandCursor);

    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(app_.filePath(QStringLiteral("drag.ico")), "ico"));
    mouse(QEvent::MouseButtonPress, rowCentre(1));
    EXPECT_EQ(list_->viewport()->cursor().shape(), Qt::BitmapCursor);
    mouse(QEvent::MouseButtonRelease, rowCentre(1), Qt::NoButton);
}

TEST_F(ListEditingTest, ARemovedItemIsNeverMovedLater) {
    auto window = openShown();
    window->imageList().append(QStringList{"A", "B", "C"});
    // This press and release on row 0 selects it, so the Delete key then removes "A".
    dragRow(0, {});
    QTest::keyClick(list_, Qt::Key_Delete);
    ASSERT_EQ(window->imageList().items(), (QStringList{"B", "C"}));
    // A press below the last item starts no new drag.
    mouse(QEvent::MouseButtonPress, {20, list_->viewport()->height() - 3});
    mouse(QEvent::MouseMove, rowCentre(1));
    mouse(QEvent::MouseMove, rowCentre(0));
    mouse(QEvent::MouseButtonRelease, rowCentre(0), Qt::NoButton);
    EXPECT_EQ(window->imageList().items(), (QStringList{"B", "C"}));
}

TEST_F(ListEditingTest, DraggingToTheBottomEdgeScrollsAndCarriesTheItemAlong) {
    auto window = openShown();
    QStringList items;
    // Sixty items overflow the shown list, so the vertical bar gets a range to scroll.
    for (int i = 0; i < 60; ++i)
        items.append(QStringLiteral("item%1").arg(i, 2, 10, QLatin1Char('0')));
    window->imageList().append(items);
    QScrollBar* bar = list_->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }));
    ASSERT_EQ(bar->value(), 0);

    // Down pixel by pixel, as a hand moves, to rest at the bottom edge.
    const int height = list_->viewport()->height();
    mouse(QEvent::MouseButtonPress, rowCentre(0));
    // The pointer moves one pixel at a time down to two pixels above the bottom edge, so every row
    // on the way is crossed in turn.
    for (int y = rowCentre(0).y(); y <= height - 2; ++y) mouse(QEvent::MouseMove, {20, y});
    // Held at the edge, the view keeps scrolling on its own. The wait allows up to 10 seconds for
    // five or more rows to scroll.
    const bool scrolled = QTest::qWaitFor([&] { return bar->value() >= 5; }, 10000);
    mouse(QEvent::MouseButtonRelease, {20, height - 2}, Qt::NoButton);
    ASSERT_TRUE(scrolled);

    // item00 travelled down; everything it passed moved up by one, in order.
    const QStringList after = window->imageList().items();
    const int at = static_cast<int>(after.indexOf(QStringLiteral("item00")));
    EXPECT_GT(at, 5);
    EXPECT_EQ(list_->selectedRow(), at);
    // item00 must have moved down past row 5 with the selection on it. Every item it passed moved
    // up one, so the rest of the original list with item00 inserted at its new row equals the
    // result.
    QStringList expected = items.mid(1);
    expected.insert(at, QStringLiteral("item00"));
    EXPECT_EQ(after, expected);
}

TEST_F(ListEditingTest, SampleFilesAreRecordedAtFirstStartAndLoadedOnce) {
    const QString samples = app_.filePath(QStringLiteral("Samples"));
    ASSERT_TRUE(QDir().mkpath(samples));
    for (const char* name : {"b.png", "a.jpg"}) {
        QFile f(samples + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString a = samples + "/a.jpg", b = samples + "/b.png";
    auto window = open();
    // At first start the window records the Samples folder's files under "Snapshot", stored
    // scrambled and not as plain text.
    const QString record = stored(QStringLiteral("Snapshot"));
    EXPECT_NE(record, a + "|" + b);
    EXPECT_EQ(UnscrambleText(record, QStringLiteral("plovarin")), a + "|" + b);

    // The three questions are answered No, Yes and No in that order.
    dialogs_.questionAnswers = {false, true, false};
    button(*window, 5)->click();
    // The first click loads both samples in name order. Its question is answered No, so no folder
    // is opened.
    EXPECT_EQ(window->imageList().items(), (QStringList{a, b}));
    ASSERT_EQ(dialogs_.shown.size(), 1);
    EXPECT_EQ(dialogs_.shown[0].kind, QStringLiteral("question"));
    EXPECT_EQ(dialogs_.shown[0].text, text::kSamplesQuestion);
    EXPECT_TRUE(opened_.isEmpty());

    // Already listed: nothing again, but the question still comes; Yes opens
    // the folder.
    button(*window, 5)->click();
    EXPECT_EQ(window->imageList().items(), (QStringList{a, b}));
    // The samples are already listed, so nothing is added again. The Yes answer opens the Samples
    // folder through the openUrl hook.
    EXPECT_EQ(opened_, QList<QUrl>{QUrl::fromLocalFile(samples + "/")});

    // A deleted sample is skipped, a later one never recorded.
    ASSERT_TRUE(QFile::remove(a));
    QFile later(samples + "/c.gif");
    ASSERT_TRUE(later.open(QIODevice::WriteOnly));
    later.close();
    // After clearing, loading skips the deleted "a.jpg" and leaves out "c.gif", which was never
    // recorded.
    button(*window, 4)->click();
    button(*window, 5)->click();
    EXPECT_EQ(window->imageList().items(), QStringList{b});
    window.reset();
    // A fresh window finds the record already stored and leaves it as it was, without "c.gif".
    open();
    EXPECT_EQ(stored(QStringLiteral("Snapshot")), record);
    EXPECT_EQ(dialogs_.messages(), QStringList());
}
