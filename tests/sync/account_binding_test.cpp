// The account binding: sync_state and the agreed versions belong to one server URL (as stored)
// and one account.

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "sync/sync_meta.hpp"

namespace kesa::test {
namespace {

// Checks how a library's stored account binding is compared with the server and account now in
// use. The tables are filled with raw SQL, check_account_binding runs, and the tables are read
// back. A changed binding must empty sync_state and the agreed notes, restart the cursor at 0 and
// drop last_sync_at, while local_prefs_updated_at survives.
class AccountBinding : public StoreTest {};

TEST_F(AccountBinding, AChangedServerOrAccountWipesSyncStateAndRestartsTheFeed) {
    // The trailing slash alone makes the second case another server, so it wipes just as a new
    // account does.
    const struct {
        const char* server;
        const char* account;
        bool wiped;
    } cases[] = {
        {"https://kesa.test", "acc-1", false},
        {"https://kesa.test/", "acc-1", true},
        {"https://kesa.test", "acc-2", true},
        {"https://other.test", "acc-1", true},
    };
    for (const auto& c : cases) {
        // The cases share one database, so the rows of the case before are deleted first. Cursor
        // 41 is not 0, so a restart shows.
        sql("DELETE FROM sync_state; DELETE FROM sync_meta;"
            "INSERT INTO sync_meta VALUES('account_binding','https://kesa.test|acc-1'),"
            "('cursor','41'),('last_sync_at','5'),('local_prefs_updated_at','6');"
            "INSERT INTO sync_state VALUES('note','n1',3,3,'h',1,NULL);"
            "DELETE FROM sync_agreed_notes;"
            "INSERT INTO sync_agreed_notes(note_id,server_revision,title,pinned,body) "
            "VALUES('n1',3,'t',0,'b');");
        ASSERT_TRUE(sync::check_account_binding(*db, c.server, c.account));
        if (c.wiped) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0) << c.server << c.account;
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_agreed_notes"), 0)
                << "what the old account agreed on is no base for the new one";
            // Comparing the whole table, sorted by key, also proves that last_sync_at is gone.
            EXPECT_EQ(scalar("SELECT group_concat(key||'='||value, ';') FROM (SELECT * FROM "
                             "sync_meta ORDER BY key)"),
                      std::string("account_binding=") + c.server + "|" + c.account +
                          ";cursor=0;local_prefs_updated_at=6")
                << "what this device changed outlives the binding";
        } else {
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_agreed_notes"), 1);
            // The four seeded keys, none added and none dropped.
            EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta"), 4);
        }
    }
}

TEST_F(AccountBinding, AFreshLibraryIsBound) {
    ASSERT_TRUE(sync::check_account_binding(*db, "https://kesa.test", "acc-1"));
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='account_binding'"),
              "https://kesa.test|acc-1");
    // The first binding also writes a cursor, though there was none to restart.
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "0");
}

}  // namespace
}  // namespace kesa::test
