// SPDX-License-Identifier: MIT
#include "app/settings.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <cerrno>
#include <stdexcept>

#include "app/errorreport.h"
#include "app/smallfile.h"

namespace tarnwick {

namespace {

// A settings file is a few hundred bytes; far more is not ours.
constexpr qint64 kMaxSettingsBytes = 1 << 20;

// Where QSettings keeps the user's file for this store name.
QString settingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QLatin1Char('/') + key::kStoreName + QStringLiteral(".conf");
}

// What a settings file holds, parsed from bytes already read: QSettings
// reads only files, so a private copy is what it opens, never the user's
// path (which could have turned into a pipe or a device meanwhile).
struct Parsed {
    QMap<QString, QString> values;  // our group's, as far as they could be read
    bool understood = false;        // all of it is ours and readable
};

Parsed parse(const QByteArray& bytes) {
    Parsed parsed;
    if (bytes.trimmed().isEmpty()) {
        parsed.understood = true;
        return parsed;
    }
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/tarnwick-settings-XXXXXX.conf"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush()) return parsed;
    QSettings store(copy.fileName(), QSettings::IniFormat);
    const QStringList groups = store.childGroups();
    parsed.understood = store.status() == QSettings::NoError && store.childKeys().isEmpty() &&
                        groups == QStringList{key::kStoreGroup};
    store.beginGroup(key::kStoreGroup);
    for (const QString& k : store.childKeys()) parsed.values.insert(k, store.value(k).toString());
    return parsed;
}

}  // namespace

Settings::Settings() : fileName_(settingsPath()) {
    // Looked at before anything opens it: only a regular file (a link to one
    // included) is ever read or written; a pipe, a device or a folder there
    // leaves the choices for this session only.
    struct stat info {};
    if (::stat(QFile::encodeName(fileName_).constData(), &info) != 0) {
        if (errno != ENOENT) loadProblem_ = LoadProblem::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        loadProblem_ = LoadProblem::Unreadable;
    } else {
        std::optional<QByteArray> bytes;
        try {
            bytes = readSmallFile(fileName_, kMaxSettingsBytes);
        } catch (const Failure&) {
        }
        if (!bytes) {
            loadProblem_ = LoadProblem::Unreadable;
        } else {
            Parsed parsed = parse(*bytes);
            values_ = std::move(parsed.values);
            if (!parsed.understood) loadProblem_ = LoadProblem::Damaged;
        }
    }
    if (loadProblem_ == LoadProblem::None) openStore();
}

Settings::~Settings() = default;

void Settings::openStore() {
    store_ =
        std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, key::kStoreName);
    store_->beginGroup(key::kStoreGroup);
}

QString Settings::fileName() const {
    return fileName_;
}

QString Settings::desktopFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return folder;
}

QString Settings::defaultText(const QString& k) {
    if (k == key::kClockwise || k == key::k90Degrees || k == key::kRotate ||
        k == key::kFlipHorizontal)
        return booleanText(true);
    if (k == key::kCounterclockwise || k == key::k180Degrees || k == key::k270Degrees ||
        k == key::kFlip || k == key::kFlipVertical)
        return booleanText(false);
    if (k == key::kDegrees) return QStringLiteral("-90");
    if (k == key::kOutputFolder) return desktopFolder();
    if (k == key::kExtension) return QStringLiteral("jpg");
    return QString();  // LastFolderDot, LastFolder, Snapshot
}

QString Settings::text(const QString& k) const {
    return text(k, defaultText(k));
}

QString Settings::text(const QString& k, const QString& fallback) const {
    if (!store_) return values_.value(k, fallback);
    const QVariant v = store_->value(k);
    return v.isValid() ? v.toString() : fallback;
}

void Settings::setText(const QString& k, const QString& value) {
    if (!store_) {
        const bool changed = text(k) != value;
        values_.insert(k, value);
        // A file that was not understood is replaced only for a choice the
        // user makes, never by start-up, and only by setting it aside.
        if (loadProblem_ == LoadProblem::Damaged && !starting_ && changed && !setAsideTried_)
            setAsideAndWrite();
        return;
    }
    // The status only ever moves away from NoError, so only that move tells
    // of this write. A file damaged by someone else meanwhile is read as far
    // as it goes and then written in full: not a failure to write.
    const bool fineBefore = store_->status() == QSettings::NoError;
    store_->setValue(k, value);
    store_->sync();
    if (fineBefore && store_->status() == QSettings::AccessError && writeFailed_)
        writeFailed_(fileName_);
}

void Settings::setAsideAndWrite() {
    setAsideTried_ = true;
    // The file a link leads to is the one set aside, so the link stays.
    const QFileInfo link(fileName_);
    const QString file = link.isSymLink() ? link.canonicalFilePath() : fileName_;
    struct stat info {};
    const QByteArray native = QFile::encodeName(file);
    QString kept;
    // Never over another file: a name of its own, then the old one let go.
    if (::lstat(native.constData(), &info) == 0 && S_ISREG(info.st_mode)) {
        for (int n = 1; n <= 100 && kept.isEmpty(); ++n) {
            const QString candidate = file + QStringLiteral(".not-understood") +
                                      (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
            if (::link(native.constData(), QFile::encodeName(candidate).constData()) == 0)
                kept = candidate;
            else if (errno != EEXIST)
                break;
        }
    }
    if (kept.isEmpty() || ::unlink(native.constData()) != 0) {
        if (writeFailed_) writeFailed_(fileName_);
        return;
    }
    openStore();
    for (auto it = values_.cbegin(); it != values_.cend(); ++it)
        store_->setValue(it.key(), it.value());
    store_->sync();
    values_.clear();
    if (setAside_) setAside_(fileName_, kept);
}

bool Settings::parseBoolean(const QString& text, bool* ok) {
    const QString t = text.trimmed();
    *ok = true;
    if (t.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0) return false;
    bool numeric = false;
    const double n = t.toDouble(&numeric);
    if (numeric) return n != 0.0;
    *ok = false;
    return false;
}

bool Settings::boolean(const QString& k) const {
    bool ok = false;
    const bool value = parseBoolean(text(k), &ok);
    if (!ok) throw std::runtime_error("Type mismatch");
    return value;
}

void Settings::setBoolean(const QString& k, bool value) {
    setText(k, booleanText(value));
}

bool Settings::contains(const QString& k) const {
    return store_ ? store_->contains(k) : values_.contains(k);
}

}  // namespace tarnwick
