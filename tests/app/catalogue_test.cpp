// The catalogue against the page's command table: names, run modes, wakes, and that every
// command reaches its decoders and then its body.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "app/catalogue.hpp"
#include "app_fixture.hpp"

namespace kesa::test {
namespace {

using app::RunMode;
using app::WakeWhen;

// Holds a second, hand-written copy of the command table and compares the application's catalogue
// with it. Each row gives a command's run mode, its wake settings and one valid argument object.
// The first test compares names and settings without a state; the later ones use the rows as input
// for dispatch, once with all arguments and once for each argument left out. Adding or changing a
// command therefore means changing its row and the expected totals as well.
struct Row {
    const char* name;
    RunMode runs;
    bool reminder;
    bool sync;
    bool by_body;
    WakeWhen when;
    const char* args;  // a valid argument object
    std::set<std::string> optional_keys;
};

// One-letter names keep most rows of the table on a single line; they are plain aliases and add no
// meaning of their own.
constexpr RunMode C = RunMode::Call;
constexpr RunMode T = RunMode::Task;
constexpr RunMode P = RunMode::TaskPool;
constexpr RunMode N = RunMode::Network;
constexpr WakeWhen A = WakeWhen::Always;

const char* kInput =
    R"({"existingId":null,"title":"Dentist","date":"2026-12-15","time":"09:30","zone":"UTC",)"
    R"("durationMinutes":30,"rrule":null,"birthday":false,"birthYear":null,"reminders":[10],)"
    R"("location":"","notes":"","colorTone":null})";

// Puts optional leading members before the shared event input. An empty head gives
// {"input":{...}}, and the comma is added only when there is a head, since a leading comma would
// not parse as JSON.
std::string with_input(const std::string& head) {
    return "{" + head + (head.empty() ? "" : ",") + "\"input\":" + kInput + "}";
}

// The page's table, in its order. Paths and URLs point into the test's folder or at a closed
// loopback port, so running every body stays harmless here.
std::vector<Row> spec_rows() {
    // Rows keep only pointers to these texts. Being static, the strings outlive the returned
    // vector; as ordinary locals they would leave the rows with dangling pointers.
    static const std::string upsert = with_input("");
    static const std::string following = with_input(R"("seriesId":"s","splitDate":"2026-12-20")");
    static const std::string occurrence =
        with_input(R"("seriesId":"s","originalDate":"2026-12-20")");
    return {
        {"get_note", C, false, false, false, A, R"({"id":"n"})", {}},
        {"save_note",
         C,
         false,
         true,
         true,
         A,
         R"({"id":"n","title":"t","folderId":null,"pinned":false,"document":{"version":1,"blocks":[{"id":"b"}]}})",
         {"folderId"}},
        {"create_note", C, false, true, true, A, R"({"title":"t"})", {"folderId"}},
        {"set_note_deleted", C, false, true, false, A, R"({"id":"n","deleted":true})", {}},
        {"batch_notes", C, false, true, true, A, R"({"ids":[],"action":"PIN"})", {"folderId"}},
        {"list_notes", C, false, false, false, A, R"({"trash":false})", {"folderId", "query"}},
        {"delete_attachment", C, false, true, false, A, R"({"attachmentId":"a"})", {}},
        {"get_settings", C, false, false, false, A, "{}", {}},
        {"save_settings", C, true, true, true, A, R"({"settings":{}})", {}},
        {"list_folders", C, false, false, false, A, "{}", {}},
        {"create_folder", C, false, true, false, A, R"({"name":"F"})", {}},
        {"rename_folder", C, false, true, true, A, R"({"id":"f","name":"G"})", {}},
        {"delete_folder", C, false, true, false, A, R"({"id":"f"})", {}},
        {"snooze_reminder",
         C,
         true,
         false,
         true,
         A,
         R"({"eventId":"e","title":"t","date":"2026-12-15","kind":"EVENT"})",
         {"time"}},
        {"send_test_reminder", C, false, false, false, A, "{}", {}},
        {"upsert_event", C, true, true, true, A, upsert.c_str(), {}},
        {"delete_event", C, true, true, false, A, R"({"eventId":"e"})", {}},
        {"restore_event", C, true, true, false, WakeWhen::NotNull, R"({"eventId":"e"})", {}},
        {"search_events", C, false, false, false, A, R"({"query":"d"})", {}},
        {"expand_calendar_range",
         C,
         false,
         false,
         false,
         A,
         R"({"fromDate":"2026-12-01","untilDate":"2027-01-01"})",
         {}},
        {"edit_following", C, true, true, true, A, following.c_str(), {}},
        {"edit_occurrence", C, true, true, true, A, occurrence.c_str(), {}},
        {"cancel_following",
         C,
         true,
         true,
         true,
         A,
         R"({"seriesId":"s","splitDate":"2026-12-20"})",
         {}},
        {"cancel_occurrence",
         C,
         true,
         true,
         true,
         A,
         R"({"seriesId":"s","originalDate":"2026-12-20"})",
         {}},
        {"restore_event_exceptions", C, true, true, false, A, R"({"seriesId":"s"})", {}},
        {"export_calendar_ics", P, false, false, false, A, R"({"path":"@/calendar.ics"})", {}},
        {"get_local_timezone", C, false, false, false, A, "{}", {}},
        {"check_updates", N, false, false, false, A, "{}", {}},
        {"list_commands", C, false, false, false, A, "{}", {}},
        {"undo_command",
         C,
         true,
         true,
         false,
         WakeWhen::True,
         R"({"commandId":"c","generation":1})",
         {}},
        {"resume_command", C, false, false, false, A, R"({"commandId":"c"})", {}},
        {"cancel_command", C, false, false, false, A, R"({"commandId":"c"})", {}},
        {"apply_reviewed_command", C, true, true, true, A, R"({"commandId":"c"})", {}},
        {"retry_command", N, true, true, true, A, R"({"commandId":"c"})", {}},
        {"answer_command", N, true, true, true, A, R"({"commandId":"c","answer":"yes"})", {}},
        {"submit_text_command", N, true, true, true, A, R"({"text":"buy milk"})", {}},
        {"stop_command_recording", N, true, true, true, A, "{}", {}},
        {"start_recording", C, false, false, false, A, R"({"kind":"test"})", {}},
        {"stop_mic_test", C, false, false, false, A, "{}", {}},
        {"cancel_recording", C, false, false, false, A, "{}", {}},
        {"stop_memo_recording", T, false, true, true, A, R"({"noteId":"n"})", {"afterBlockId"}},
        {"list_audio_inputs", C, false, false, false, A, "{}", {}},
        {"read_audio_data_url", C, false, false, false, A, R"({"relativePath":"audio/x.wav"})", {}},
        {"account_signin",
         N,
         false,
         true,
         true,
         A,
         R"({"url":"http://127.0.0.1:9","email":"a@b.c","password":"pw"})",
         {}},
        {"account_signup",
         N,
         false,
         false,
         false,
         A,
         R"({"url":"http://127.0.0.1:9","email":"a@b.c","password":"pw"})",
         {}},
        {"account_signup_verify",
         N,
         false,
         true,
         true,
         A,
         R"({"url":"http://127.0.0.1:9","registrationTicket":"t","code":"1"})",
         {}},
        {"account_resend",
         N,
         false,
         false,
         false,
         A,
         R"({"url":"http://127.0.0.1:9","ticket":"t","reset":false})",
         {}},
        {"account_reset_request",
         N,
         false,
         false,
         false,
         A,
         R"({"url":"http://127.0.0.1:9","email":"a@b.c"})",
         {}},
        {"account_reset_confirm",
         N,
         false,
         false,
         false,
         A,
         R"({"url":"http://127.0.0.1:9","resetTicket":"t","code":"1","newPassword":"pw"})",
         {}},
        {"account_devices", N, false, false, false, A, "{}", {}},
        {"account_revoke_device", N, false, false, false, A, R"({"deviceId":"d"})", {}},
        {"account_signout", N, false, true, true, A, "{}", {}},
        {"account_replace_key", N, false, true, true, A, "{}", {}},
        {"check_server_health",
         N,
         false,
         false,
         false,
         A,
         R"({"url":"http://127.0.0.1:9"})",
         {"url"}},
        {"trigger_sync", N, false, false, false, A, "{}", {}},
        {"get_sync_status", T, false, false, false, A, "{}", {}},
        {"export_notes_zip", P, false, false, false, A, R"({"path":"@/notes.zip"})", {}},
        {"export_encrypted_backup",
         P,
         false,
         false,
         false,
         A,
         R"({"path":"@/backup.kesa","passphrase":"0123456789"})",
         {}},
        {"restore_encrypted_backup",
         P,
         true,
         true,
         true,
         A,
         R"({"path":"@/missing.kesa","passphrase":"0123456789"})",
         {}},
    };
}

// "@" in a string value stands for the test's folder.
Json valid_args(const Row& row, const std::filesystem::path& folder) {
    Json args = parse_json(row.args).value();
    // Only top-level values are looked at, and they are changed in place through the reference. A
    // path nested inside an object would keep its "@".
    for (auto& [key, value] : args.items()) {
        // The type is tested first because get<std::string>() throws on a number, boolean, null or
        // object.
        if (value.is_string() && value.get<std::string>().starts_with("@/")) {
            // Both characters of "@/" are dropped, so "@/calendar.ics" becomes calendar.ics inside
            // the folder. Keeping the slash would make the right side an absolute path on POSIX
            // systems, and joining would then discard the folder.
            value = (folder / value.get<std::string>().substr(2)).string();
        }
    }
    return args;
}

// Names are compared as sets, so a missing or an additional command shows up whatever the order.
// The settings are then compared row by row through find_command, the lookup by name.
TEST(Catalogue, HoldsExactlyTheFiftyNineCommandsWithTheirRunModesAndWakes) {
    auto rows = spec_rows();
    ASSERT_EQ(rows.size(), 59u);
    std::set<std::string> expected;
    for (const Row& row : rows) expected.insert(row.name);
    std::set<std::string> actual;
    for (const auto& def : app::catalogue()) actual.insert(std::string(def.name));
    EXPECT_EQ(actual, expected);
    // A set hides repeats: a catalogue with one name given twice would have 60 entries but still
    // 59 distinct names, so the raw size is checked too.
    EXPECT_EQ(app::catalogue().size(), 59u) << "a name appears twice";

    size_t calls = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const app::CommandDef* def = app::find_command(row.name);
        // Stops the test on an unknown name, because the following lines dereference the pointer.
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->runs, row.runs);
        EXPECT_EQ(def->wakes.reminder, row.reminder);
        EXPECT_EQ(def->wakes.sync, row.sync);
        EXPECT_EQ(def->wakes.by_body, row.by_body);
        EXPECT_EQ(def->wakes.when, row.when);
        if (row.runs == RunMode::Call)
            ++calls;
    }
    // A cross-check on the table itself: of the 59 rows 36 run as Call, leaving 17 Network, 4
    // TaskPool and 2 Task. Changing a row's mode to or from Call also changes this number.
    EXPECT_EQ(calls, 36u);
}

