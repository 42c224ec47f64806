// The host preferences panel's rules against a real launcher of a temporary
// installation: the collation presets byte for byte, the read and the write
// of the twelve keys, a failed read that blanks the panel and refuses the
// write, and the host password change.
#include "core/SrvDefaults.h"
#include "launcher/LauncherFixture.h"
#include "manager/Preferences.h"
#include "manager/RealPorts.h"
#include "net/LauncherSettings.h"
#include "RecordingPorts.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qvtest;

namespace {

struct Presets {
    int tag;
    const char* lower;
    const char* upper;
};

TEST(SortPresets, ExactBytes) {
    // Written out whole, independently of how the presets are built.
    const Presets cases[] = {
        {1, "_abcdefghijklmnopqrstuvwxyz0123456789", "_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
        {2, "_a\xD9" "bcdefghijklmno\xF0" "pqrstu\xF6" "vwxyz0123456789",
         "_A\x85" "BCDEFGHIJKLMNO\x96" "PQRSTU\x9A" "VWXYZ0123456789"},
        {3, "_abgdezhuiklmnjoprstyfxcv0123456789", "_ABGDEZHUIKLMNJOPRSTYFXCV0123456789"},
        {4, "_abcdefghijklmnopqrstuvwxyz\xD9\xF0\xDA" "0123456789",
         "_ABCDEFGHIJKLMNOPQRSTUVWXYZ\x85\x96\x86" "0123456789"},
        {5, "_a\xD6" "bcde\xDD" "fghi\xE2" "jklmn\xE7" "o\xED" "pqrstu\xF3\xF6" "vwxyz0123456789",
         "_AABCDEEFGHIIJKLMN\x91" "OOPQRSTUUUVWXYZ0123456789"},
        {6, "_abcdefghijklmnopqrstuvwxyz\xF1\xF9\xDA" "0123456789",
         "_ABCDEFGHIJKLMNOPQRSTUVWXYZ\xE1\xE9\x86" "0123456789"},
        {7, "", ""},
    };
    for (const Presets& c : cases) {
        auto preset = sortPreset(c.tag);
        ASSERT_TRUE(preset) << c.tag;
        EXPECT_EQ(preset->first, c.lower) << c.tag;
        EXPECT_EQ(preset->second, c.upper) << c.tag;
        // Characters at one position belong together.
        EXPECT_EQ(preset->first.size(), preset->second.size()) << c.tag;
    }
    for (int tag : {0, 8, -1}) EXPECT_FALSE(sortPreset(tag)) << tag;
}

class NewPassword : public PasswordChangePanel {
public:
    std::optional<std::pair<std::string, std::string>> run() override { return fields; }
    std::optional<std::pair<std::string, std::string>> fields;
};

class PreferencesServed : public ::testing::Test, protected LocalServices {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.start()) << host.launcher->output();
        host.becomeCurrent();
        installLauncherSettingsConnector();
    }
    void TearDown() override { SrvDefaults::setConnector(nullptr); }

    // The host's settings as the launcher keeps them.
    Dictionary stored() {
        Ref<SrvDefaults> store = SrvDefaults::newForHost("127.0.0.1");
        return store->readDefaultDictionary().value_or(Dictionary{});
    }

    Host host;
    NewPassword newPassword;
    Preferences preferences{services, [] { return std::vector<std::string>{"here", "there"}; }, newPassword};
};

