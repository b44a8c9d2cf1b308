// get_settings and save_settings: the stored row, the autostart entry, the preference time
// stamp, the tray language and the wakes.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "store/settings.hpp"
#include "sync/sync_meta.hpp"

namespace kesa::test {
namespace {

// Sends the settings commands through the fixture's call() and checks the answer together with the
// side effects. Settings go in as JSON, and what they caused is read back from the database, from
// the shell's records of autostart calls and tray languages, and from the two wake flags. The
// shell's autostart entry is shared state that decides whether a save touches autostart, so tests
// about other effects first set it present to match the default flag.
class SaveSettings : public AppFixture {
  protected:
    Json settings_json(const store::LocalSettings& s) { return store::local_settings_to_json(s); }

    app::Answer save(const store::LocalSettings& s) {
        return call("save_settings", Json{{"settings", settings_json(s)}});
    }

    // The outer value() unwraps the read itself, so an empty optional means no stamp is stored,
    // not that the read failed.
    std::optional<std::string> prefs_stamp() {
        return sync::get_sync_meta(*state->db, sync::kMetaLocalPrefsUpdatedAt).value();
    }

    // Counts rows in the table directly, because get_settings answers the defaults when there is
    // no row and so cannot show whether one was written.
    bool row_exists() {
        auto guard = state->db->lock();
        auto stmt = guard.conn().prepare("SELECT COUNT(*) FROM local_settings").value();
        EXPECT_TRUE(stmt.step().value());
        return stmt.int64(0) > 0;
    }
};

TEST_F(SaveSettings, AnEmptyLibraryAnswersTheDefaultsAndWritesNothing) {
    auto answer = call("get_settings");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, store::serialize_local_settings(store::default_local_settings()));
    EXPECT_FALSE(row_exists());
}

// The default launchOnStartup is true while no entry exists: the first save writes it.
TEST_F(SaveSettings, AutostartFollowsTheEntryItselfNotOnlyTheStoredFlag) {
    store::LocalSettings s = store::default_local_settings();
    ASSERT_TRUE(s.launch_on_startup);
    ASSERT_TRUE(save(s).ok);
    EXPECT_EQ(shell->autostart_calls(), std::vector<bool>{true});
    EXPECT_TRUE(shell->autostart_present());

    // Entry and flag agree: nothing to do.
    ASSERT_TRUE(save(s).ok);
    EXPECT_EQ(shell->autostart_calls(), std::vector<bool>{true});

    // The entry was removed behind the program's back: the next save restores it.
    shell->set_present(false);
    ASSERT_TRUE(save(s).ok);
    // The list is cumulative, so the second true is the restoring call. The extra parentheses keep
    // the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(shell->autostart_calls(), (std::vector<bool>{true, true}));
}

TEST_F(SaveSettings, EqualSettingsRewriteTheRowAndWakeBothLoopsOnly) {
    store::LocalSettings s = store::default_local_settings();
    // With the entry present and the default flag true, neither save has autostart work, so the
    // call list must still be empty at the end.
    shell->set_present(true);
    ASSERT_TRUE(save(s).ok);
    auto stamp = prefs_stamp();
    // Wakes left by the first save would otherwise satisfy the last two checks without the second
    // save doing anything.
    clear_wakes();
    auto tray_before = shell->tray_languages();

    auto answer = save(s);
    EXPECT_EQ(answer, ok(store::serialize_local_settings(s)));
    EXPECT_TRUE(shell->autostart_calls().empty());
    EXPECT_EQ(prefs_stamp(), stamp);
    EXPECT_EQ(shell->tray_languages(), tray_before);
    EXPECT_TRUE(reminder_woken());
    EXPECT_TRUE(sync_woken());
}

TEST_F(SaveSettings, OnlyTheSynchronisedPreferencesStampTheirChange) {
    shell->set_present(true);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(store::LocalSettings&);
        bool stamps;
    };
    const Case cases[] = {
        {"theme", [](store::LocalSettings& s) { s.theme = "dark"; }, false},
        {"speechLanguage", [](store::LocalSettings& s) { s.speech_language = "en"; }, true},
        {"showNoteFolders", [](store::LocalSettings& s) { s.show_note_folders = false; }, true},
        {"birthdayReminderMinutes",
         [](store::LocalSettings& s) { s.birthday_reminder_minutes = 600; }, true},
        {"selectedMic", [](store::LocalSettings& s) { s.selected_mic = "USB"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store::LocalSettings base = store::default_local_settings();
        // Puts the row back to the defaults, so that the next save differs from it in exactly one
        // field.
        ASSERT_TRUE(save(base).ok);
        {
            auto guard = state->db->lock();
            // The reset above can itself stamp: the selectedMic round begins by taking
            // birthdayReminderMinutes from 600 back to 540, a synchronised change. Unless that
            // stamp is deleted, the round would find one and fail.
            ASSERT_TRUE(guard.conn().exec("DELETE FROM sync_meta").has_value());
        }
        store::LocalSettings next = base;
        c.change(next);
        ASSERT_TRUE(save(next).ok);
        EXPECT_EQ(prefs_stamp().has_value(), c.stamps);
    }
}

TEST_F(SaveSettings, ALanguageChangeRebuildsTheTrayMenu) {
    shell->set_present(true);
    store::LocalSettings s = store::default_local_settings();
    s.ui_language = "en";
    ASSERT_TRUE(save(s).ok);
    EXPECT_EQ(shell->tray_languages(), std::vector<std::string>{"en"});
}

TEST_F(SaveSettings, AFailedEnableAnswersItsTextAndSavesNothing) {
    // The entry is left absent here: the default flag is true, so the save has to enable autostart
    // and runs into this failure.
    shell->fail_enabling("Could not enable autostart");
    clear_wakes();
    store::LocalSettings s = store::default_local_settings();
    s.theme = "dark";
    EXPECT_EQ(save(s), err("Could not enable autostart"));
    EXPECT_FALSE(row_exists());
    EXPECT_FALSE(reminder_woken());
    EXPECT_FALSE(sync_woken());
}

TEST_F(SaveSettings, AFailedRemovalStillSaves) {
    shell->set_present(true);
    shell->fail_disabling();
    store::LocalSettings s = store::default_local_settings();
    s.launch_on_startup = false;
    EXPECT_EQ(save(s), ok(store::serialize_local_settings(s)));
    // Unlike a failed enable, a failed removal does not stop the save; reading back shows that the
    // flag was stored as false.
    auto stored = parse_json(call("get_settings").text).value();
    EXPECT_EQ(stored["launchOnStartup"], false);
}

TEST_F(SaveSettings, KeysLeftOutTakeTheDefaultsAndUnknownKeysAreDropped) {
    shell->set_present(true);
    auto answer = call("save_settings", Json{{"settings", Json{{"theme", "dark"}, {"extra", 1}}}});
    ASSERT_TRUE(answer.ok) << answer.text;
    store::LocalSettings expected = store::default_local_settings();
    expected.theme = "dark";
    EXPECT_EQ(answer.text, store::serialize_local_settings(expected));
    // Compares the whole answer, so the stored settings match what the save returned, with the
    // defaults filled in and "extra" gone.
    EXPECT_EQ(call("get_settings"), answer);
}

TEST_F(SaveSettings, ADatabaseFailureIsAnsweredWithItsText) {
    // Leaves no autostart work, so the failure can only come from the database.
    shell->set_present(true);
    {
        auto guard = state->db->lock();
        ASSERT_TRUE(guard.conn().exec("DROP TABLE local_settings").has_value());
    }
    auto answer = save(store::default_local_settings());
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("local_settings"), std::string::npos) << answer.text;
    // A missing table is an error, whereas a table without a row answers the defaults.
    EXPECT_FALSE(call("get_settings").ok);
}

}  // namespace
}  // namespace kesa::test
