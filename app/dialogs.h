// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace tarnwick {

// Every modal question the program asks goes through this interface, so the
// window uses real dialogs and tests answer from a script without blocking.
class Dialogs {
  public:
    enum class Icon { None, Warning };

    virtual ~Dialogs() = default;

    // An OK box. An empty title shows the application title.
    virtual void message(const QString& text, const QString& title = {},
                         Icon icon = Icon::None) = 0;
    // An OK box with the application's title, shown as plain text, whose
    // longer part the user can open below it. This default shows both in
    // one box.
    virtual void messageWithDetails(const QString& text, const QString& details) {
        message(details.isEmpty() ? text : text + QStringLiteral("\n\n") + details);
    }
    // A Yes/No box; true for Yes.
    virtual bool question(const QString& text, const QString& title = {}) = 0;
    // A one-line text prompt; cancel gives the empty text.
    virtual QString inputText(const QString& prompt, const QString& title,
                              const QString& defaultText) = 0;
    // Several existing files; cancel gives an empty list.
    virtual QStringList openFiles(const QString& title, const QString& filter,
                                  const QString& startFolder) = 0;
    // One folder, opening at `startFolder`; cancel gives the empty text.
    virtual QString pickFolder(const QString& title, const QString& startFolder) = 0;

    // A warning box that leaves the window usable, so it can still be
    // closed while reports wait; `closed` runs once the box is gone, by OK
    // or by closeReports. This default shows a modal box and returns after.
    virtual void report(const QString& text, const QString& title, std::function<void()> closed) {
        message(text, title, Icon::Warning);
        if (closed) closed();
    }
    // Takes down every report box still shown, without running `closed`.
    virtual void closeReports() {}
};

}  // namespace tarnwick
