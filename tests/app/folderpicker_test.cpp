// SPDX-License-Identifier: MIT
#include "app/folderpicker.h"

#include <gtest/gtest.h>

#include "app/names.h"
#include "tests/support/scripteddialogs.h"

using namespace tarnwick;

// Trailing separators, single or doubled, are stripped; the root "/" keeps its only one. An empty
// answer comes back empty.
TEST(BrowseForFolder, RootKeepsItsSeparatorOtherFoldersHaveNone) {
    const struct {
        QString answer;
        QString result;
    } table[] = {{"/srv/pictures", "/srv/pictures"},
                 {"/srv/pictures/", "/srv/pictures"},
                 {"/srv/pictures//", "/srv/pictures"},
                 {"/", "/"},
                 {"", ""}};
    for (const auto& row : table) {
        // A fresh dialog script for each row, so each row shows exactly one dialog.
        test::ScriptedDialogs dialogs;
        dialogs.folderAnswers = {row.answer};
        EXPECT_EQ(BrowseForFolder(dialogs, text::kPickFolderPrompt, QStringLiteral("/srv")),
                  row.result)
            << row.answer.toStdString();
        ASSERT_EQ(dialogs.shown.size(), 1);
        EXPECT_EQ(dialogs.shown[0].title, QStringLiteral("Please select folder:"));
        // The start folder is passed to the dialog unchanged.
        EXPECT_EQ(dialogs.startFolders, QStringList{QStringLiteral("/srv")});
    }
}
