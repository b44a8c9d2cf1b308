// Two devices of one account — two data folders, one fake server — working through the
// dispatcher as the page does, synchronising with trigger_sync; signing in and its full run,
// which the sync loop makes; what one server or account refused, offered to the next.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "fake_server/fake_server.hpp"
#include "net/api_error.hpp"
#include "stale_saves.hpp"
#include "store/attachments.hpp"
#include "store/schema.hpp"
#include "support/after_commit.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_run.hpp"
#include "util/files.hpp"
#include "util/hashing.hpp"
#include "util/time.hpp"

namespace kesa::app {
namespace {

const std::string kEmail = "pat@example.com";
const std::string kPassword = "long password 1";
const char kPrefsA[] =
    R"({"birthdayReminderMinutes":600,"showNoteFolders":false,"speechLanguage":"en"})";
const char kPrefsB[] =
    R"({"birthdayReminderMinutes":120,"showNoteFolders":true,"speechLanguage":"ru"})";
const char kPrefsC[] =
    R"({"birthdayReminderMinutes":222,"showNoteFolders":false,"speechLanguage":"ru"})";

struct Device {
    std::shared_ptr<AppState> state;

    Answer call(std::string_view name, Json args = Json::object()) {
        return dispatch(*state, name, std::move(args));
    }
    Json ok(std::string_view name, Json args = Json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.ok ? parse_json(a.text).value() : Json();
    }
    Json sync() {
        Json status = ok("trigger_sync");
        EXPECT_EQ(status["phase"], "synced") << to_json_text(status);
        return status;
    }
    // id -> title and body of every live note.
    std::map<std::string, std::string> notes() {
        std::map<std::string, std::string> out;
        for (const auto& item : ok("list_notes", {{"trash", false}})) {
            Json note = ok("get_note", {{"id", item["id"]}});
            std::string body;
            for (const auto& b : note["document"]["blocks"])
                body += b["text"].get<std::string>() + "\n";
            out[item["id"].get<std::string>()] = note["title"].get<std::string>() + "|" + body;
        }
        return out;
    }
    std::set<std::string> folders() {
        std::set<std::string> out;
        for (const auto& f : ok("list_folders")) out.insert(f["name"].get<std::string>());
        return out;
    }
    // The synced preferences as the page reads them.
    std::string prefs() {
        Json s = ok("get_settings");
        return to_json_text(Json{{"birthdayReminderMinutes", s["birthdayReminderMinutes"]},
                                 {"showNoteFolders", s["showNoteFolders"]},
                                 {"speechLanguage", s["speechLanguage"]}});
    }
    // The ids of the live notes.
    std::set<std::string> note_ids() {
        std::set<std::string> out;
        for (const auto& item : ok("list_notes", {{"trash", false}}))
            out.insert(item["id"].get<std::string>());
        return out;
    }
    // The calendar of December 2026 as the page receives it.
    std::string events() {
        return to_json_text(
            ok("expand_calendar_range", {{"fromDate", "2026-12-01"}, {"untilDate", "2027-01-01"}}));
    }
};

class SyncDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        server.add_account(kEmail, kPassword);
        a = make("a");
        b = make("b");
    }

    // Without its loops unless asked: the tests run every synchronisation themselves.
    Device make(const std::string& name, bool loops = false) {
        SetupOptions options;
        options.data_dir = dir.path() / name;
        options.start_loops = loops;
        auto built = build_app_state(std::move(options));
        EXPECT_TRUE(built) << built.error().text;
        return Device{built->state};
    }

    // Signs in and runs the full synchronisation that the sync loop runs after a sign-in.
    void sign_in(Device& d, const std::string& email = kEmail) {
        d.ok("account_signin",
             {{"url", server.origin()}, {"email", email}, {"password", kPassword}});
        d.sync();
    }

    // Sets the synced preferences through the page's command, as changed on the device at
    // changed_at (the mark that save_settings leaves, set to a time of the test's choosing).
    void set_prefs(Device& d, const char* prefs, int64_t changed_at) {
        Json chosen = d.ok("get_settings");
        const Json values = parse_json(prefs).value();
        for (const auto& [key, value] : values.items()) chosen[key] = value;
        d.ok("save_settings", {{"settings", chosen}});
        ASSERT_TRUE(sync::set_sync_meta(*d.state->db, sync::kMetaLocalPrefsUpdatedAt,
                                        std::to_string(changed_at)));
    }

    Json note_input(Device& d, const std::string& id, const std::string& title,
                    const std::vector<std::string>& blocks, Json folder = nullptr) {
        Json note = d.ok("get_note", {{"id", id}});
        Json document = note["document"];
        document["blocks"] = Json::array();
        for (size_t i = 0; i < blocks.size(); ++i)
            document["blocks"].push_back(Json{{"id", "b" + std::to_string(i)},
                                              {"text", blocks[i]},
                                              {"bold", false},
                                              {"italic", false},
                                              {"checklist", false},
                                              {"checked", false},
                                              {"style", "paragraph"}});
        return Json{{"id", id},
                    {"title", title},
                    {"folderId", folder},
                    {"pinned", false},
                    {"document", document}};
    }

    // The note the stale-save cases start from, made on a and synced to both devices.
    Json shared_start_note() {
        const Json start = test::stale_start(a.ok("create_note", {{"title", "T"}})["id"]);
        a.ok("save_note", start);
        a.sync();
        b.sync();
        return start;
    }

    test::TempDir dir;
    test::FakeServer server;
    Device a, b;
};

TEST_F(SyncDevices, TheFullRunAfterSigningInPushesTheLibrary) {
    Json note = a.ok("create_note", {{"title", "Before the account"}});
    sign_in(a);
    Json status = a.ok("get_sync_status");
    EXPECT_EQ(status["phase"], "synced");
    EXPECT_EQ(status["activeOrigin"], server.origin());
    const auto account = server.account(kEmail)->account_id;
    EXPECT_TRUE(server.sync_item(account, "note", note["id"].get<std::string>()));
    EXPECT_FALSE(server.sync_item(account, "preferences", "account_prefs"))
        << "preferences never changed on this device are not pushed";
}

