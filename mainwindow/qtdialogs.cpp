/*
 * Shows the application's dialogs with Qt's standard boxes, each modal on owner_. Message,
 * question and text boxes fall back to the application's display name when given no title. File
 * and folder pickers pass their title as given.
 */
#include "qtdialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace tarnwick {

namespace {
// A box without a title of its own carries the application's title.
QString titleOrApplication(const QString& title) {
    // An empty title uses the application display name.
    return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
}
}  // namespace

void QtDialogs::message(const QString& text, const QString& title, Icon icon) {
    // Any icon other than Warning shows no icon.
    QMessageBox box(icon == Icon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    titleOrApplication(title), text, QMessageBox::Ok, owner_);
    box.exec();
}

bool QtDialogs::question(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::NoIcon, titleOrApplication(title), text,
                    QMessageBox::Yes | QMessageBox::No, owner_);
    // Escape or closing the box returns something other than Yes, so it counts as no.
    return box.exec() == QMessageBox::Yes;
}

QString QtDialogs::inputText(const QString& prompt, const QString& title,
                             const QString& defaultText) {
    bool ok = false;
    const QString answer = QInputDialog::getText(owner_, titleOrApplication(title), prompt,
                                                 QLineEdit::Normal, defaultText, &ok);
    // On cancel the typed text is dropped and a null QString is returned.
    return ok ? answer : QString();
}

QStringList QtDialogs::openFiles(const QString& title, const QString& filter,
                                 const QString& startFolder) {
    // On cancel Qt returns an empty list.
    return QFileDialog::getOpenFileNames(owner_, title, startFolder, filter);
}

QString QtDialogs::pickFolder(const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(owner_, title, startFolder);
}

}  // namespace tarnwick
