// SPDX-License-Identifier: MIT
#pragma once

#include <deque>

#include <QString>
#include <QStringList>

#include "app/dialogs.h"

namespace tarnwick::test {

// Answers every dialog from a script and records what was shown.
class ScriptedDialogs : public Dialogs {
public:
    // One record per dialog call, appended to `shown` in call order. Text holds the prompt; for
    // "open" it holds the filter, and for "folder" it is empty.
    struct Shown {
        QString kind;  // "message", "question", "input", "open", "folder"
        QString text;
        QString title;
        Icon icon = Icon::None;
        QString details{};  // what a box keeps below its text
    };

    // Each call of the matching kind consumes one answer, front first. When a queue runs out,
    // question returns false and the others return empty values.
    std::deque<bool> questionAnswers;
    std::deque<QString> inputAnswers;
    std::deque<QStringList> openAnswers;
    std::deque<QString> folderAnswers;
    QList<Shown> shown;
    // Both openFiles and pickFolder append here in call order, so entry i belongs to the i-th file
    // or folder dialog, not to shown[i].
    QStringList startFolders;   // the folder each file or folder dialog opened at
    QStringList inputDefaults;  // the text each prompt offered before the user typed

    void message(const QString& text, const QString& title, Icon icon) override {
        shown.append({QStringLiteral("message"), text, title, icon});
    }
    // Recorded as a "message" with an empty title and no icon, so messages() lists it too.
    void messageWithDetails(const QString& text, const QString& details) override {
        shown.append({QStringLiteral("message"), text, QString(), Icon::None, details});
    }
    bool question(const QString& text, const QString& title) override {
        shown.append({QStringLiteral("question"), text, title, Icon::None});
        return take(questionAnswers, false);
    }
    QString inputText(const QString& prompt, const QString& title,
                      const QString& defaultText) override {
        shown.append({QStringLiteral("input"), prompt, title, Icon::None});
        inputDefaults.append(defaultText);
        return take(inputAnswers, QString());
    }
    QStringList openFiles(const QString& title, const QString& filter,
                          const QString& startFolder) override {
        shown.append({QStringLiteral("open"), filter, title, Icon::None});
        startFolders.append(startFolder);
        return take(openAnswers, QStringList());
    }
    QString pickFolder(const QString& title, const QString& startFolder) override {
        shown.append({QStringLiteral("folder"), QString(), title, Icon::None});
        startFolders.append(startFolder);
        return take(folderAnswers, QString());
    }

    // Only the text of "message" entries, in the order shown; questions, prompts and file dialogs
    // are left out.
    QStringList messages() const {
        QStringList out;
        for (const Shown& s : shown)
            if (s.kind == QLatin1String("message")) out.append(s.text);
        return out;
    }

private:
    // Copies the front before popping it, since a reference to it would not outlive pop_front.
    template <class T>
    static T take(std::deque<T>& q, T fallback) {
        if (q.empty()) return fallback;
        T v = q.front();
        q.pop_front();
        return v;
    }
};

}  // namespace tarnwick::test