TEST_F(PreferencesServed, ShowsWritesAllTwelveKeysAndAFailedReadRefusesTheWrite) {
    Ref<SrvDefaults> seed = SrvDefaults::newForHost("127.0.0.1");
    seed->setDefault("CleanupOnExit", "yes");
    seed->setDefault("LogSQL", "1");
    seed->setDefault("Date", "2");
    seed->setDefault("MoneyPrefix", "EUR ");
    seed->setDefault("SortChars", "_ab");
    seed->setDefault("SortCharsCaps", "_AB");
    ASSERT_EQ(seed->writeDefaultsWithPassword(""), 1);

    ASSERT_TRUE(preferences.openPreferencesForHost("here"));
    EXPECT_EQ(preferences.initPopupWith("here"), (std::vector<std::string>{"here", "there"}));
    const PreferenceControls& shown = preferences.controls;
    EXPECT_FALSE(shown.cleanupOnExit);  // "yes" is not "1..."
    EXPECT_TRUE(shown.logSQL);
    EXPECT_EQ(shown.dateType, 2);
    EXPECT_EQ(shown.timeType, 0);
    EXPECT_EQ(shown.moneyPrefix, "EUR ");
    EXPECT_EQ(shown.queryExecutors, "5");  // the host has no "Executors"
    EXPECT_EQ(shown.sortOrder, "_ab");

    preferences.controls.queryExecutors = "12 threads";
    preferences.controls.disableNet = true;
    preferences.controls.timeType = 1;
    preferences.sortLanguage(9);  // outside 1..7: nothing
    EXPECT_EQ(preferences.controls.sortOrder, "_ab");
    preferences.sortLanguage(7);
    EXPECT_EQ(preferences.controls.sortOrder, "");
    EXPECT_EQ(preferences.controls.sortOrderCaps, "");
    ASSERT_EQ(preferences.setPreferences(), 1);
    const Dictionary written = stored();
    const std::pair<const char*, const char*> expected[] = {
        {"CleanupOnExit", "0"}, {"LogSQL", "1"},       {"DisableNet", "1"}, {"DisableEar", "0"},
        {"Date", "2"},          {"Time", "1"},         {"MoneyPostfix", ""}, {"MoneyPrefix", "EUR "},
        {"LogSQLFile", ""},     {"SortChars", ""},     {"SortCharsCaps", ""}, {"Executors", "12"},
    };
    EXPECT_EQ(written.size(), std::size(expected));
    for (const auto& [key, value] : expected) EXPECT_EQ(written.textOr(key, "(absent)"), value) << key;
    preferences.controls.queryExecutors = "";
    ASSERT_EQ(preferences.setPreferences(), 1);
    EXPECT_EQ(stored().textOr("Executors"), "0");
    EXPECT_TRUE(alerts.shown.empty());

    // The launcher goes: the next read fails, the panel shows nothing of
    // the host before, and a write is refused before any password is asked.
    preferences.controls.moneyPrefix = "typed";
    host.stop();
    EXPECT_FALSE(preferences.openPreferencesForHost("here"));
    EXPECT_EQ(preferences.controls, PreferenceControls{});
    EXPECT_FALSE(preferences.hostWasRead());
    EXPECT_EQ(preferences.setPreferences(), 0);
    EXPECT_EQ(alerts.shown, std::vector<AlertId>{AlertId::PreferencesNotRead});
    EXPECT_EQ(panel.asked, 0);
}

TEST_F(PreferencesServed, PasswordChangeNeedsTwoEqualFieldsAndTheNewOneIsAskedOnce) {
    ASSERT_TRUE(preferences.openPreferencesForHost("here"));
    newPassword.fields = std::pair<std::string, std::string>{"one", "two"};
    EXPECT_EQ(preferences.setPassword(), 0);
    EXPECT_EQ(alerts.shown, std::vector<AlertId>{AlertId::PasswordMismatch});
    EXPECT_TRUE(host.comm()->checkPassword(""));

    newPassword.fields.reset();  // cancelled: nothing, no alert
    EXPECT_EQ(preferences.setPassword(), 0);
    EXPECT_EQ(alerts.shown.size(), 1u);

    alerts.shown.clear();
    newPassword.fields = std::pair<std::string, std::string>{"n3w", "n3w"};
    EXPECT_EQ(preferences.setPassword(), 1);
    EXPECT_EQ(alerts.shown, std::vector<AlertId>{AlertId::PasswordChanged});
    EXPECT_TRUE(host.comm()->checkPassword("n3w"));

    // The next protected action finds the kept password refused and asks
    // once for the new one.
    panel.typed = "n3w";
    EXPECT_EQ(DatabaseDescriptor::verifiedPasswordForHost(services, "here"), "n3w");
    EXPECT_EQ(DatabaseDescriptor::verifiedPasswordForHost(services, "here"), "n3w");
    EXPECT_EQ(panel.asked, 1);

    // A launcher that is gone: "Password Not Changed!".
    alerts.shown.clear();
    host.stop();
    panel.typed.reset();
    newPassword.fields = std::pair<std::string, std::string>{"x", "x"};
    EXPECT_EQ(preferences.setPassword(), 0);
    EXPECT_EQ(alerts.shown, std::vector<AlertId>{AlertId::PasswordNotChanged});
}

} // namespace
