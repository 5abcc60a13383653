// SPDX-License-Identifier: MIT
// Filling and editing the list below the window: listing a folder's files,
// gathering trees off the user-interface thread, drops, the sample record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "tests/support/accessrights.h"
#include "imagelist/addfolder.h"
#include "app/errorreport.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "imagelist/listfiller.h"
#include "app/names.h"
#include "imagelist/samplefiles.h"

using namespace tarnwick;

namespace {

// Tree is a temporary folder that lives as long as the Tree object and is removed with it.
class Tree {
  public:
    Tree() { EXPECT_TRUE(dir_.isValid()); }
    QString path(const QString& relative = {}) const {
        // With no argument this gives the root itself, with no trailing separator; relative()
        // depends on that when it strips the root plus "/".
        return relative.isEmpty() ? dir_.path() : dir_.path() + QLatin1Char('/') + relative;
    }
    // Every name ending in "/" is a folder, every other one a file.
    void make(const QStringList& names) const {
        for (const QString& name : names) {
            if (name.endsWith(QLatin1Char('/'))) {
                ASSERT_TRUE(QDir().mkpath(path(name)));
            } else {
                // A file's parent folders are made first. That result goes unchecked, because a
                // failure still shows up in the open assert below.
                QDir().mkpath(QFileInfo(path(name)).path());
                QFile f(path(name));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
            }
        }
    }
    // Paths below the tree shown relative to it, for readable expectations.
    QStringList relative(QStringList paths) const {
        // Every occurrence of the root plus "/" is removed, so a path outside the tree stays whole
        // and shows up clearly in a failed expectation.
        for (QString& p : paths) p.replace(path() + QLatin1Char('/'), QString());
        return paths;
    }

  private:
    QTemporaryDir dir_;
};

// Waits until the filler has appended everything.
bool settle(ListFiller& filler) {
    // qWaitFor keeps the event loop running between checks, so queued work can still arrive. It
    // gives up after 30 seconds and returns false, which the callers assert on.
    return QTest::qWaitFor([&] { return !filler.isActive(); }, 30000);
}

}  // namespace

// ListFiles lists only the files directly inside the named folder, sorted by name in any case. The
// pattern is also matched in any case.
TEST(ListFiles, MatchesThePatternInAnyCaseAndTakesRegularFilesOnly) {
    Tree tree;
    tree.make(
        {"a.jpg", "B.JPG", "c.jpeg", "noext", ".hidden.jpg", "~lock.jpg", "sub.jpg/", "[ab].jpg"});
    // link.jpg points at a real file and counts as one. dangling.jpg points at nothing and is
    // never listed.
    ASSERT_TRUE(QFile::link(tree.path("a.jpg"), tree.path("link.jpg")));
    ASSERT_TRUE(QFile::link(tree.path("gone.jpg"), tree.path("dangling.jpg")));
    // Across the rows, "~lock.jpg" is kept, so the "~" rule does not apply here. ".hidden.jpg" and
    // the folder "sub.jpg" are always left out. "*.*" also matches "noext", so it lists the same
    // as "*".
    const struct {
        QString pattern;
        QStringList names;
    } table[] = {
        {"*.jpg", {"[ab].jpg", "a.jpg", "B.JPG", "link.jpg", "~lock.jpg"}},
        {"*.*", {"[ab].jpg", "a.jpg", "B.JPG", "c.jpeg", "link.jpg", "noext", "~lock.jpg"}},
        {"*", {"[ab].jpg", "a.jpg", "B.JPG", "c.jpeg", "link.jpg", "noext", "~lock.jpg"}},
        {"?.JP?", {"a.jpg", "B.JPG"}},
        {"*.jpg ", {}},              // used as typed
        {"[ab].jpg", {"[ab].jpg"}},  // brackets are plain characters
        {"*o*x*", {"noext"}},
    };
    // Each pattern is tried on the root with and without a trailing separator, and both forms must
    // list the same names.
    for (const auto& row : table) {
        EXPECT_EQ(ListFiles(tree.path(), row.pattern), row.names) << row.pattern.toStdString();
        EXPECT_EQ(ListFiles(tree.path() + "/", row.pattern), row.names)
            << row.pattern.toStdString();
    }
    // A folder that does not exist lists nothing instead of failing.
    EXPECT_EQ(ListFiles(tree.path("missing"), "*.*"), QStringList());
    // IsFile follows a link to a regular file. It is false for a folder and for a link whose
    // target is gone.
    EXPECT_TRUE(IsFile(tree.path("link.jpg")));
    EXPECT_FALSE(IsFile(tree.path("sub.jpg")));
    EXPECT_FALSE(IsFile(tree.path("dangling.jpg")));
}

