// SPDX-License-Identifier: MIT
#include "settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace tarnwick;

namespace {
// Each test gets its own empty configuration folder.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config_.isValid());
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    }
    QString configFile() const { return config_.filePath(QStringLiteral("Brindlecove.conf")); }
    QTemporaryDir config_;
};
}  // namespace

TEST_F(SettingsTest, RoundTripThroughTheConfigFile) {
    {
        Settings s;
        s.setBoolean(key::kFlip, true);
        s.setText(key::kDegrees, QStringLiteral("270"));
        s.setText(key::kOutputFolder, QStringLiteral("/tmp/out/"));
    }
    QFile file(configFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_TRUE(stored.contains("[Tarnwick]"));
    EXPECT_TRUE(stored.contains("Option7=True"));
    EXPECT_TRUE(stored.contains("Degrees=270"));

    Settings again;
    EXPECT_TRUE(again.boolean(key::kFlip));
    EXPECT_EQ(again.text(key::kDegrees), QStringLiteral("270"));
    EXPECT_EQ(again.text(key::kOutputFolder), QStringLiteral("/tmp/out/"));
}

TEST_F(SettingsTest, BooleansAcceptWordsInAnyCaseAndNumbers) {
    Settings s;
    const struct {
        const char* stored;
        bool value;
    } readable[] = {{"True", true},   {"true", true}, {"TRUE", true}, {"False", false},
                    {"false", false}, {"0", false},   {"1", true},    {"-1", true}};
    for (const auto& row : readable) {
        s.setText(key::kCounterclockwise, QString::fromLatin1(row.stored));
        EXPECT_EQ(s.boolean(key::kCounterclockwise), row.value) << row.stored;
    }
    for (const char* bad : {"yes", "", "maybe"}) {
        s.setText(key::kCounterclockwise, QString::fromLatin1(bad));
        EXPECT_THROW(s.boolean(key::kCounterclockwise), std::runtime_error) << bad;
    }
}