TEST_F(SyncDevices, AFreshDeviceTakesTheAccountsPreferencesAndPushesNoneOfItsOwn) {
    sign_in(a);
    Json chosen = a.ok("get_settings");
    chosen["birthdayReminderMinutes"] = 600;
    chosen["showNoteFolders"] = false;
    chosen["speechLanguage"] = "en";
    a.ok("save_settings", {{"settings", chosen}});
    a.sync();
    const auto account = server.account(kEmail)->account_id;
    auto stored = server.sync_item(account, "preferences", "account_prefs");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["revision"], 1);

    // b starts with the defaults (540, true, "ru"); its sign-in's run pulls a's choice.
    sign_in(b);
    const std::string expected =
        R"({"birthdayReminderMinutes":600,"showNoteFolders":false,"speechLanguage":"en"})";
    EXPECT_EQ(b.prefs(), expected);
    b.sync();
    a.sync();
    EXPECT_EQ(a.prefs(), expected);
    EXPECT_EQ(b.prefs(), expected);
    EXPECT_EQ((*server.sync_item(account, "preferences", "account_prefs"))["revision"], 1)
        << "nothing was pushed over the account's preferences";
}

TEST_F(SyncDevices, TwoDevicesConvergeOnNotesFoldersEventsAndAVoiceMemo) {
    sign_in(a);
    sign_in(b);

    Json folder = a.ok("create_folder", {{"name", "Work"}});
    Json note = a.ok("create_note", {{"title", "Plan"}, {"folderId", folder["id"]}});
    const std::string id = note["id"].get<std::string>();
    a.ok("save_note", note_input(a, id, "Plan", {"first", "second"}, folder["id"]));
    Json input =
        parse_json(R"({"existingId":null,"title":"Dentist","date":"2026-12-15","time":"09:30",)"
                   R"("zone":"UTC","durationMinutes":30,"rrule":null,"birthday":false,)"
                   R"("birthYear":null,"reminders":[10],"location":"","notes":"",)"
                   R"("colorTone":null})")
            .value();
    Json event = a.ok("upsert_event", {{"input", input}});

    // A voice memo of the note, its audio file in a's library.
    const std::string audio(3000, 'w');
    auto files = a.state->db->files_dir();
    std::filesystem::create_directories(files / "audio");
    std::ofstream(files / "audio/memo.wav", std::ios::binary) << audio;
    auto memo = store::insert_audio_attachment(*a.state->db, id, "audio/memo.wav", std::nullopt,
                                               1200, "[]", std::nullopt);
    ASSERT_TRUE(memo);

    a.sync();
    b.sync();
    EXPECT_EQ(b.folders(), a.folders());
    EXPECT_EQ(b.notes(), a.notes());
    EXPECT_EQ(b.events(), a.events());
    EXPECT_NE(b.events().find("Dentist"), std::string::npos);
    Json b_note = b.ok("get_note", {{"id", id}});
    ASSERT_EQ(b_note["attachments"].size(), 1u);
    auto b_audio =
        b.state->db->files_dir() / b_note["attachments"][0]["audioPath"].get<std::string>();
    EXPECT_EQ(read_file(b_audio).value_or(""), audio) << "the memo's audio came along";

    // Both edit: a changes the first block, b the second, and b renames the folder and
    // deletes the event.
    a.ok("save_note", note_input(a, id, "Plan", {"first, from a", "second"}, folder["id"]));
    b.ok("save_note", note_input(b, id, "Plan", {"first", "second, from b"}, folder["id"]));
    b.ok("rename_folder", {{"id", folder["id"]}, {"name", "Office"}});
    b.ok("delete_event", {{"eventId", event["id"]}});
    a.sync();
    b.sync();
    a.sync();
    EXPECT_EQ(a.notes(), b.notes());
    EXPECT_EQ(a.folders(), b.folders());
    EXPECT_EQ(a.folders().count("Office"), 1u);
    EXPECT_EQ(a.events(), b.events());
    EXPECT_EQ(a.events().find("Dentist"), std::string::npos);
    // Each typed in a block of its own: merged against the version both agreed on, the note
    // keeps both, with no conflict copy.
    auto everything = [](Device& d) {
        std::string all;
        for (const auto& [k, v] : d.notes()) all += v;
        return all;
    };
    EXPECT_EQ(a.notes().size(), 1u) << everything(a);
    EXPECT_EQ(a.notes()[id], "Plan|first, from a\nsecond, from b\n");

    a.ok("save_note", note_input(a, id, "Plan", {"A's words"}, folder["id"]));
    b.ok("save_note", note_input(b, id, "Plan", {"B's words"}, folder["id"]));
    a.sync();
    b.sync();
    a.sync();
    EXPECT_EQ(a.notes(), b.notes());
    EXPECT_EQ(a.notes().size(), 2u) << "both retyped the first block: the note and a copy";
    for (const char* typed : {"A's words", "B's words"})
        EXPECT_NE(everything(b).find(typed), std::string::npos) << typed;

    // Converged: a further pass of either pushes nothing.
    server.clear_requests();
    a.sync();
    b.sync();
    EXPECT_EQ(server.count("POST", "/v1/sync/push"), 0u);
}

// Memo ids are any text the restore admits (a separator or a colon among them): each reaches
// the other device with its audio, named there by the same rule as here.
TEST_F(SyncDevices, MemosOfEveryRestorableIdReachTheOtherDevice) {
    sign_in(a);
    sign_in(b);
    Json note = a.ok("create_note", {{"title", "Memos"}});
    const std::string note_id = note["id"].get<std::string>();
    const std::vector<std::string> ids{"x/y", "x:y", "x\\y", "plain-memo"};
    for (const auto& id : ids) {
        const std::string path = store::audio_file_path(id, "wav");
        std::filesystem::create_directories(a.state->db->files_dir() / "audio");
        std::ofstream(a.state->db->files_dir() / path, std::ios::binary) << "audio of " + id;
        auto guard = a.state->db->lock();
        ASSERT_TRUE(
            guard->run("INSERT INTO audio_attachments(id,note_id,audio_path,revision,updated_at) "
                       "VALUES(?1,?2,?3,1,?4)",
                       id, note_id, path, now_unix_millis()));
    }
    EXPECT_EQ(a.sync()["pendingCount"], 0);
    b.sync();

    Json b_note = b.ok("get_note", {{"id", note_id}});
    std::map<std::string, std::string> audio;
    for (const auto& m : b_note["attachments"]) {
        EXPECT_TRUE(m["audioAvailable"].get<bool>()) << m["id"];
        audio[m["id"].get<std::string>()] =
            read_file(b.state->db->files_dir() / m["audioPath"].get<std::string>()).value_or("");
    }
    std::map<std::string, std::string> expected;
    for (const auto& id : ids) expected[id] = "audio of " + id;
    EXPECT_EQ(audio, expected);
}

