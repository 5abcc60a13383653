// SPDX-License-Identifier: MIT
#include "app/settings.h"

#include <QDir>
#include <QStandardPaths>
#include <stdexcept>

namespace tarnwick {

Settings::Settings()
    : store_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                         key::kStoreName)) {
    store_->beginGroup(key::kStoreGroup);
    // The constructor has read the file already.
    if (store_->status() == QSettings::AccessError)
        loadProblem_ = LoadProblem::Unreadable;
    else if (store_->status() == QSettings::FormatError)
        loadProblem_ = LoadProblem::Damaged;
}

Settings::~Settings() = default;

QString Settings::fileName() const {
    return store_->fileName();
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
    const QVariant v = store_->value(k);
    return v.isValid() ? v.toString() : fallback;
}

void Settings::setText(const QString& k, const QString& value) {
    // The status only ever moves away from NoError, so only that move tells
    // of this write. A file damaged by someone else meanwhile is read as far
    // as it goes and then written in full: not a failure to write.
    const bool fineBefore = store_->status() == QSettings::NoError;
    store_->setValue(k, value);
    store_->sync();
    if (fineBefore && store_->status() == QSettings::AccessError && writeFailed_)
        writeFailed_(store_->fileName());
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
    return store_->contains(k);
}

}  // namespace tarnwick
