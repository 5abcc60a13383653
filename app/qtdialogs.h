// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/dialogs.h"

namespace tarnwick {

// The real dialogs: message boxes, input boxes and file dialogs, modal over
// the window given by setOwner.
class QtDialogs : public Dialogs {
  public:
    // A null owner shows boxes without a parent window until setOwner supplies one.
    explicit QtDialogs(QWidget* owner = nullptr) : owner_(owner) {}

    void setOwner(QWidget* owner) { owner_ = owner; }

    void message(const QString& text, const QString& title = {}, Icon icon = Icon::None) override;
    void messageWithDetails(const QString& text, const QString& details) override;
    bool question(const QString& text, const QString& title = {}) override;
    QString inputText(const QString& prompt, const QString& title,
                      const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& filter,
                          const QString& startFolder) override;
    QString pickFolder(const QString& title, const QString& startFolder) override;
    void report(const QString& text, const QString& title, std::function<void()> closed) override;
    void closeReports() override;

  private:
    // Guarded: if the owner widget is destroyed this turns null, so later boxes open parentless.
    QPointer<QWidget> owner_;
    // Open report boxes; report drops entries already closed and self-deleted, and closeReports
    // deletes the rest and empties it.
    QList<QPointer<QWidget>> reports_;
};

}  // namespace tarnwick