// Preferences set while signed out go out with the first sign-in, unless the account holds
// preferences changed later elsewhere; a device that changed nothing takes the account's.
TEST_F(SyncDevices, PreferencesChosenBeforeSignInReachTheAccountUnlessItsAreLater) {
    const int64_t a_changed_at = now_unix_millis() - 60'000;
    const struct {
        const char* name;
        std::optional<int64_t> b_changed_at;  // when b set the account's preferences, if it did
        const char* expected;
    } cases[] = {
        {"the account holds none", std::nullopt, kPrefsA},
        {"the account's are older", a_changed_at - 3'000, kPrefsA},
        {"the account's are newer", a_changed_at + 3'000, kPrefsB},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "case" + std::to_string(++n) + "@example.com";
        server.add_account(email, kPassword);
        Device first = make("first" + std::to_string(n));
        Device second = make("second" + std::to_string(n));
        if (c.b_changed_at) {
            sign_in(second, email);
            set_prefs(second, kPrefsB, *c.b_changed_at);
            second.sync();
        }
        set_prefs(first, kPrefsA, a_changed_at);
        sign_in(first, email);
        if (c.b_changed_at)
            second.sync();
        else
            sign_in(second, email);
        first.sync();
        EXPECT_EQ(first.prefs(), c.expected);
        EXPECT_EQ(second.prefs(), c.expected);
    }
}

// Whichever device syncs first, the preferences changed later win on both.
TEST_F(SyncDevices, TheLaterPreferencesChangeWinsWhicheverDeviceSyncsFirst) {
    sign_in(a);
    sign_in(b);
    const int64_t start = now_unix_millis() - 60'000;
    const struct {
        bool a_first;
        const char* earlier;  // set on a
        const char* later;    // set on b, three seconds after
    } cases[] = {{true, kPrefsA, kPrefsB}, {false, kPrefsC, kPrefsA}};
    int64_t at = start;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a_first ? "a syncs first" : "b syncs first");
        set_prefs(a, c.earlier, at);
        set_prefs(b, c.later, at + 3'000);
        at += 10'000;
        Device& one = c.a_first ? a : b;
        Device& other = c.a_first ? b : a;
        one.sync();
        other.sync();
        one.sync();
        EXPECT_EQ(a.prefs(), c.later);
        EXPECT_EQ(b.prefs(), c.later);
    }
}

// A device that took one account's preferences has chosen nothing of them: switching to a
// second account whose preferences are older than the device's own last change gives it that
// account's preferences, and sends the first account's to nobody.
TEST_F(SyncDevices, AnAccountSwitchSendsNoOtherAccountsPreferences) {
    const int64_t d_changed_at = now_unix_millis() - 60'000;
    const std::string one = "one@example.com", two = "two@example.com";
    server.add_account(one, kPassword);
    server.add_account(two, kPassword);
    Device d = make("d"), one_other = make("one-other"), two_other = make("two-other");
    sign_in(one_other, one);
    set_prefs(one_other, kPrefsB, d_changed_at + 3'000);
    one_other.sync();
    sign_in(two_other, two);
    set_prefs(two_other, kPrefsC, d_changed_at - 3'000);
    two_other.sync();

    set_prefs(d, kPrefsA, d_changed_at);
    sign_in(d, one);
    EXPECT_EQ(d.prefs(), kPrefsB) << "account one's later change wins";
    d.ok("account_signout");
    sign_in(d, two);
    d.sync();
    two_other.sync();
    EXPECT_EQ(d.prefs(), kPrefsC);
    EXPECT_EQ(two_other.prefs(), kPrefsC);
    const auto stored =
        server.sync_item(server.account(two)->account_id, "preferences", "account_prefs");
    ASSERT_TRUE(stored);
    EXPECT_EQ(to_json_text((*stored)["payload"]), kPrefsC);
}

// The fields of a note as the two devices compare them: save_note's title, folder, pin and
// blocks, and whether it is in the trash.
Json note_fields(const Json& note) {
    return Json{{"title", note["title"]},
                {"folderId", note["folderId"]},
                {"pinned", note["pinned"]},
                {"deleted", !note["deletedAt"].is_null()},
                {"blocks", note["document"]["blocks"]}};
}

// The note "Shopping" ["milk" (checklist), "bread", "tea"] as note_fields, its block ids marked
// with `tag` so that the conflict copies of each note can be told apart.
Json shopping_fields(const std::string& tag, bool trashed = false) {
    Json blocks = Json::array({test::stale_block(tag + "milk", "milk", true),
                               test::stale_block(tag + "bread", "bread"),
                               test::stale_block(tag + "tea", "tea")});
    return Json{{"title", "Shopping"},
                {"folderId", nullptr},
                {"pinned", false},
                {"deleted", trashed},
                {"blocks", blocks}};
}

// The conflict copy of a losing version, as note_fields: a live note of that version's title,
// folder, pin and blocks.
Json copy_fields(Json version) {
    version["title"] = version["title"].get<std::string>() + " (конфликт)";
    version["deleted"] = false;
    return version;
}

// The tag of the note's block ids: what precedes the first '-'.
std::string tag_of(const Json& n) {
    const std::string id = n["blocks"][0]["id"];
    return id.substr(0, id.find('-') + 1);
}

// The block of the note whose id is its tag and `name`; null when the note has none.
Json* named_block(Json& n, const std::string& name) {
    const std::string id = tag_of(n) + name;
    for (auto& b : n["blocks"])
        if (b["id"] == id)
            return &b;
    return nullptr;
}

// One change of one field of the note, as a device's editor makes it; `second` is the other
// device's change of the same field, which differs from `first` where the field can differ.
struct FieldEdit {
    const char* field;
    std::function<void(Json&)> first, second;
    bool clash;                  // first and second leave different values
    bool trashed_start = false;  // made on a note in the trash
    std::string removes = {};    // the block it removes, which an edit of the other side keeps
};

// Edits of note_fields: one field of the note, one field of its block "milk".
std::function<void(Json&)> set(std::string key, Json value) {
    return [key, value](Json& n) { n[key] = value; };
}
std::function<void(Json&)> milk(std::string key, Json value) {
    return [key, value](Json& n) { (*named_block(n, "milk"))[key] = value; };
}
std::function<void(Json&)> retype(std::string name, std::string text) {
    return [name, text](Json& n) { (*named_block(n, name))["text"] = text; };
}
std::function<void(Json&)> remove_block(std::string name) {
    return [name](Json& n) {
        auto& blocks = n["blocks"];
        for (size_t i = 0; i < blocks.size(); ++i)
            if (&blocks[i] == named_block(n, name)) {
                blocks.erase(i);
                return;
            }
    };
}
// The named blocks first, in that order, then the others as they stood.
std::function<void(Json&)> reorder(std::vector<std::string> names) {
    return [names](Json& n) {
        Json ordered = Json::array(), rest = Json::array();
        for (const auto& name : names)
            if (const Json* b = named_block(n, name))
                ordered.push_back(*b);
        for (const auto& b : n["blocks"]) {
            bool named = false;
            for (const auto& name : names) named = named || b["id"] == tag_of(n) + name;
            if (!named)
                rest.push_back(b);
        }
        for (auto& b : rest) ordered.push_back(std::move(b));
        n["blocks"] = std::move(ordered);
    };
}
// A new block at `at` (the end when past it).
std::function<void(Json&)> add_block(std::string name, std::string text, size_t at) {
    return [name, text, at](Json& n) {
        auto& blocks = n["blocks"];
        const Json b = test::stale_block(tag_of(n) + name, text);
        blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(std::min(at, blocks.size())), b);
    };
}

std::vector<FieldEdit> field_edits(const std::string& home, const std::string& work) {
    return {
        {"title", set("title", "Groceries"), set("title", "Market"), true},
        {"pinned", set("pinned", true), set("pinned", true), false},
        {"folder", set("folderId", home), set("folderId", work), true},
        {"trash", set("deleted", true), set("deleted", true), false},
        {"restore", set("deleted", false), set("deleted", false), false, true},
        {"text", retype("milk", "milk 2 l"), retype("milk", "oat milk"), true},
        {"other text", retype("bread", "rye bread"), retype("bread", "white bread"), true},
        // Each side's block where it stands on its device: the end.
        {"add", add_block("eggs", "eggs", 99), add_block("coffee", "coffee", 3), false},
        {"remove", remove_block("bread"), remove_block("bread"), false, false, "bread"},
        {"reorder", reorder({"bread", "tea", "milk"}), reorder({"tea", "milk", "bread"}), true},
        {"kind", milk("checklist", false), milk("checklist", false), false},
        {"checked", milk("checked", true), milk("checked", true), false},
        {"bold", milk("bold", true), milk("bold", true), false},
        {"italic", milk("italic", true), milk("italic", true), false},
        {"style", milk("style", "heading"), milk("style", "bullet"), true},
        {"remove edited", remove_block("milk"), remove_block("milk"), false, false, "milk"},
    };
}

// What the note holds once both edits, each made on `start`, are merged: every change of either
// side, the later (second) one where both changed a field; a removed block stays where the
// other side changed it.
Json both_edits(const Json& start, const FieldEdit& first, const FieldEdit& second) {
    Json out = start;
    const std::pair<const FieldEdit*, const std::function<void(Json&)>*> edits[] = {
        {&first, &first.first}, {&second, &second.second}};
    for (const auto& [edit, change] : edits) {
        Json alone = start;
        (*change)(alone);
        if (edit->removes.empty() && alone != start)
            (*change)(out);
    }
    for (const auto& [edit, change] : edits) {
        if (edit->removes.empty())
            continue;
        Json probe = start;
        const Json* was = named_block(probe, edit->removes);
        const Json* now = named_block(out, edit->removes);
        if (now && *now == *was)
            (*change)(out);
    }
    return out;
}

// The device's note fields brought from `before` to `after` as the page does it: a save of
// title, folder, pin and blocks, and the trash command for the trash.
void change_note(Device& d, const std::string& id, const Json& before, const Json& after) {
    Json saved = before, wanted = after;
    saved.erase("deleted");
    wanted.erase("deleted");
    if (saved != wanted)
        d.ok("save_note", Json{{"id", id},
                               {"title", after["title"]},
                               {"folderId", after["folderId"]},
                               {"pinned", after["pinned"]},
                               {"document", Json{{"version", 1}, {"blocks", after["blocks"]}}}});
    if (before["deleted"] != after["deleted"])
        d.ok("set_note_deleted", {{"id", id}, {"deleted", after["deleted"]}});
}

// Every note of the device, in the trash too, by id.
std::map<std::string, Json> all_notes(Device& d) {
    std::map<std::string, Json> out;
    for (const bool trash : {false, true})
        for (const auto& item : d.ok("list_notes", {{"trash", trash}}))
            out[item["id"]] = d.ok("get_note", {{"id", item["id"]}});
    return out;
}

// The notes among `notes` that are not `id` and hold blocks marked `tag`: its conflict copies.
std::vector<Json> copies_of(const std::map<std::string, Json>& notes, const std::string& id,
                            const std::string& tag) {
    std::vector<Json> out;
    for (const auto& [other, note] : notes) {
        const auto& blocks = note["document"]["blocks"];
        if (other != id && !blocks.empty() && blocks[0]["id"].get<std::string>().starts_with(tag))
            out.push_back(note);
    }
    return out;
}
std::vector<Json> copies_of(Device& d, const std::set<std::string>& ids, const std::string& id,
                            const std::string& tag) {
    std::map<std::string, Json> notes;
    for (const auto& other : ids) notes[other] = d.ok("get_note", {{"id", other}});
    return copies_of(notes, id, tag);
}

// The note as the server holds it, as note_fields.
Json server_fields(const test::FakeServer& server, const std::string& id) {
    const auto item = server.sync_item(server.account(kEmail)->account_id, "note", id);
    if (!item)
        return nullptr;
    const Json& p = (*item)["payload"];
    return Json{{"title", p["title"]},
                {"folderId", p["folderId"]},
                {"pinned", p["pinned"]},
                {"deleted", !(*item)["deletedAt"].is_null()},
                {"blocks", parse_json(p["documentJson"].get<std::string>()).value()["blocks"]}};
}

// Until the millisecond clock has passed `t`, so that a later edit is later by updatedAt.
void wait_past(int64_t t) {
    while (now_unix_millis() <= t) std::this_thread::yield();
}

// Both devices synced the note; one changes one field of it, then the other, offline, one field,
// and the two come together. Every change stays on both devices: a field changed on one side
// keeps that side's value, and only a field both changed to different values keeps the later
// change with the earlier one's whole version in a conflict copy. The order of the blocks is a
// field too, and a block one side added or kept stays beside its neighbours there. Each pair of fields in both orders,
// with either device editing first and either device being the one that merges; the devices and
// the server end equal.
TEST_F(SyncDevices, ThePullKeepsEveryFieldChangeOfBothDevices) {
    sign_in(a);
    sign_in(b);
    const std::string home = a.ok("create_folder", {{"name", "Home"}})["id"];
    const std::string work = a.ok("create_folder", {{"name", "Work"}})["id"];
    const auto edits = field_edits(home, work);
    for (const auto& [a_edits_first, a_syncs_first] :
         {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
        SCOPED_TRACE(std::string(a_edits_first ? "a edits first, " : "b edits first, ") +
                     (a_syncs_first ? "a syncs first, b merges" : "b syncs first, a merges"));
        Device& older = a_edits_first ? a : b;
        Device& newer = a_edits_first ? b : a;
        struct Case {
            std::string name, tag, id;
            Json start, by_older, by_newer, expected;
            bool copy;
        };
        std::vector<Case> cases;
        for (const auto& ea : edits) {
            for (const auto& eb : edits) {
                Case c;
                c.name = std::string(ea.field) + " first, then " + eb.field;
                c.tag = std::string(a_edits_first ? "a" : "b") + (a_syncs_first ? "a" : "b") +
                        std::to_string(cases.size()) + "-";
                c.start = shopping_fields(c.tag, ea.trashed_start || eb.trashed_start);
                c.by_older = c.start;
                ea.first(c.by_older);
                c.by_newer = c.start;
                eb.second(c.by_newer);
                c.expected = both_edits(c.start, ea, eb);
                c.copy = &ea == &eb && ea.clash;
                c.id = a.ok("create_note", {{"title", "Shopping"}})["id"];
                change_note(a, c.id, note_fields(a.ok("get_note", {{"id", c.id}})), c.start);
                cases.push_back(std::move(c));
            }
        }
        a.sync();
        b.sync();
        for (const auto& c : cases) change_note(older, c.id, c.start, c.by_older);
        wait_past(now_unix_millis());
        for (const auto& c : cases) change_note(newer, c.id, c.start, c.by_newer);
        Device& first = a_syncs_first ? a : b;
        Device& second = a_syncs_first ? b : a;
        first.sync();
        second.sync();
        first.sync();

        const auto on_a = all_notes(a), on_b = all_notes(b);
        for (const auto* notes : {&on_a, &on_b}) {
            SCOPED_TRACE(notes == &on_a ? "on a" : "on b");
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                ASSERT_TRUE(notes->contains(c.id));
                EXPECT_EQ(to_json_text(note_fields(notes->at(c.id))), to_json_text(c.expected));
                const auto copies = copies_of(*notes, c.id, c.tag);
                EXPECT_EQ(copies.size(), c.copy ? 1u : 0u);
                if (c.copy && copies.size() == 1) {
                    EXPECT_EQ(to_json_text(note_fields(copies[0])),
                              to_json_text(copy_fields(c.by_older)));
                }
            }
        }
        // Both devices and the server hold the same notes and copies.
        EXPECT_EQ(on_a.size(), on_b.size());
        for (const auto& [id, note] : on_a) {
            SCOPED_TRACE(note["title"].get<std::string>() + " " + id);
            const std::string fields = to_json_text(note_fields(note));
            EXPECT_EQ(on_b.contains(id) ? to_json_text(note_fields(on_b.at(id))) : "", fields);
            EXPECT_EQ(to_json_text(server_fields(server, id)), fields);
        }
        // Converged: neither device has anything left to push.
        server.clear_requests();
        a.sync();
        b.sync();
        EXPECT_EQ(server.count("POST", "/v1/sync/push"), 0u);
    }
}

// b's library was synced before agreed versions were kept, and one of its notes had a change
// still waiting to go out. Opened now, the note in step takes its last exchange as the agreed
// version and merges field by field; the waiting note has none, so wherever the other device's
// later version differs from it, that version wins whole and b's whole version (its pin and its
// order of lines too) goes to a conflict copy: no field is dropped without one. The merge then
// gives the note an agreed version, and the next changes merge field by field again.
TEST_F(SyncDevices, ALibrarySyncedBeforeAgreedVersionsDropsNoFieldWithoutACopy) {
    sign_in(a);
    sign_in(b);
    const struct {
        const char* name;
        std::function<void(Json&)> on_b, on_a;  // b's waiting change, a's later one
    } cases[] = {
        {"b pinned, a renamed", set("pinned", true), set("title", "Groceries")},
        {"b ticked, a retyped the line", milk("checked", true), milk("text", "milk 2 l")},
        {"b made the item plain, a made it bold", milk("checklist", false), milk("bold", true)},
        {"both pinned", set("pinned", true), set("pinned", true)},
        {"both pinned, b also moved the lines",
         [](Json& n) {
             set("pinned", true)(n);
             reorder({"tea", "milk"})(n);
         },
         set("pinned", true)},
    };
    // Per case: the note whose change waits on b, and one in step with the server.
    struct Pair {
        std::string waiting, in_step, waiting_tag;
        Json waiting_start, in_step_start;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Pair p;
        p.waiting_tag = "w" + std::to_string(i) + "-";
        p.waiting_start = shopping_fields(p.waiting_tag);
        p.in_step_start = shopping_fields("s" + std::to_string(i) + "-");
        for (auto [id, start] :
             {std::pair{&p.waiting, &p.waiting_start}, std::pair{&p.in_step, &p.in_step_start}}) {
            *id = a.ok("create_note", {{"title", "Shopping"}})["id"];
            change_note(a, *id, note_fields(a.ok("get_note", {{"id", *id}})), *start);
        }
        pairs.push_back(std::move(p));
    }
    auto edited = [](const Json& start, const auto&... edits) {
        Json out = start;
        (edits(out), ...);
        return out;
    };
    a.sync();
    b.sync();
    for (size_t i = 0; i < pairs.size(); ++i)
        change_note(b, pairs[i].waiting, pairs[i].waiting_start,
                    edited(pairs[i].waiting_start, cases[i].on_b));
    // The library as the program before left it: no table of agreed versions.
    {
        auto guard = b.state->db->lock();
        ASSERT_TRUE(guard->exec("DROP TABLE IF EXISTS sync_agreed_notes"));
    }
    b.state.reset();
    b = make("b");
    auto agreed = [&](const std::string& id) {
        auto guard = b.state->db->lock();
        auto stmt = guard->prepare(
            "SELECT a.server_revision=s.server_revision FROM sync_agreed_notes a JOIN sync_state "
            "s ON s.entity_type='note' AND s.entity_id=a.note_id WHERE a.note_id=?1");
        EXPECT_TRUE(stmt);
        if (!stmt)
            return std::string("no table");
        stmt->bind_all(id);
        auto row = stmt->step();
        return row && *row ? std::string(stmt->int64(0) ? "agreed" : "stale") : "none";
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(agreed(p.in_step), "agreed");
        EXPECT_EQ(agreed(p.waiting), "none");
    }

    wait_past(now_unix_millis());
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        change_note(a, p.waiting, p.waiting_start, edited(p.waiting_start, cases[i].on_a));
        change_note(a, p.in_step, p.in_step_start, edited(p.in_step_start, cases[i].on_a));
        change_note(b, p.in_step, p.in_step_start, edited(p.in_step_start, cases[i].on_b));
    }
    a.sync();
    b.sync();
    a.sync();
    for (auto* d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "on a" : "on b");
        const std::set<std::string> ids = d->note_ids();
        for (size_t i = 0; i < pairs.size(); ++i) {
            const Pair& p = pairs[i];
            SCOPED_TRACE(cases[i].name);
            const Json theirs = edited(p.waiting_start, cases[i].on_a);
            const Json mine = edited(p.waiting_start, cases[i].on_b);
            EXPECT_EQ(to_json_text(note_fields(d->ok("get_note", {{"id", p.waiting}}))),
                      to_json_text(theirs))
                << "without an agreed version the later version stays whole";
            const auto copies = copies_of(*d, ids, p.waiting, p.waiting_tag);
            EXPECT_EQ(copies.size(), theirs == mine ? 0u : 1u);
            if (copies.size() == 1) {
                EXPECT_EQ(to_json_text(note_fields(copies[0])), to_json_text(copy_fields(mine)));
            }
            EXPECT_EQ(to_json_text(note_fields(d->ok("get_note", {{"id", p.in_step}}))),
                      to_json_text(edited(p.in_step_start, cases[i].on_b, cases[i].on_a)))
                << "the note in step merges field by field";
        }
    }

    // The merge left the waiting note with an agreed version: a pin on b and a rename on a
    // merge without a further copy.
    const std::string id = pairs[1].waiting;
    const size_t copies_before = a.note_ids().size();
    const Json now_held = note_fields(a.ok("get_note", {{"id", id}}));
    Json renamed = now_held, pinned = now_held;
    renamed["title"] = "Later";
    pinned["pinned"] = true;
    change_note(b, id, now_held, pinned);
    wait_past(now_unix_millis());
    change_note(a, id, now_held, renamed);
    a.sync();
    b.sync();
    a.sync();
    Json expected = renamed;
    expected["pinned"] = true;
    for (auto* d : {&a, &b})
        EXPECT_EQ(to_json_text(note_fields(d->ok("get_note", {{"id", id}}))),
                  to_json_text(expected));
    EXPECT_EQ(a.note_ids().size(), copies_before);
}

