// Pulled batches: which items take part, the cursor, the report to the page, and the synced
// preferences with their ranges and ties.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/schema.hpp"
#include "store/settings.hpp"
#include "sync/payloads.hpp"
#include "sync/sync_meta.hpp"
#include "sync_fixture.hpp"
#include "util/seam.hpp"

namespace kesa::test {
namespace {

// Sends pulled batches through the sync engine into a real library and checks what they leave in
// the tables, in the reports and in the settings callback. SetUp hooks that callback so that
// notified collects the settings it is given, while the static and small helpers build payloads,
// load and save settings, and compute the hash expected in sync_state. One test applies its batch
// in a forked child and lets the parent read the result, to show that the cursor and the
// preferences are committed together.
class ApplyBatch : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        // The base SetUp has to run first, since the callback is set on the engine of the base
        // fixture.
        engine->set_settings_callback([this](const store::LocalSettings& s) { notified.push_back(s); });
    }

    static Json folder(const std::string& id, const std::string& name) {
        return Json::object({{"id", id}, {"name", name}, {"systemKind", nullptr}});
    }

    store::LocalSettings settings() { return store::load_local_settings(*db).value(); }

    void save(const store::LocalSettings& s) { ASSERT_TRUE(store::save_local_settings(*db, s)); }

    // The hash a preferences row holds when s is what was last synced; comparing it with the hash
    // of the present settings tells whether they changed here.
    std::string prefs_hash(const store::LocalSettings& s) {
        return sync::payload_hash(sync::preferences_payload(s), std::nullopt);
    }

    // One entry for each call of the callback. The table tests clear it before a case, so its size
    // counts the calls of that case alone.
    std::vector<store::LocalSettings> notified;
};

TEST_F(ApplyBatch, OnlyTheLastItemOfAnEntityAndOnlyKnownKindsTakePart) {
    // Between the two versions of f1 stand items that must be passed over: two that are no
    // objects, an empty id, a numeric id, a missing entityType and an unknown type.
    apply({pulled("folder", "f1", 1, 10, folder("f1", "first")),
           Json::array({1, 2}),
           Json("folder"),
           Json::object({{"entityType", "folder"}, {"entityId", ""}, {"payload", folder("x", "x")}}),
           Json::object({{"entityType", "folder"}, {"entityId", 5}, {"payload", folder("x", "x")}}),
           Json::object({{"entityId", "f9"}, {"payload", folder("f9", "x")}}),
           pulled("widget", "w1", 1, 10, Json::object()),
           pulled("folder", "f2", 1, 10, folder("f2", "second")),
           pulled("folder", "f1", 2, 20, folder("f1", "last"))},
          44);
    EXPECT_EQ(scalar("SELECT group_concat(id||'='||name) FROM (SELECT * FROM folders ORDER BY id)"),
              "f1=last,f2=second");
    // The first four characters are the server revision and the synced local revision; the hash
    // after them is left out of the comparison.
    EXPECT_EQ(state_row("folder", "f1").substr(0, 4), "2|2|");
    // One row for f1 and one for f2, so the items passed over were not recorded as synced.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 2);
    // Unusable items do not hold the feed back: the cursor still takes the batch's position.
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "44");
    // Folders alone are not reported.
    EXPECT_TRUE(reports.empty());
}

TEST_F(ApplyBatch, AnItemWithoutPayloadLeavesNoTrace) {
    Json bare = pulled("folder", "f1", 1, 10, folder("f1", "x"));
    bare.erase("payload");
    // Preferences are tried beside a folder because they end in the settings and the callback, not
    // in a table row of their own kind.
    Json prefs = pulled("preferences", "account_prefs", 3, 10, Json::object());
    prefs.erase("payload");
    apply({bare, prefs}, 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "5");
    EXPECT_TRUE(notified.empty());
}

