/*
 * Checks how local settings get their default values, turn into JSON and come back, first as plain
 * values and then through the local_settings table. Most load cases put raw JSON text into row 1
 * and compare the whole loaded struct with the defaults plus the named changes. Together they pin
 * one split: stored text that can't be decoded still loads successfully as defaults, while a
 * database error is passed on to the caller. Decoding is also tested directly, because loading
 * hides its error messages.
 */
#include <string>
#include <vector>

#include "store/settings.hpp"
#include "store_fixture.hpp"

using namespace kesa;
using namespace kesa::store;
using kesa::test::TempDir;

// GoogleTest doesn't let TEST and TEST_F share a suite name, so the tests that need the fixture's
// open database get this suite beside Settings. Each of them runs on a new fixture object, so no
// rows carry over.
class SettingsDb : public kesa::test::StoreTest {};

namespace {

// Starts from the defaults and lets the callable edit them, so a case names just the fields that
// differ and the comparison also proves that the rest stayed at their defaults.
LocalSettings with(auto change) {
    LocalSettings s = default_local_settings();
    change(s);
    return s;
}

}  // namespace

TEST(Settings, Defaults) {
    auto s = default_local_settings();
    EXPECT_EQ(s.server_url, default_server_url());
    // The comparison above would also pass if both sides were empty.
    EXPECT_FALSE(s.server_url.empty());
    EXPECT_EQ(s.device_name, default_device_name());
    EXPECT_EQ(s.birthday_reminder_minutes, 540);
    EXPECT_EQ(s.speech_language, "ru");
    EXPECT_EQ(s.ui_language, "ru");
    EXPECT_EQ(s.theme, "system");
    EXPECT_TRUE(s.processing_consent && s.sync_enabled && s.show_note_folders &&
                s.launch_on_startup && s.sounds_enabled && s.reminder_sounds_enabled);
    EXPECT_FALSE(s.setup_completed || s.close_to_tray);
}

TEST(Settings, DeviceNameFromHost) {
    const std::string cyrillic130 = [] {
        std::string s;
        for (int i = 0; i < 130; ++i) s += "ж";
        return s;
    }();
    // The letter takes two bytes in UTF-8, so 240 bytes are 120 whole letters. The expected limit
    // thus counts characters: a cut at 120 bytes would leave 60 letters.
    const std::string cyrillic120 = cyrillic130.substr(0, 240);
    struct Case {
        std::optional<std::string> host;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "Linux PC"}, {"   ", "Linux PC"},
        {"\xc2\xa0\t", "Linux PC"},  // no-break space and tab are white space too
        {"bad\xff", "Linux PC"},    {" desk ", " desk "},  // kept as given, not trimmed
        {cyrillic130, cyrillic120},
    };
    for (const auto& c : cases) EXPECT_EQ(device_name_from_host(c.host), c.expected);
}

TEST(Settings, JsonFormHasAll18KeysInOrder) {
    LocalSettings s = default_local_settings();
    s.server_url = "https://a.example";
    s.device_name = "PC \"one\"";
    s.birthday_reminder_minutes = -900;
    // The adjacent raw literals join into one string without line breaks, so key order, spacing
    // and the escaped quotes must match exactly. Fields not set above carry default values, so
    // changing such a default changes this text too.
    EXPECT_EQ(serialize_local_settings(s),
              R"({"serverUrl":"https://a.example","deviceId":"","accountId":"","accountEmail":"",)"
              R"("setupCompleted":false,"processingConsent":true,"syncEnabled":true,)"
              R"("birthdayReminderMinutes":-900,"speechLanguage":"ru","showNoteFolders":true,)"
              R"("theme":"system","uiLanguage":"ru","closeToTray":false,"launchOnStartup":true,)"
              R"("soundsEnabled":true,"reminderSoundsEnabled":true,"selectedMic":"",)"
              R"("deviceName":"PC \"one\""})");
}