// The notes of d that are neither `id` nor among `before`: the conflict copies of one case.
std::vector<Json> new_notes(Device& d, const std::set<std::string>& before, const std::string& id) {
    std::vector<Json> out;
    for (const auto& other : d.note_ids())
        if (other != id && !before.contains(other))
            out.push_back(d.ok("get_note", {{"id", other}}));
    return out;
}

// a changes the note and syncs; b pulls it, and only then does b's editor's save arrive, built
// on the note as it was. Both devices end with every change, in the note or in a conflict copy,
// and every note within the limits.
TEST_F(SyncDevices, AStaleSaveAfterAPullKeepsEveryChangeOnBothDevices) {
    sign_in(a);
    sign_in(b);
    const test::StaleSaveFolders folders{a.ok("create_folder", {{"name", "Home"}})["id"],
                                         a.ok("create_folder", {{"name", "Work"}})["id"]};
    for (const auto& c : test::stale_save_cases(folders)) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before_a = a.note_ids(), before_b = b.note_ids();
        const Json start = shared_start_note();
        const std::string id = start["id"];

        Json theirs = start;
        c.theirs(theirs);
        a.ok("save_note", theirs);
        a.sync();
        b.sync();
        Json mine = start;
        c.mine(mine);
        b.ok("save_note", test::with_stale_base(mine, start));
        b.sync();
        a.sync();

        Json expected = start;
        c.expected(expected);
        for (auto* d : {&a, &b}) {
            SCOPED_TRACE(d == &a ? "a" : "b");
            const Json note = d->ok("get_note", {{"id", id}});
            EXPECT_EQ(to_json_text(test::saved_fields(note)),
                      to_json_text(test::saved_fields(expected)));
            test::expect_within_limits(note);
            const auto copies = new_notes(*d, d == &a ? before_a : before_b, id);
            EXPECT_EQ(copies.size(), c.copy ? 1u : 0u);
            if (c.copy && copies.size() == 1) {
                EXPECT_EQ(to_json_text(test::saved_fields(copies[0])),
                          to_json_text(test::stale_copy_fields(theirs)));
                test::expect_within_limits(copies[0]);
            }
        }
    }
}

