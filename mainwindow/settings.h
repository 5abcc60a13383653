#pragma once

#include <memory>

#include <QSettings>
#include <QString>

namespace tarnwick {

// The setting keys, as stored in ~/.config/Brindlecove.conf, group Tarnwick.
namespace key {
inline const QString kOption1 = QStringLiteral("Option1");
inline const QString kOption2 = QStringLiteral("Option2");
inline const QString kOption3 = QStringLiteral("Option3");
inline const QString kOption4 = QStringLiteral("Option4");
inline const QString kOption5 = QStringLiteral("Option5");
inline const QString kOption6 = QStringLiteral("Option6");
inline const QString kOption7 = QStringLiteral("Option7");
inline const QString kOption8 = QStringLiteral("Option8");
inline const QString kOption9 = QStringLiteral("Option9");
inline const QString kDegrees = QStringLiteral("Degrees");
inline const QString kText1 = QStringLiteral("Text1");
inline const QString kLastFolderDot = QStringLiteral("LastFolderDot");
inline const QString kLastFolder = QStringLiteral("LastFolder");
inline const QString kExtension = QStringLiteral("Extension");
inline const QString kSnapshot = QStringLiteral("Snapshot");
}  // namespace key

// The user's stored choices. Values are text; Booleans are written as
// "True"/"False". Every choice is written the moment it changes.
class Settings {
public:
    Settings();
    ~Settings();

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
    static QString booleanText(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

private:
    std::unique_ptr<QSettings> store_;
};

}  // namespace tarnwick
