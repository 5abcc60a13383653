// SPDX-License-Identifier: MIT
// Gathers a folder tree as the window's add-folder button does, through the
// same list filler and into the same list model, and prints how many items
// arrived and how long it took:
//   tarnwick-gather-bench FOLDER [EXTENSION]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <cstdio>

#include "app/errorreport.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/listfiller.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: tarnwick-gather-bench FOLDER [EXTENSION]\n");
        return 2;
    }
    const QString extension = args.size() == 3 ? args[2] : QStringLiteral("jpg");

    tarnwick::ImageListModel list;
    tarnwick::ListFiller filler(list);
    int failures = 0;
    QObject::connect(&filler, &tarnwick::ListFiller::failure,
                     [&](const QString& where, int line, const QString& description) {
                         ++failures;
                         std::fprintf(
                             stderr, "%s\n",
                             qPrintable(tarnwick::errorReportText(description, where, line)));
                     });
    QEventLoop loop;
    QObject::connect(&filler, &tarnwick::ListFiller::activeChanged, &loop, [&](bool active) {
        if (!active) loop.quit();
    });

    QElapsedTimer timer;
    timer.start();
    filler.addFolder(args[1], QStringLiteral("*.") + extension);
    loop.exec();
    const qint64 elapsed = timer.elapsed();

    std::printf("items: %d\n", list.count());
    std::printf("milliseconds: %lld\n", static_cast<long long>(elapsed));
    return failures == 0 ? 0 : 1;
}