TEST(ListFiller, AppendsFolderByFolderAndRequestsInTheirOrder) {
    Tree tree;
    tree.make({"pics/b.JPG", "pics/a.jpg", "pics/~lock.jpg", "pics/.hidden.jpg", "pics/skip.png",
               "pics/old/c.jpg", "pics/New/d.jpg", "pics/New/deeper/e.jpg", "pics/.cache/f.jpg",
               "other/g.txt", "other/x/h.jpg", "loose.tif", "~temp.jpg"});
    ImageListModel list;
    ListFiller filler(list);
    QSignalSpy active(&filler, &ListFiller::activeChanged);
    QSignalSpy failures(&filler, &ListFiller::failure);

    // loose.tif is already in the list before anything is gathered, so everything appended later
    // comes after it.
    list.append(tree.path("loose.tif"));
    filler.addFolder(tree.path("pics"), "*.jpg");
    // A drop: files exactly as given (the "~" rule is only for gathered
    // folders), folders gathered whole with every file, in the drop's order.
    filler.addDropped({tree.path("~temp.jpg"), tree.path("other"), tree.path("loose.tif"),
                       tree.path("pics//old/")});
    // Both requests return at once and leave the filler active. The appending finishes later,
    // which is why the items are read only after settle.
    EXPECT_TRUE(filler.isActive());
    ASSERT_TRUE(settle(filler));

    // The "pics" folder comes first. Its own files are in name order of any case, then its
    // subfolders breadth-first in the same order: New, old, then New/deeper. The "~" file, the
    // hidden file and folder, and the .png are left out. The drop follows in its given order, with
    // loose.tif listed again and "pics//old/" read as pics/old.
    EXPECT_EQ(tree.relative(list.items()),
              (QStringList{"loose.tif", "pics/a.jpg", "pics/b.JPG", "pics/New/d.jpg",
                           "pics/old/c.jpg", "pics/New/deeper/e.jpg", "~temp.jpg", "other/g.txt",
                           "other/x/h.jpg", "loose.tif", "pics/old/c.jpg"}));
    // There are exactly two activeChanged signals even though two requests were queued: one on
    // going active and one on going idle. Back-to-back requests therefore share one busy spell.
    EXPECT_EQ(active.size(), 2);
    EXPECT_TRUE(failures.isEmpty());
}

// The tree has 20 folders of 100 files each. The numbers are zero-padded so text order matches
// number order, for example "f03/007.jpg".
TEST(ListFiller, AppendsALargeTreeInAFewBatches) {
    Tree tree;
    QStringList names;
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 100; ++file)
            names.append(QStringLiteral("f%1/%2.jpg")
                             .arg(folder, 2, 10, QLatin1Char('0'))
                             .arg(file, 3, 10, QLatin1Char('0')));
    tree.make(names);
    ImageListModel list;
    ListFiller filler(list);
    QSignalSpy inserted(&list, &ImageListModel::rowsInserted);
    filler.addFolder(tree.path(), "*.jpg");
    ASSERT_TRUE(settle(filler));
    // The names were built folder by folder in ascending order, so the list must match them
    // exactly.
    EXPECT_EQ(tree.relative(list.items()), names);
    // One insertion per item would lay the view out each time.
    EXPECT_LT(inserted.size(), 20);
}

