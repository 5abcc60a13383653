// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QSettings>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "app/names.h"

namespace tarnwick {

// The user's stored choices. Values are text; Booleans are written as
// "True"/"False". Every choice is written the moment it changes; one that
// cannot be written is still kept in memory until the object goes. Only a
// regular file is ever read or written, through the guarded reader, so a
// pipe or a device at the file's path neither blocks nor gets replaced.
// A file that is not wholly ours and readable is never written while the
// program starts; the first choice the user makes sets it aside (NAME
// plus ".not-understood") and writes a new one.
class Settings {
  public:
    // What went wrong when the file was read at construction.
    enum class LoadProblem {
        None,
        Unreadable,  // not a regular file, or unreadable: choices hold for the session
        Damaged,     // not understood: what could be was read, the file is kept aside
    };

    Settings();
    ~Settings();

    // Where the choices are kept.
    QString fileName() const;
    LoadProblem loadProblem() const { return loadProblem_; }
    // `handler` runs, with fileName(), when a choice cannot be written.
    // QSettings keeps only the first error it meets, so this happens once
    // at most, and never after a load problem; the choices that could not
    // be written go with the next write that works.
    void onWriteFailure(std::function<void(const QString& file)> handler) {
        writeFailed_ = std::move(handler);
    }
    // `handler` runs once, when a file that was not understood has been set
    // aside as `kept` and a new one written at `file`.
    void onSetAside(std::function<void(const QString& file, const QString& kept)> handler) {
        setAside_ = std::move(handler);
    }
    // While the program starts, writes to a file that was not understood
    // stay in memory: only the user's own choices replace it.
    void setStarting(bool starting) { starting_ = starting; }

    // The stored text, or the key's default when absent.
    QString text(const QString& key) const;
    // The stored text, or `fallback` when absent.
    QString text(const QString& key, const QString& fallback) const;
    void setText(const QString& key, const QString& value);

    // Accepts True/False in any case and numbers (0 is False). Throws
    // std::runtime_error("Type mismatch") for anything else, so a hand-edited
    // file is reported rather than silently read as False.
    bool boolean(const QString& key) const;
    void setBoolean(const QString& key, bool value);

    bool contains(const QString& key) const;

    // The default of every key of the table; "Text1" defaults to the desktop
    // folder (or home when there is none) with a trailing "/".
    static QString defaultText(const QString& key);
    static QString desktopFolder();

    static bool parseBoolean(const QString& text, bool* ok);
    static QString booleanText(bool value) {
        return value ? QStringLiteral("True") : QStringLiteral("False");
    }

  private:
    void openStore();
    void setAsideAndWrite();

    QString fileName_;
    std::unique_ptr<QSettings> store_;  // none while the file is not to be written
    QMap<QString, QString> values_;     // the choices while there is no store
    LoadProblem loadProblem_ = LoadProblem::None;
    bool starting_ = false;
    bool setAsideTried_ = false;
    std::function<void(const QString&)> writeFailed_;
    std::function<void(const QString&, const QString&)> setAside_;
};

}  // namespace tarnwick
