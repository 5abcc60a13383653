// SPDX-License-Identifier: MIT
// The real program under a virtual X server: its window appears with the
// title "Tarnwick" at its designed size and closes cleanly when asked.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

TEST(Smoke, TheProgramOpensItsWindowAndClosesCleanly) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    ASSERT_FALSE(xvfbRun.isEmpty()) << "xvfb-run is missing: run scripts/install-deps";
    const QString bin = QStringLiteral(TARNWICK_BIN_DIR);

    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the real X platform, not offscreen
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());

    QProcess run;
    run.setProcessEnvironment(env);
    run.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"),
                        QStringLiteral("-screen 0 1024x768x24"), bin + "/tarnwick-xwindow",
                        QStringLiteral("smoke"), QStringLiteral("Tarnwick"), bin + "/tarnwick"});
    ASSERT_TRUE(run.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    EXPECT_EQ(run.exitCode(), 0) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.startsWith(QStringLiteral("536x604+"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("exit status 0"))) << out.toStdString();
}

// Closing the window as a window manager does while a run's error report is
// up: the report titled exactly "Application Error" does not hold the
// window, the run stops and no partial file stays.
TEST(Smoke, TheWindowClosesWhileAnErrorReportIsUp) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    ASSERT_FALSE(xvfbRun.isEmpty()) << "xvfb-run is missing: run scripts/install-deps";
    const QString bin = QStringLiteral(TARNWICK_BIN_DIR);
    QTemporaryDir work;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.path());

    const QString script = QStringLiteral(
        "\"$1/tarnwick-windowshot\" closing \"$2/shot.png\" & shot=$!\n"
        "\"$1/tarnwick-xwindow\" geometry 'Application Error' 60000 || { kill $shot; exit 3; }\n"
        // The picture is written once the report is up and painted.
        "for _ in $(seq 600); do [ -s \"$2/shot.png\" ] && break; sleep 0.1; done\n"
        "\"$1/tarnwick-xwindow\" close Tarnwick 10000 || { kill $shot; exit 4; }\n"
        "wait $shot\n");
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"),
                        QStringLiteral("-screen 0 1024x768x24"), QStringLiteral("bash"),
                        QStringLiteral("-c"), script, QStringLiteral("closing"), bin, work.path()});
    ASSERT_TRUE(run.waitForFinished(170000));
    const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    EXPECT_EQ(run.exitCode(), 0) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("closed while a report waited"))) << out.toStdString();
}