class CatalogueCalls : public AppFixture {};

TEST_F(CatalogueCalls, NamesDifferingInAnyCharacterAreDeclined) {
    // The names differ from real ones by case, a trailing space or a missing underscore, and one
    // is empty. Lookup neither trims nor folds case, so none of them may match.
    for (std::string name : {"Get_note", "get_note ", "getnote", "GET_SETTINGS", ""}) {
        SCOPED_TRACE(name);
        bool replied = false;
        // For an unknown name the handler returns false and leaves the reply callback uncalled, so
        // a caller waiting for the callback must look at the return value. dispatch turns the same
        // case into an error answer with the name unchanged.
        EXPECT_FALSE(app::invoke_handler(*state, name, Json::object(),
                                         [&](app::Answer) { replied = true; }));
        EXPECT_FALSE(replied);
        EXPECT_EQ(call(name), err("Command " + name + " not found"));
    }
}

// With valid arguments every command gets past its decoders to its body: whatever the body
// answers, it is neither an argument failure nor the unknown-command answer.
TEST_F(CatalogueCalls, EveryCommandGetsPastItsDecodersToItsBody) {
    // One state serves the whole loop, so each command runs on what the earlier ones left behind.
    // That is one reason why the outcome of a body is not checked here.
    for (const Row& row : spec_rows()) {
        SCOPED_TRACE(row.name);
        app::Answer answer = call(row.name, valid_args(row, dir.path()));
        // A body may fail, for instance on an unknown id or a refused connection, and that is
        // accepted; only a failed answer with the decoder's prefix counts against the row.
        EXPECT_FALSE(!answer.ok && answer.text.starts_with("invalid args")) << answer.text;
        EXPECT_NE(answer, err("Command " + std::string(row.name) + " not found"));
    }
}

