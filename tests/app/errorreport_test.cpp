// SPDX-License-Identifier: MIT
#include "app/errorreport.h"

#include <gtest/gtest.h>

#include "tests/support/scripteddialogs.h"

using namespace tarnwick;

TEST(ErrorReport, ExactText) {
    // The report layout: description, newline, the location text with "at line N", a blank line,
    // then the request ending in supportAddress().
    const QString expected = QStringLiteral(
                                 "File not found\n"
                                 "in Velmora2021/08/31.Form1.PushButton4_Click at line 100\n\n"
                                 "Please email screenshot of this message to ") +
                             supportAddress();
    EXPECT_EQ(errorReportText(QStringLiteral("File not found"), location::kClearList, 100),
              expected);
    // An empty description starts with the line break, then the literal.
    EXPECT_TRUE(errorReportText(QString(), location::kStartRun, 124)
                    .startsWith(QStringLiteral(
                        "\nin Velmora2021/08/31.Form1.PushButton2_Click at line 124\n\nPlease")));
    EXPECT_FALSE(supportAddress().isEmpty());
}

// Each step's exception becomes one warning dialog, and the trap then runs the next step.
TEST(ErrorReport, TrapReportsEachFailureAndGoesOn) {
    test::ScriptedDialogs dialogs;
    Trap trap(dialogs, QString::fromLatin1(location::kClearList));
    int value = 1;
    bool reachedEnd = false;
    // Succeeds, so value keeps 2 and no dialog is shown.
    trap.step(100, [&] { value = 2; });
    trap.step(102, [&] {
        throw Failure(QStringLiteral("Permission denied"));
        value = 3;  // an assignment that fails leaves its target as it was
    });
    // The thrown message is not checked, only the line in the report.
    const bool held = trap.condition(104, []() -> bool { throw std::runtime_error("Overflow"); });
    trap.step(106, [&] { throw std::runtime_error("Path not found"); });
    trap.step(108, [&] { reachedEnd = true; });

    EXPECT_EQ(value, 2);
    EXPECT_TRUE(held);  // a failing condition counts as held
    EXPECT_TRUE(reachedEnd);
    // Three dialogs, for the throws at 102, 104 and 106. Steps 100 and 108 finish normally.
    ASSERT_EQ(dialogs.shown.size(), 3);
    EXPECT_TRUE(dialogs.shown[0].text.startsWith(QStringLiteral(
        "Permission denied\nin Velmora2021/08/31.Form1.PushButton4_Click at line 102\n\n")));
    EXPECT_TRUE(dialogs.shown[1].text.contains(QStringLiteral("at line 104\n\n")));
    EXPECT_TRUE(dialogs.shown[2].text.startsWith(QStringLiteral("Path not found\n")));
    EXPECT_TRUE(dialogs.shown[2].text.contains(QStringLiteral("at line 106\n\n")));
    for (const auto& s : dialogs.shown) {
        EXPECT_EQ(s.title, QStringLiteral("Application Error"));
        EXPECT_EQ(s.icon, Dialogs::Icon::Warning);
    }
    // The failure count matches the number of dialogs shown.
    EXPECT_EQ(trap.failures(), 3);
}