TEST_F(ApplyBatch, AnEmptyBatchMovesOnlyTheCursor) {
    apply({}, 99);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "99");
    // The cursor is the one key written; a batch without items leaves no other mark.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta"), 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ApplyBatch, PulledPreferencesWinOrLoseByTheirRules) {
    // These values all differ from the defaults (540 minutes, folders shown, "ru"), so an applied
    // item can be told from one that lost.
    const Json server_prefs = Json::object(
        {{"birthdayReminderMinutes", 60}, {"showNoteFolders", false}, {"speechLanguage", "en"}});
    const struct {
        const char* name;
        bool has_row;             // a preferences row with server revision 4
        bool local_changed;       // the local values differ from the row's hash
        int64_t local_updated_at;  // local_prefs_updated_at; -1: none (nothing changed here)
        int64_t revision, updated_at;
        // Decides ties: kOwnDevice sorts between dev-a and dev-c, so at equal times (200 and 200)
        // dev-c is applied and dev-a is not. An item from kOwnDevice itself does not replace a
        // later local change, even with the newer time.
        const char* origin;
        // The settings take the server's values and the callback is called once.
        bool applied;
        // False where the row must stay as it was seeded; a pulled item that loses to local values
        // still updates the row.
        bool state_written;
    } cases[] = {
        {"first sync on this device", false, true, -1, 1, 100, "dev-a", true, true},
        {"first sync, changed here earlier", false, true, 50, 1, 100, "dev-a", true, true},
        {"first sync, changed here later", false, true, 900, 1, 100, "dev-a", false, true},
        {"not newer than the server's", true, true, 0, 4, 100, "dev-a", false, false},
        {"local unchanged", true, false, 900, 5, 100, "dev-a", true, true},
        {"changed here, server newer", true, true, 100, 5, 200, "dev-a", true, true},
        {"changed here, server older", true, true, 300, 5, 200, "dev-c", false, true},
        {"changed here, tie, greater origin", true, true, 200, 5, 200, "dev-c", true, true},
        {"changed here, tie, smaller origin", true, true, 200, 5, 200, "dev-a", false, true},
        {"changed here, our own item", true, true, 100, 5, 200, kOwnDevice, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the row or the change mark of one case would decide the next.
        sql("DELETE FROM sync_state; DELETE FROM sync_meta; DELETE FROM local_settings;");
        notified.clear();
        store::LocalSettings local;
        // The theme is not part of the pulled payload, so "dark" has to survive an applied item.
        local.theme = "dark";
        save(local);
        if (c.has_row) {
            store::LocalSettings synced = local;
            // Hashing other minutes than those saved makes the local settings look changed since
            // the last sync.
            if (c.local_changed)
                synced.birthday_reminder_minutes = 30;
            // Server revision 4 with synced local revision 11: the odd 11 shows later whether the
            // second number was overwritten or kept.
            sql("INSERT INTO sync_state VALUES('preferences','account_prefs',4,11,'" +
                prefs_hash(synced) + "',1,NULL)");
        }
        // With -1 the key is left out, which differs from 0: a stored 0 is a mark and must still
        // be there if the item loses.
        if (c.local_updated_at >= 0) {
            ASSERT_TRUE(sync::set_sync_meta(*db, sync::kMetaLocalPrefsUpdatedAt,
                                            std::to_string(c.local_updated_at)));
        }
        // The item carries other-id, yet the row is read under account_prefs below: preferences
        // are filed under one fixed id whatever the item says.
        const Json item =
            pulled("preferences", "other-id", c.revision, c.updated_at, server_prefs, c.origin);
        apply({item});
        const store::LocalSettings after = settings();
        EXPECT_EQ(after.speech_language, c.applied ? "en" : "ru");
        EXPECT_EQ(after.birthday_reminder_minutes, c.applied ? 60 : 540);
        EXPECT_EQ(after.theme, "dark");
        EXPECT_EQ(notified.size(), c.applied ? 1u : 0u);
        const std::string row = state_row("preferences", "account_prefs");
        if (!c.state_written) {
            // Pulled revision 4 is not above the stored 4, so the seeded row is left alone.
            EXPECT_EQ(row.substr(0, 5), "4|11|");
        } else if (c.applied) {
            // Both revisions take the pulled number, such as 5|5, and the hash is that of the
            // settings now saved, so they count as unchanged from here on.
            EXPECT_EQ(row, std::to_string(c.revision) + "|" + std::to_string(c.revision) + "|" +
                               prefs_hash(after) + "|NULL");
        } else {
            // The local values won. The server's revision and hash are noted, but the synced local
            // revision stays at 11, or starts at 0 without a row, as in 5|11. The local values
            // still differ from the stored hash and so remain a change.
            EXPECT_EQ(row, std::to_string(c.revision) + (c.has_row ? "|11|" : "|0|") +
                               item["payloadHash"].get<std::string>() + "|NULL");
        }
        // The mark of a local change says what this device chose: gone once the account's
        // values have replaced the local ones.
        EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='local_prefs_updated_at'"),
                  c.applied || c.local_updated_at < 0 ? "" : std::to_string(c.local_updated_at));
    }
}