// Listing a folder while no file descriptors are free: the add-folder button path reports a
// failure, while a drop stays silent. Both paths add nothing.
TEST(ListFiller, AFolderThatCannotBeListedIsReportedForTheButtonOnly) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own runtime needs file descriptors to check and report;
    // with none left it misfires, so this case runs in the plain build only.
    GTEST_SKIP() << "runs out of file descriptors, which the sanitizer runtime cannot bear";
#endif
    Tree tree;
    tree.make({"pics/a.jpg"});
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "button");
        ImageListModel list;
        ListFiller filler(list);
        QSignalSpy failures(&filler, &ListFiller::failure);
        // The worker's thread needs files of its own to start.
        filler.addDropped({tree.path("pics/a.jpg")});
        ASSERT_TRUE(settle(filler));
        // The warm-up item is cleared so that the count checked below shows only what the starved
        // run added.
        list.clear();
        {
            // Inside this scope, opening files is expected to fail with "Too many open files", as
            // the failure text checked below shows.
            const test::NoFreeFiles noFiles;
            if (drop)
                filler.addDropped({tree.path("pics")});
            else
                filler.addFolder(tree.path("pics"), "*.jpg");
            // settle runs inside the scope, so the whole listing happens while descriptors are
            // short.
            ASSERT_TRUE(settle(filler));
        }
        EXPECT_EQ(list.count(), 0);
        if (drop) {
            EXPECT_TRUE(failures.isEmpty());
        } else {
            ASSERT_EQ(failures.size(), 1);
            // A failure carries three arguments: the place it came from, a numeric code (122
            // here), and the system's message text.
            EXPECT_EQ(failures[0][0].toString(), QString::fromLatin1(location::kAddFolder));
            EXPECT_EQ(failures[0][1].toInt(), 122);
            EXPECT_EQ(failures[0][2].toString(), QStringLiteral("Too many open files"));
        }
    }
}