// b's editor renames a note while a, the phone, adds a word to its third block, and b's pull
// merges the word into the stored note: before the rename's save reaches b's core, or right after
// that save committed and before it answered (a pull through a second connection to b's
// library). The editor's typing at the end of the third block, made before the answer, goes out
// next on the base the editor keeps for it: the block as the rename's save sent it, which the
// typing grew from; the other fields and blocks on the answer. The answer is the version the
// rename's save stored, and nothing either side wrote is lost, on either device or the server.
TEST_F(SyncDevices, AWordPulledWhileASaveIsOnItsWayIsNotTakenForTheNextSavesDeletion) {
    sign_in(a);
    sign_in(b);
    const auto account = server.account(kEmail)->account_id;
    for (const bool after_commit : {false, true}) {
        SCOPED_TRACE(after_commit ? "pulled right after the rename's save committed"
                                  : "pulled before the rename's save reached the core");
        const std::set<std::string> before_a = a.note_ids(), before_b = b.note_ids();
        const std::string id = a.ok("create_note", {{"title", "Lost word"}})["id"];
        a.ok("save_note", note_input(a, id, "Lost word", {"alpha", "beta", "gamma"}));
        a.sync();
        b.sync();
        const Json shown = b.ok("get_note", {{"id", id}});
        Json rename = Json{{"id", id},
                           {"title", "Lost word renamed"},
                           {"folderId", shown["folderId"]},
                           {"pinned", shown["pinned"]},
                           {"document", shown["document"]}};
        rename = test::with_stale_base(rename, shown);

        Json phone = note_input(a, id, "Lost word", {"alpha", "beta", "gamma phoneword"});
        a.ok("save_note", phone);
        a.sync();
        Json answer;
        if (!after_commit) {
            b.sync();
            answer = b.ok("save_note", rename);
        } else {
            auto library = store::open_library_database(dir.path() / "b");
            ASSERT_TRUE(library) << library.error().text;
            auto puller = sync::new_sync_engine(
                *library, b.state->net, [](const sync::LibraryChangedPayload&) {},
                [](sync::SyncStatus) {});
            net::ApiResult<void> pulled = std::unexpected(net::ApiError::local("not run"));
            test::AfterNextCommit after(*b.state->db,
                                        [&] { pulled = sync::run_sync_now(*puller); });
            answer = b.ok("save_note", rename);
            ASSERT_TRUE(after.ran());
            ASSERT_TRUE(pulled) << net::format_api_error(pulled.error());
            ASSERT_EQ(b.ok("get_note", {{"id", id}})["body"], "alpha\nbeta\ngamma phoneword")
                << "the pull came in after the save";
        }
        const std::string answered_third =
            answer["document"]["blocks"][2]["text"].get<std::string>();
        EXPECT_EQ(answer["title"], "Lost word renamed");
        EXPECT_EQ(answered_third, after_commit ? "gamma" : "gamma phoneword")
            << "the answer is the version the rename's save stored";

        // The page's next save: the typing on the third block as it showed it, the base of that
        // block the one the rename's save sent, everything else the answer's.
        const Json sent_third = rename["document"]["blocks"][2];
        Json typed = Json{{"id", id},
                          {"title", answer["title"]},
                          {"folderId", answer["folderId"]},
                          {"pinned", answer["pinned"]},
                          {"document", answer["document"]}};
        typed["document"]["blocks"][2] = sent_third;
        typed["document"]["blocks"][2]["text"] = "gamma typed";
        typed = test::with_stale_base(typed, answer);
        typed["baseDocument"]["blocks"][2] = sent_third;
        b.ok("save_note", typed);
        b.sync();
        a.sync();
        b.sync();

        std::map<std::string, std::string> held_by_a, held_by_b;
        for (auto* d : {&a, &b}) {
            SCOPED_TRACE(d == &a ? "on a" : "on b");
            auto& held = d == &a ? held_by_a : held_by_b;
            std::string all;
            for (const auto& other : d->note_ids()) {
                if (other != id && (d == &a ? before_a : before_b).contains(other))
                    continue;
                const Json note = d->ok("get_note", {{"id", other}});
                held[other] =
                    note["title"].get<std::string>() + "|" + note["body"].get<std::string>();
                all += held[other] + "\n";
                const auto item = server.sync_item(account, "note", other);
                ASSERT_TRUE(item) << other;
                EXPECT_EQ((*item)["payload"]["title"], note["title"]);
                EXPECT_EQ((*item)["payload"]["body"], note["body"]);
            }
            for (const char* word : {"phoneword", "typed", "renamed"})
                EXPECT_NE(all.find(word), std::string::npos) << word << " is lost: " << all;
        }
        EXPECT_EQ(held_by_a, held_by_b);
    }
}

