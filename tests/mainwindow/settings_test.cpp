/*
 * Tests the Settings store: the default of every key, persistence through the config file, and how
 * stored text is read as a boolean. The fixture points XDG_CONFIG_HOME at a fresh temporary folder
 * before each test body runs, so every Settings object created in a test starts from an empty
 * configuration and writes its file there.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "settings.h"

using namespace tarnwick;

namespace {
// Each test gets its own empty configuration folder.
class SettingsTest : public ::testing::Test {
protected:
    // The variable must be set before any Settings is constructed, because each test builds its
    // Settings only after SetUp returns.
    void SetUp() override {
        ASSERT_TRUE(config_.isValid());
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    }
    // The round-trip test expects Settings to store its values in this file inside the temporary
    // folder.
    QString configFile() const { return config_.filePath(QStringLiteral("Brindlecove.conf")); }
    QTemporaryDir config_;
};
}  // namespace

TEST_F(SettingsTest, DefaultsOfEveryKey) {
    Settings s;
    const struct {
        QString key;
        QString value;
    } table[] = {{key::kOption1, "True"},  {key::kOption2, "False"}, {key::kOption3, "False"},
                 {key::kOption4, "True"},  {key::kOption5, "False"}, {key::kOption6, "True"},
                 {key::kOption7, "False"}, {key::kOption8, "True"},  {key::kOption9, "False"},
                 {key::kDegrees, "-90"},   {key::kLastFolderDot, ""}, {key::kLastFolder, ""},
                 {key::kExtension, "jpg"}, {key::kSnapshot, ""}};
    for (const auto& row : table) EXPECT_EQ(s.text(row.key), row.value) << row.key.toStdString();
    // kText1 has no fixed default string, so only its shape is checked: a trailing slash and an
    // existing folder.
    EXPECT_TRUE(s.text(key::kText1).endsWith(QLatin1Char('/')));
    EXPECT_TRUE(QDir(s.text(key::kText1)).exists());
    // kSnapshot defaults to empty, yet this call returns the given fallback, so an empty stored
    // value gives way to the second argument.
    EXPECT_EQ(s.text(key::kSnapshot, QStringLiteral("False")), QStringLiteral("False"));
}

TEST_F(SettingsTest, RoundTripThroughTheConfigFile) {
    {
        // The inner scope ends before the file is read, so the test relies on the values being on
        // disk once s is destroyed.
        Settings s;
        s.setBoolean(key::kOption7, true);
        s.setText(key::kDegrees, QStringLiteral("270"));
        s.setText(key::kText1, QStringLiteral("/tmp/out/"));
    }
    QFile file(configFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // Values sit under the Tarnwick group, and booleans are written as the words True or False.
    EXPECT_TRUE(stored.contains("[Tarnwick]"));
    EXPECT_TRUE(stored.contains("Option7=True"));
    EXPECT_TRUE(stored.contains("Degrees=270"));

    // A new instance reads the file back from the same folder.
    Settings again;
    EXPECT_TRUE(again.boolean(key::kOption7));
    EXPECT_EQ(again.text(key::kDegrees), QStringLiteral("270"));
    EXPECT_EQ(again.text(key::kText1), QStringLiteral("/tmp/out/"));
}

TEST_F(SettingsTest, BooleansAcceptWordsInAnyCaseAndNumbers) {
    Settings s;
    const struct {
        const char* stored;
        bool value;
    } readable[] = {{"True", true},  {"true", true}, {"TRUE", true}, {"False", false},
                    {"false", false}, {"0", false},  {"1", true},    {"-1", true}};
    // The same key is overwritten on each row, so each read sees only that row's text; 1 and -1
    // both read as true.
    for (const auto& row : readable) {
        s.setText(key::kOption2, QString::fromLatin1(row.stored));
        EXPECT_EQ(s.boolean(key::kOption2), row.value) << row.stored;
    }
    // Unrecognised words and the empty string throw instead of falling back to false.
    for (const char* bad : {"yes", "", "maybe"}) {
        s.setText(key::kOption2, QString::fromLatin1(bad));
        EXPECT_THROW(s.boolean(key::kOption2), std::runtime_error) << bad;
    }
}
