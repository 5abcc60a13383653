// SPDX-License-Identifier: MIT
// Shows the window in one scene under a real X server and writes a picture
// of the screen around it:
//   tarnwick-windowshot light|dark|run|report|notes OUTPUT.png
// "dark" uses a dark desktop palette; "run" catches a batch in progress;
// "report" catches the first error report of a run; "notes" the box of
// notes on written files' metadata, its details open; "closing" shows a
// report and then waits for the window to be closed from outside, as a
// window manager would, and checks that this stopped the run without
// leaving partial files (exit status 0). Settings should point
// at a throw-away folder (XDG_CONFIG_HOME), as scripts/window-shots does.
#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/names.h"
#include "app/qtdialogs.h"
#include "engine/init.h"
#include "imagelist/imagelistmodel.h"
#include "mainwindow/mainwindow.h"
#include "tests/support/darkpalette.h"

using namespace tarnwick;

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "tarnwick-windowshot: %s\n", what);
    return 1;
}

QWidget* visibleReport() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) return w;
    return nullptr;
}

// Pictures large enough that a run takes a while.
QStringList makePictures(const QString& folder, int count) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 255 / 1600, y * 255 / 1200, 128));
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths.append(folder +
                     QStringLiteral("/holiday-%1.png").arg(i + 1, 3, 10, QLatin1Char('0')));
        image.save(paths.last());
    }
    return paths;
}

// JPEGs whose XMP packet cannot be read: written, with a note each.
QStringList makeNotedPictures(const QString& folder, int count) {
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(70, 130, 180));
        image.save(&buffer, "JPEG");
    }
    const QByteArray xmp =
        QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta><unclosed";
    const QByteArray noted =
        jpeg.left(2) + "\xFF\xE1" + char(0) + char(xmp.size() + 2) + xmp + jpeg.mid(2);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths.append(folder + QStringLiteral("/scan-%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0')));
        QFile file(paths.last());
        if (file.open(QIODevice::WriteOnly)) file.write(noted);
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tarnwick::initializeEngine();
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    const QStringList args = QApplication::arguments();
    if (args.size() != 3)
        return fail("usage: tarnwick-windowshot light|dark|run|report|notes|closing OUT.png");
    const QString scene = args[1];
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (scene == QLatin1String("dark")) QApplication::setPalette(test::darkPalette());

    QTemporaryDir work;
    if (!work.isValid()) return fail("no temporary folder");
    QtDialogs dialogs;
    MainWindow window(dialogs);
    dialogs.setOwner(&window);
    window.move(40, 40);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return fail("the window did not appear");

    auto* output = window.findChild<QLineEdit*>(name::kOutputFolderEdit);
    auto* start = window.findChild<QPushButton*>(name::kStartButton);
    const QString out = work.filePath(QStringLiteral("out"));
    QDir().mkpath(out);
    output->setText(out + QLatin1Char('/'));
    const QString samples = QCoreApplication::applicationDirPath() + file::kSamples;
    for (const QString& name : QDir(samples).entryList(QDir::Files, QDir::Name))
        window.imageList().append(samples + QLatin1Char('/') + name);

    QRect area = window.frameGeometry();
    if (scene == QLatin1String("run")) {
        window.imageList().append(makePictures(work.path(), 40));
        auto* bar = window.findChild<QProgressBar*>(name::kProgress);
        // A quick run can end within one wait, and its closing box is modal:
        // the picture is taken as the bar moves, and the box is closed from a
        // timer, which that box's own loop runs too.
        bool saved = false;
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
            if (saved || value < 15) return;
            bar->repaint();
            saved = window.screen()
                        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        .save(args[2]);
        });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(visibleReport())) box->accept();
        });
        poll.start(20);
        start->click();
        if (!QTest::qWaitFor([&] { return !window.isRunning(); }, 120000))
            return fail("the run did not end");
        if (!saved) return fail("the run showed no progress, or the picture cannot be written");
        std::printf("%s\n", qPrintable(args[2]));
        return 0;
    } else if (scene == QLatin1String("report") || scene == QLatin1String("closing")) {
        window.imageList().clear();
        // Damaged and larger than every picture: a run with several workers
        // takes the largest first, so the report comes while pictures are
        // still in work, however slow the machine.
        const QString damaged = work.filePath(QStringLiteral("damaged-picture.jpg"));
        QFile file(damaged);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(8 << 20, 'x')) != (8 << 20))
            return fail("cannot write the damaged picture");
        file.close();
        window.imageList().append(damaged);
        window.imageList().append(makePictures(work.path(), 20));
        start->click();
        if (!QTest::qWaitFor([] { return visibleReport() != nullptr; }, 60000))
            return fail("no error report appeared");
        area = area.united(visibleReport()->frameGeometry());
    } else if (scene == QLatin1String("notes")) {
        window.imageList().clear();
        window.imageList().append(makeNotedPictures(work.path(), 12));
        // The box is modal: it is looked at, opened, pictured and closed from
        // a timer that runs inside its own event loop; "Done." is closed too.
        bool saved = false;
        int ticks = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(visibleReport());
            if (box == nullptr) return;
            if (box->text() == text::kDone) {
                box->accept();
                return;
            }
            if (++ticks == 2)
                for (QAbstractButton* button : box->buttons())
                    if (box->buttonRole(button) == QMessageBox::ActionRole) button->click();
            if (ticks < 8) return;  // laid out and painted with its details
            const QRect shown = area.united(box->frameGeometry());
            saved = window.screen()
                        ->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height())
                        .save(args[2]);
            box->accept();
        });
        poll.start(100);
        start->click();
        if (!QTest::qWaitFor([&] { return ticks >= 8 && !window.isRunning(); }, 60000))
            return fail("no box of notes appeared");
        if (!saved) return fail("cannot write the picture");
        std::printf("%s\n", qPrintable(args[2]));
        return 0;
    } else if (scene != QLatin1String("light") && scene != QLatin1String("dark")) {
        return fail("unknown scene");
    }
    QTest::qWait(500);  // the last paint after the change
    const QPixmap shot =
        window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (!shot.save(args[2])) return fail("cannot write the picture");
    std::printf("%s\n", qPrintable(args[2]));
    std::fflush(stdout);
    // The report stays up a moment, so its title can be read from outside.
    if (scene == QLatin1String("report")) QTest::qWait(3000);
    if (scene == QLatin1String("closing")) {
        // In the application's own event loop, as the program runs: closing
        // the last window ends it.
        QTimer::singleShot(60000, &app, &QCoreApplication::quit);
        QTimer closed;
        QObject::connect(&closed, &QTimer::timeout, &app, [&window] {
            if (!window.isVisible()) QCoreApplication::quit();
        });
        closed.start(100);
        QApplication::exec();
        if (window.isVisible()) return fail("the window was not closed");
        if (window.isRunning()) return fail("the run goes on after closing");
        if (visibleReport() != nullptr) return fail("a report outlived the window");
        for (const QString& name : QDir(out).entryList(QDir::Files | QDir::Hidden))
            if (QImage(out + QLatin1Char('/') + name).size() != QSize(1200, 1600))
                return fail("a partial file was left behind");
        std::printf("closed while a report waited\n");
        return 0;
    }
    window.close();
    return 0;
}