// Each required key left out fails with the missing-key text, before any body runs; optional
// keys may be left out.
TEST_F(CatalogueCalls, EveryRequiredKeyIsCheckedWithTheMissingKeyText) {
    for (const Row& row : spec_rows()) {
        Json args = valid_args(row, dir.path());
        // Keys to leave out come from the row's own argument object, so a key is exercised only if
        // it appears there. A new argument needs a valid value in the row to be covered.
        for (const auto& [key, value] : args.items()) {
            SCOPED_TRACE(std::string(row.name) + " without " + key);
            // Each round removes one key from a new copy, so the others stay valid and the refusal
            // can only concern the removed key.
            Json without = args;
            without.erase(key);
            app::Answer answer = call(row.name, without);
            if (row.optional_keys.contains(key)) {
                EXPECT_FALSE(answer.text.starts_with("invalid args")) << answer.text;
            } else {
                // The whole answer is compared, and both names occur twice in it. For get_note
                // without `id` it is "invalid args `id` for command `get_note`: command get_note
                // missing required key id".
                EXPECT_EQ(answer,
                          err(fmt::format("invalid args `{0}` for command `{1}`: command {1} "
                                          "missing required key {0}",
                                          key, row.name)));
            }
        }
    }
}

}  // namespace
}  // namespace kesa::test
