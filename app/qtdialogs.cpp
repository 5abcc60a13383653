// SPDX-License-Identifier: MIT
#include "app/qtdialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <utility>

#include "app/apptitle.h"

namespace tarnwick {

namespace {
// A box without a title of its own carries the application's title.
QString titleOrApplication(const QString& title) {
    return title.isEmpty() ? applicationTitle() : title;
}
}  // namespace

void QtDialogs::message(const QString& text, const QString& title, Icon icon) {
    QMessageBox box(icon == Icon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    titleOrApplication(title), text, QMessageBox::Ok, owner_);
    box.exec();
}

void QtDialogs::messageWithDetails(const QString& text, const QString& details) {
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, owner_);
    // File names are shown as they are, never taken for markup.
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) box.setDetailedText(details);
    box.exec();
}

bool QtDialogs::question(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::NoIcon, titleOrApplication(title), text,
                    QMessageBox::Yes | QMessageBox::No, owner_);
    return box.exec() == QMessageBox::Yes;
}

QString QtDialogs::inputText(const QString& prompt, const QString& title,
                             const QString& defaultText) {
    bool ok = false;
    const QString answer = QInputDialog::getText(owner_, titleOrApplication(title), prompt,
                                                 QLineEdit::Normal, defaultText, &ok);
    return ok ? answer : QString();
}

QStringList QtDialogs::openFiles(const QString& title, const QString& filter,
                                 const QString& startFolder) {
    return QFileDialog::getOpenFileNames(owner_, title, startFolder, filter);
}

QString QtDialogs::pickFolder(const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(owner_, title, startFolder);
}

void QtDialogs::report(const QString& text, const QString& title, std::function<void()> closed) {
    // Not modal: a modal box would keep the window from being closed while
    // a run's reports wait.
    auto* box = new QMessageBox(QMessageBox::Warning, titleOrApplication(title), text,
                                QMessageBox::Ok, owner_);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)] {
        if (closed) closed();
    });
    reports_.removeIf([](const QPointer<QWidget>& gone) { return gone.isNull(); });
    reports_.append(box);
    box->show();
}

void QtDialogs::closeReports() {
    const QList<QPointer<QWidget>> shown = std::exchange(reports_, {});
    for (const QPointer<QWidget>& box : shown) {
        if (box.isNull()) continue;
        // Gone without an answer: nobody waits for it any more.
        box->disconnect();
        delete box.data();
    }
}

}  // namespace tarnwick
