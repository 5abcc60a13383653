// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include "app/errorreport.h"
#include "imagelist/addfiles.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "tests/support/scripteddialogs.h"

using namespace tarnwick;

// The model starts with no columns and addColumn adds the single header. append takes either one
// text or a list and keeps every item in arrival order, so the repeated "/b.jpg" stays as a third
// row.
TEST(ImageList, KeepsOrderAndDuplicatesUnderItsSingleColumn) {
    ImageListModel list;
    EXPECT_EQ(list.columnCount(), 0);
    list.addColumn(QStringLiteral("Image File(s)"));
    list.append(QStringLiteral("/b.jpg"));
    list.append(QStringList{"/a.jpg", "/b.jpg"});
    EXPECT_EQ(list.items(), (QStringList{"/b.jpg", "/a.jpg", "/b.jpg"}));
    EXPECT_EQ(list.columnCount(), 1);
    EXPECT_EQ(list.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Image File(s)"));
    EXPECT_EQ(list.data(list.index(1, 0)).toString(), QStringLiteral("/a.jpg"));
    // Rows are shown read-only, because their flags leave out ItemIsEditable.
    EXPECT_FALSE(list.flags(list.index(1, 0)) & Qt::ItemIsEditable);
}

TEST(ImageList, AColumnWidenedPastTheViewScrollsSideways) {
    ImageListModel list;
    list.addColumn(QStringLiteral("Image File(s)"));
    list.append(QStringLiteral("/a/very/long/path/") + QString(200, QLatin1Char('x')) + ".jpg");
    ImageListView view;
    view.setImageList(&list);
    view.resize(520, 121);
    view.setColumnWidth(0, 467);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The 467-pixel column fits inside the 520-pixel view, so there is nothing to scroll sideways
    // and the bar's maximum is zero. QTRY_COMPARE keeps polling until the layout has settled.
    QTRY_COMPARE(view.horizontalScrollBar()->maximum(), 0);

    view.header()->resizeSection(0, 2000);  // as dragging the divider does
    // Widening the section to 2000 pixels, past the viewport, must give the horizontal bar a
    // range. The width must also stay exactly as set instead of being squeezed back to fit.
    QTRY_VERIFY(view.horizontalScrollBar()->maximum() > 0);
    EXPECT_EQ(view.columnWidth(0), 2000);
}

TEST(AddImageFiles, AppendsTheChosenFilesAndCancelAddsNothing) {
    test::ScriptedDialogs dialogs;
    // Two scripted answers are queued: the first picks two files, and the second is empty, as a
    // cancelled dialog returns.
    dialogs.openAnswers = {{"//pics//one.jpg", "/pics/two.tif"}, {}};
    ImageListModel list;
    list.append(QStringLiteral("/earlier.png"));
    Trap trap(dialogs, QString::fromLatin1(location::kAddFiles));
    AddImageFiles(dialogs, list, trap);
    AddImageFiles(dialogs, list, trap);
    // The doubled separators in the first answer come out collapsed, giving "/pics/one.jpg". The
    // empty second answer appends nothing after the existing item.
    EXPECT_EQ(list.items(), (QStringList{"/earlier.png", "/pics/one.jpg", "/pics/two.tif"}));
    ASSERT_EQ(dialogs.shown.size(), 2);
    EXPECT_EQ(dialogs.shown[0].kind, QStringLiteral("open"));
    EXPECT_EQ(dialogs.shown[0].title, text::kAddFilesTitle);
    // The designed filter first, then every file, so pictures of other
    // extensions can be chosen too.
    EXPECT_EQ(dialogs.shown[0].text, QStringLiteral("All Pictures (*.bmp *.jpg *.gif *.png *.tif "
                                                    "*.tiff *.heic *.heif *.avif);;All Files (*)"));
    // Neither call, not even the cancelled one, counts as a failure on the trap.
    EXPECT_EQ(trap.failures(), 0);
}