TEST_F(ApplyBatch, AKillRightAfterTheBatchCommitsLeavesThePreferencesWithTheCursor) {
    // A device that synced its preferences (revision 4) and is at position 10 of the feed.
    store::LocalSettings local;
    save(local);
    // The row's hash matches the saved settings, so nothing counts as changed here and revision 5
    // must be applied.
    sql("INSERT INTO sync_state VALUES('preferences','account_prefs',4,4,'" + prefs_hash(local) +
        "',1,NULL)");
    sql("INSERT INTO sync_meta VALUES('cursor','10')");
    const std::vector<Json> batch{pulled("folder", "f1", 1, 10, folder("f1", "Work")),
                                  pulled("preferences", "account_prefs", 5, 100,
                                         {{"birthdayReminderMinutes", 700},
                                          {"showNoteFolders", false},
                                          {"speechLanguage", "en"}})};

    // The child process stands for the program: it applies the batch and ends itself at once
    // when the batch's transaction has committed, as a kill at that moment would.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child opens the library anew because an SQLite connection must not be used across a
        // fork.
        auto own = store::open_library_database(dir.path());
        // _exit skips the destructors and exit handlers the child inherited from the test process.
        // The codes tell the endings apart: 0 stopped at the seam, 2 no database, 3 the batch
        // returned without passing the seam.
        if (!own)
            ::_exit(2);
        auto writer = sync::new_sync_engine(*own, nullptr, nullptr, nullptr);
        // Set after the fork, so the hook exists in the child alone and the parent's engine is
        // untouched. Returning 0 at other points lets the writer go on.
        seam::set_hook([](std::string_view point) {
            if (point == "sync: batch committed")
                ::_exit(0);
            return 0;
        });
        (void)sync::apply_pulled_batch(*writer, batch, 11, kOwnDevice);
        ::_exit(3);
    }
    int status = 0;
    // Waiting here makes sure the child has ended before the parent reads the library.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer stopped at the seam";

    // At 11 the feed has moved past the batch, so preferences missing now would not be pulled
    // again from this position.
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "11");
    const store::LocalSettings after = settings();
    EXPECT_EQ(after.birthday_reminder_minutes, 700) << "the cursor passed preferences not applied";
    EXPECT_FALSE(after.show_note_folders);
    EXPECT_EQ(after.speech_language, "en");
    EXPECT_EQ(state_row("preferences", "account_prefs"), "5|5|" + prefs_hash(after) + "|NULL");
}

TEST_F(ApplyBatch, OnlyPreferenceValuesInRangeAreTaken) {
    const struct {
        Json payload;
        // The expected values are 540, true and "ru" where the pulled one is refused. Each field
        // is judged alone: 10081 minutes are refused while showNoteFolders beside them is taken.
        // Both ends, 10080 and -10080, are in range; a fraction, a number in quotes and "EN" are
        // not accepted.
        int32_t minutes;
        bool folders;
        const char* language;
    } cases[] = {
        {Json::object({{"birthdayReminderMinutes", 10080}}), 10080, true, "ru"},
        {Json::object({{"birthdayReminderMinutes", -10080}}), -10080, true, "ru"},
        {Json::object({{"birthdayReminderMinutes", 10081}, {"showNoteFolders", false}}), 540, false,
         "ru"},
        {Json::object({{"birthdayReminderMinutes", 12.5}, {"speechLanguage", "en"}}), 540, true, "en"},
        {Json::object({{"birthdayReminderMinutes", "60"}}), 540, true, "ru"},
        {Json::object({{"speechLanguage", "EN"}}), 540, true, "ru"},
        {Json::object({{"speechLanguage", "de"}, {"showNoteFolders", "no"}}), 540, true, "ru"},
        {Json::array({60, false, "en"}), 540, true, "ru"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // Dropping the settings brings the defaults back, and dropping the row lets revision 2
        // count as new in the next case too.
        sql("DELETE FROM sync_state; DELETE FROM local_settings;");
        notified.clear();
        apply({pulled("preferences", "account_prefs", 2, 10, c.payload)});
        const store::LocalSettings after = settings();
        EXPECT_EQ(after.birthday_reminder_minutes, c.minutes);
        EXPECT_EQ(after.show_note_folders, c.folders);
        EXPECT_EQ(after.speech_language, c.language);
        // The row and the page hear of it even when nothing could be taken.
        EXPECT_EQ(notified.size(), 1u);
        // The hash is that of the settings as saved, not of the pulled payload, which may hold
        // refused values.
        EXPECT_EQ(state_row("preferences", "account_prefs"),
                  "2|2|" + prefs_hash(after) + "|NULL");
    }
}

}  // namespace
}  // namespace kesa::test