// exchange swaps two items and remove deletes one. Indexes past the end, such as 7 or 9, leave the
// list untouched instead of failing.
TEST(ImageListModel, RemovesClearsAndExchangesTexts) {
    ImageListModel list;
    list.append(QStringList{"A", "B", "C", "D"});
    list.exchange(0, 3);
    EXPECT_EQ(list.items(), (QStringList{"D", "B", "C", "A"}));
    list.remove(1);
    EXPECT_EQ(list.items(), (QStringList{"D", "C", "A"}));
    list.remove(7);
    list.exchange(0, 9);
    EXPECT_EQ(list.items(), (QStringList{"D", "C", "A"}));
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

TEST(ImageListView, TakesOnlyLocalFilesAndNeverAsAMove) {
    ImageListModel list;
    list.addColumn(QStringLiteral("Image File(s)"));
    ImageListView view;
    view.setImageList(&list);
    view.resize(300, 120);
    QSignalSpy dropped(&view, &ImageListView::filesDropped);

    // The helper builds mime data holding only the parts it was given. Empty URLs or empty text
    // are never set, so the "plain text" row carries no URLs at all.
    const auto mime = [](const QList<QUrl>& urls, const QString& text = {}) {
        auto* data = new QMimeData;
        if (!urls.isEmpty()) data->setUrls(urls);
        if (!text.isEmpty()) data->setText(text);
        return data;
    };
    const QUrl a = QUrl::fromLocalFile("/pics/a.jpg"), b = QUrl::fromLocalFile("/pics/b c.png");
    // A drop is accepted only when every URL is a local file and the offered actions include
    // something other than a move. A single web address among local files refuses the whole drop.
    const struct {
        const char* what;
        QMimeData* data;
        Qt::DropActions actions;
        bool accepted;
    } table[] = {
        {"local files", mime({a, b}), Qt::CopyAction | Qt::MoveAction, true},
        {"a link is fine", mime({a}), Qt::LinkAction, true},
        {"a move only", mime({a}), Qt::MoveAction, false},
        {"plain text", mime({}, "/pics/a.jpg"), Qt::CopyAction, false},
        {"a web address too", mime({a, QUrl("https://example.com/x.jpg")}), Qt::CopyAction, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        // The events do not own their data, so the unique_ptr frees each row's mime data at the
        // end of its turn.
        std::unique_ptr<QMimeData> owned(row.data);
        QDragEnterEvent enter({10, 10}, row.actions, row.data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &enter);
        EXPECT_EQ(enter.isAccepted(), row.accepted);
        QDropEvent drop(QPointF(10, 10), row.actions, row.data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &drop);
        EXPECT_EQ(drop.isAccepted(), row.accepted);
        if (row.accepted) {
            // An accepted drop is never carried out as a move, so the dragged files stay where
            // they were.
            EXPECT_NE(drop.dropAction(), Qt::MoveAction);
        }
    }
    // Only the two accepted rows emit filesDropped. The first signal carries the local paths as
    // given, with the space in "b c.png" kept.
    ASSERT_EQ(dropped.size(), 2);
    EXPECT_EQ(dropped[0][0].toStringList(), (QStringList{"/pics/a.jpg", "/pics/b c.png"}));
}

// Each byte of the text's UTF-8 form is added to the key byte at the same position, and the key
// repeats. Sums past 255 drop by 255, so results stay in 1..255. For example, 0xC3 (195) plus "p"
// (112) is 307, giving 52, and 0xA9 (169) plus "l" (108) is 277, giving 22.
TEST(SampleRecord, ScramblesByteCodesWithTheKeyAndBack) {
    const struct {
        QString plain, key, scrambled;
    } table[] = {
        {"a", "d", QString(QChar(197))},                    // 97 + 100
        {"aa", "d\x7f", QString(QChar(197)) + QChar(224)},  // the key cycles
        {"é", "pl", QString(QChar(52)) + QChar(22)},        // UTF-8 C3 A9, wrapping past 255
        {"", "plovarin", ""},
    };
    for (const auto& row : table) {
        EXPECT_EQ(ScrambleText(row.plain, row.key), row.scrambled) << row.plain.toStdString();
        EXPECT_EQ(UnscrambleText(row.scrambled, row.key), row.plain) << row.plain.toStdString();
    }
    // The record has two paths joined by "|" and includes letters outside ASCII, so the round trip
    // covers multi-byte UTF-8.
    const QString record = "/opt/Tärnwick/Samples/Ünïcode ✓.png|/opt/Tärnwick/Samples/b.jpg";
    const QString stored = ScrambleText(record, text::kSampleRecordKey);
    // No scrambled character is ever 0 or above 255.
    for (const QChar c : stored) EXPECT_TRUE(c.unicode() >= 1 && c.unicode() <= 255);
    EXPECT_EQ(UnscrambleText(stored, text::kSampleRecordKey), record);
}

// With no Samples folder the record is empty. Otherwise it holds the files directly inside
// Samples, in name order of any case, joined by "|"; hidden files and anything in subfolders are
// left out.
TEST(SampleRecord, ListsTheSampleFolderAndTellsWhatIsListed) {
    Tree app;
    EXPECT_EQ(sampleRecord(app.path()), QString());
    app.make({"Samples/b.png", "Samples/A.jpg", "Samples/.hidden", "Samples/sub/c.gif"});
    EXPECT_EQ(sampleRecord(app.path()),
              app.path("Samples/A.jpg") + "|" + app.path("Samples/b.png"));

    ImageListModel list;
    list.append(QStringList{"/x/A.jpg", "/x/b.png"});
    // IsInList compares whole texts and is case-sensitive: "/x/a.jpg" does not match "/x/A.jpg",
    // and "/x/b" does not count as a prefix match.
    EXPECT_TRUE(IsInList(list, "/x/b.png"));
    EXPECT_FALSE(IsInList(list, "/x/a.jpg"));
    EXPECT_FALSE(IsInList(list, "/x/b"));
}