TEST(Settings, ReadsObjectAndArrayFormsStrictly) {
    auto defaults = default_local_settings();
    struct Case {
        std::string name;
        std::string text;
        LocalSettings expected;
    };
    // One bad field discards the whole object: "fraction" has a valid dark theme, yet the default
    // theme is expected. Arrays are read by position and may be short, so one element sets just
    // server_url, while 19 elements are one too many. 2147483648 is one past the largest 32-bit
    // integer.
    const std::vector<Case> cases = {
        {"only theme", R"({"theme":"dark"})", with([](auto& s) { s.theme = "dark"; })},
        {"unknown key skipped", R"({"x":{"deep":[1,null]},"theme":"dark"})",
         with([](auto& s) { s.theme = "dark"; })},
        {"white space around", " \r\n\t{\"closeToTray\":true} \n",
         with([](auto& s) { s.close_to_tray = true; })},
        {"array of one", R"(["https://one.example"])",
         with([](auto& s) { s.server_url = "https://one.example"; })},
        {"array of 18",
         R"(["u","d","a","e",true,false,false,-5,"en",false,"dark","en",true,false,false,false,"mic","pc"])",
         LocalSettings{"u", "d", "a", "e", true, false, false, -5, "en", false, "dark", "en", true,
                       false, false, false, "mic", "pc"}},
        {"i32 minimum", R"({"birthdayReminderMinutes":-2147483648})",
         with([](auto& s) { s.birthday_reminder_minutes = INT32_MIN; })},
        {"fraction", R"({"theme":"dark","birthdayReminderMinutes":540.0})", defaults},
        {"exponent", R"({"birthdayReminderMinutes":5e2})", defaults},
        {"out of range", R"({"birthdayReminderMinutes":2147483648})", defaults},
        {"null text", R"({"theme":"dark","serverUrl":null})", defaults},
        {"text for a flag", R"({"setupCompleted":"true"})", defaults},
        {"duplicate key", R"({"theme":"dark","theme":"light"})", defaults},
        {"two objects", R"({"theme":"dark"}{"theme":"light"})", defaults},
        {"19 elements",
         R"(["","","","",true,true,true,1,"",true,"","",true,true,true,true,"","",""])", defaults},
        {"string", R"("dark")", defaults},
        {"null", "null", defaults},
        {"empty", "", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case leaves id 1 free for the insert. Being declared before db, it is
        // destroyed after it.
        TempDir dir;
        auto db = open_library_database(dir.path());
        ASSERT_TRUE(db);
        {
            // The guard ends with this block, so its lock is released before load_local_settings
            // gets the same database.
            auto guard = (*db)->lock();
            auto r = guard->run("INSERT INTO local_settings(id,json) VALUES(1,?1)", c.text);
            ASSERT_TRUE(r) << r.error().text;
        }
        auto loaded = load_local_settings(**db);
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_EQ(*loaded, c.expected);
    }
}

TEST(Settings, DecodeErrorsUseReaderWording) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"("x")", R"(invalid type: string "x", expected struct LocalSettings)"},
        {"7", "invalid type: integer `7`, expected struct LocalSettings"},
        {R"({"theme":5})", "invalid type: integer `5`, expected a string"},
        {R"({"syncEnabled":null})", "invalid type: null, expected a boolean"},
        {R"({"birthdayReminderMinutes":2.5})", "invalid type: floating point `2.5`, expected i32"},
        {R"(["","","","",true,true,true,1,"",true,"","",true,true,true,true,"","",""])",
         "invalid length 19, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.text);
        // The text must parse as JSON first, so that the error checked below comes from decoding
        // and not from the parser.
        ASSERT_TRUE(value) << c.text;
        auto decoded = decode_local_settings(*value);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().message, c.message);
    }
}

TEST_F(SettingsDb, EmptyTableReadsDefaultsAndWritesNothing) {
    auto loaded = load_local_settings(*db);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, default_local_settings());
    // Loading must not store the defaults it returns. An empty table is told from a stored row
    // only by this count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_settings"), 0);
}

TEST_F(SettingsDb, SaveReplacesTheRowAndDropsUnknownKeys) {
    // Written as raw SQL because the serializer has no way to emit a key that the struct doesn't
    // hold.
    sql(R"(INSERT INTO local_settings(id,json) VALUES(1,'{"theme":"dark","legacy":1}'))");
    auto loaded = load_local_settings(*db);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->theme, "dark");
    loaded->ui_language = "en";
    ASSERT_TRUE(save_local_settings(*db, *loaded));
    EXPECT_EQ(scalar("SELECT json FROM local_settings WHERE id=1"),
              serialize_local_settings(*loaded));
    EXPECT_EQ(scalar("SELECT json FROM local_settings").find("legacy"), std::string::npos);

    auto second = *loaded;
    second.theme = "light";
    ASSERT_TRUE(save_local_settings(*db, second));
    // A second save must overwrite row 1; a count of 2 would mean that it added a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_settings"), 1);
    EXPECT_EQ(load_local_settings(*db).value(), second);
}

TEST_F(SettingsDb, LoadFailsOnOtherDatabaseErrors) {
    // The fixture has already opened the database, so the table is gone when the load runs. Unlike
    // undecodable text, this must give an error and not defaults.
    sql("DROP TABLE local_settings");
    auto loaded = load_local_settings(*db);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "no such table: local_settings");
}