// Both devices add to one note more than it can hold together: the pull's merge keeps one
// side's whole note and the other's in a conflict copy, on both devices, with nothing cut.
TEST_F(SyncDevices, EditsThatCannotMergeWithinTheLimitsKeepBothVersionsOnBothDevices) {
    sign_in(a);
    sign_in(b);
    const struct {
        const char* name;
        std::function<void(Json&)> on_a, on_b;
    } cases[] = {
        {"600 blocks added on each", test::stale_add_blocks("a", 600),
         test::stale_add_blocks("b", 600)},
        {"30000 characters added on each", test::stale_add_long_block("a"),
         test::stale_add_long_block("b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before_a = a.note_ids(), before_b = b.note_ids();
        const Json start = shared_start_note();
        const std::string id = start["id"];

        Json on_a = start, on_b = start;
        c.on_a(on_a);
        c.on_b(on_b);
        a.ok("save_note", on_a);
        b.ok("save_note", on_b);
        a.sync();
        b.sync();
        a.sync();

        // Which side wins depends on the two save times; either way both versions stay whole.
        const std::set<std::string> versions{to_json_text(on_a["document"]["blocks"]),
                                             to_json_text(on_b["document"]["blocks"])};
        for (auto* d : {&a, &b}) {
            SCOPED_TRACE(d == &a ? "a" : "b");
            const Json note = d->ok("get_note", {{"id", id}});
            const auto copies = new_notes(*d, d == &a ? before_a : before_b, id);
            test::expect_within_limits(note);
            ASSERT_EQ(copies.size(), 1u);
            test::expect_within_limits(copies[0]);
            EXPECT_EQ((std::set<std::string>{to_json_text(note["document"]["blocks"]),
                                             to_json_text(copies[0]["document"]["blocks"])}),
                      versions);
        }
    }
}

// Whether a push request to the server carried the note.
bool pushed_to(const test::FakeServer& server, const std::string& note_id) {
    for (const auto& r : server.requests()) {
        if (r.method != "POST" || r.path != "/v1/sync/push")
            continue;
        const Json body = r.json();
        if (!body.is_object() || !body.contains("items"))
            continue;
        for (const auto& item : body["items"])
            if (item.value("entityId", "") == note_id)
                return true;
    }
    return false;
}

// A refusal belongs to the server and account that made it. A note that the first account's
// server refuses is kept on the device; signing out and in to another server, another account
// or the same one offers it at once.
TEST_F(SyncDevices, WhatOneServerOrAccountRefusedIsOfferedToTheNextAtOnce) {
    test::FakeServer other_server;
    other_server.add_account(kEmail, kPassword);
    server.add_account("second@example.com", kPassword);
    const std::string first_account = server.account(kEmail)->account_id;
    server.set_push_refusal([first_account](const std::string& account, const Json& items) {
        if (account == first_account)
            for (const auto& item : items)
                if (item["payload"]["title"] == "Refused")
                    return std::optional(test::FakeReply::error(400, "proxy says bad request"));
        return std::optional<test::FakeReply>();
    });
    const struct {
        const char* name;
        test::FakeServer* to;
        std::string email;
    } cases[] = {
        {"another server", &other_server, kEmail},
        {"another account on the same server", &server, "second@example.com"},
        {"the same account after signing out", &server, kEmail},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d = make("switch" + std::to_string(++n));
        sign_in(d);
        const std::string id = d.ok("create_note", {{"title", "Refused"}})["id"];
        d.ok("create_note", {{"title", "Taken"}});
        EXPECT_EQ(d.sync()["error"],
                  "Note \"Refused\" is kept on this device: the server refused it (server "
                  "returned 400: proxy says bad request)");

        d.ok("account_signout");
        c.to->clear_requests();
        d.ok("account_signin",
             {{"url", c.to->origin()}, {"email", c.email}, {"password", kPassword}});
        d.sync();
        EXPECT_TRUE(pushed_to(*c.to, id));
    }
}

// Each rule alone forgets a refusal: a refusal belongs to the server and account that made it,
// and signing out forgets it. The full run after the sign-in is the sync loop's (not Sync now,
// which offers every refusal at once): it offers the refused note at once to another server or
// account signed in to without signing out, and to the same account after signing out.
TEST_F(SyncDevices, ARefusalIsForgottenForAnotherServerOrAccountAndAtSignOut) {
    test::FakeServer other_server;
    other_server.add_account(kEmail, kPassword);
    server.add_account("second@example.com", kPassword);
    const std::string first_account = server.account(kEmail)->account_id;
    server.set_push_refusal([first_account](const std::string& account, const Json& items) {
        if (account == first_account)
            for (const auto& item : items)
                if (item["payload"]["title"] == "Refused")
                    return std::optional(test::FakeReply::error(400, "proxy says bad request"));
        return std::optional<test::FakeReply>();
    });
    const struct {
        const char* name;
        test::FakeServer* to;
        std::string email;
        bool sign_out;
    } cases[] = {
        {"another server, not signed out", &other_server, kEmail, false},
        {"another account on the same server, not signed out", &server, "second@example.com",
         false},
        {"the same account after signing out", &server, kEmail, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d = make("forget" + std::to_string(++n));
        sign_in(d);
        const std::string id = d.ok("create_note", {{"title", "Refused"}})["id"];
        d.ok("create_note", {{"title", "Taken"}});
        ASSERT_TRUE(sync::run_sync_now(*d.state->sync));
        ASSERT_EQ(d.ok("get_sync_status")["pendingCount"], 1);

        if (c.sign_out)
            d.ok("account_signout");
        c.to->clear_requests();
        d.ok("account_signin",
             {{"url", c.to->origin()}, {"email", c.email}, {"password", kPassword}});
        (void)sync::run_sync_now(*d.state->sync);
        EXPECT_TRUE(pushed_to(*c.to, id));
    }
}

// Sync now, the command the user presses, offers a change the server refused at once; the
// loop's own runs wait for the refusal's delay.
TEST_F(SyncDevices, SyncNowOffersARefusedChangeAtOnce) {
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    server.set_push_refusal([refusing](const std::string&, const Json& items) {
        for (const auto& item : items)
            if (*refusing && item["payload"]["title"] == "Later")
                return std::optional(test::FakeReply::error(400, "deploying"));
        return std::optional<test::FakeReply>();
    });
    sign_in(a);
    const std::string account = server.account(kEmail)->account_id;
    const std::string id = a.ok("create_note", {{"title", "Later"}})["id"];
    ASSERT_TRUE(sync::run_sync_now(*a.state->sync));
    ASSERT_FALSE(server.sync_item(account, "note", id));

    *refusing = false;
    server.clear_requests();
    ASSERT_TRUE(sync::run_sync_now(*a.state->sync));
    EXPECT_FALSE(pushed_to(server, id)) << "not yet due";
    EXPECT_EQ(a.sync()["pendingCount"], 0);
    EXPECT_TRUE(server.sync_item(account, "note", id));
}

// A pass may take long (a slow server, one that refuses): signing up and signing in answer
// without waiting for it. The server holds every push until the test lets it go, and each answer
// comes while the pass that the sign-in started is held in its push.
TEST_F(SyncDevices, SignUpAndSignInAnswerWithoutWaitingForThePass) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
        bool timed_out = false;
    };
    auto hold = std::make_shared<Hold>();
    server.set_push_refusal([hold](const std::string&, const Json&) {
        std::unique_lock lock(hold->mutex);
        ++hold->held;
        hold->changed.notify_all();
        // The bound only ends a failing test, once.
        if (!hold->timed_out &&
            !hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->released; }))
            hold->timed_out = true;
        return std::optional<test::FakeReply>();
    });
    Device d = make("held", true);
    auto answered_during_the_pass = [&](const char* what) {
        {
            std::unique_lock lock(hold->mutex);
            EXPECT_FALSE(hold->timed_out) << what << " waited for the pass";
            ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(60),
                                               [&] { return hold->held > 0; }));
        }
        EXPECT_EQ(d.ok("get_sync_status")["phase"], "syncing") << what;
    };
    for (int i = 0; i < 300; ++i) d.ok("create_note", {{"title", "Note " + std::to_string(i)}});

    const std::string email = "held@example.com";
    Json ticket = d.ok("account_signup",
                       {{"url", server.origin()}, {"email", email}, {"password", kPassword}});
    auto code = server.code_for(ticket.get<std::string>());
    ASSERT_TRUE(code);
    d.ok("account_signup_verify",
         {{"url", server.origin()}, {"registrationTicket", ticket}, {"code", *code}});
    answered_during_the_pass("the sign-up");

    d.ok("account_signout");
    d.ok("account_signin", {{"url", server.origin()}, {"email", email}, {"password", kPassword}});
    answered_during_the_pass("the sign-in");

    {
        std::lock_guard lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    }
    // Let go, the passes end and the notes land (the bound only ends a failing test).
    const std::string account = server.account(email)->account_id;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.sync_log(account).size() < 300 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server.sync_log(account).size(), 300u);
}

}  // namespace
}  // namespace kesa::app
