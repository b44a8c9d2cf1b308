// The argument kinds: what each accepts and the exact texts of what it refuses.

#include <gtest/gtest.h>

#include <string>

#include "app/args.hpp"
#include "app_fixture.hpp"

namespace kesa::test {
namespace {

// Checks how command arguments are decoded, first directly and then through a running application
// state. The first two tests build an Args over a small JSON object and compare each reader's
// outcome with an exact text. The ArgsThroughDispatch tests send whole commands through dispatch
// on the fixture's state, so they also cover the order in which arguments are checked and that a
// refused command leaves stored notes alone. Refusals share one shape, the argument and command
// named first and the reader's own text after it, and these strings are compared literally, so
// rewording a reader breaks the tests.
struct KindCase {
    const char* kind;
    const char* value;    // JSON text of the value under the key; nullptr: key left out
    const char* failure;  // the text after "invalid args `k` for command `c`: "; nullptr: accepted
};

// One decoder per kind, read from {"k": value}.
std::string decode(const char* kind, const Json& args) {
    app::Args a("cmd", args);
    // Accepted values collapse to "ok", so the table checks acceptance and refusal texts but not
    // the decoded value itself. The lambda is generic because each reader returns a different
    // result type.
    auto show = [](const auto& r) { return r ? std::string("ok") : r.error(); };
    std::string k = kind;
    if (k == "text")
        return show(a.text("k"));
    if (k == "optional text")
        return show(a.optional_text("k"));
    if (k == "boolean")
        return show(a.boolean("k"));
    if (k == "i32")
        return show(a.i32("k"));
    if (k == "optional u32")
        return show(a.optional_u32("k"));
    if (k == "list of text")
        return show(a.text_list("k"));
    // This text equals neither "ok" nor a refusal, so a misspelt kind in the table fails its row
    // instead of passing unnoticed.
    return "unknown kind";
}

// Each row becomes an object with at most the key `k`, goes through the reader named by its kind,
// and must give "ok" or the full refusal. The row i32 with 2147483648 parses as JSON, exceeds the
// largest i32 by one, and must end in "invalid value: integer `2147483648`, expected i32".
TEST(Args, EachKindAcceptsAndRefusesWithTheReadersText) {
    // The refusals come in two wordings: "invalid type" when the JSON kind is wrong, as for 2.5
    // read as i32, and "invalid value" when an integer is out of range. Numeric rows sit on both
    // sides of the limits, such as 4294967295 accepted and 4294967296 refused for u32. A required
    // key tells absent from null, while an optional one accepts both.
    const KindCase cases[] = {
        {"text", R"("")", nullptr},
        {"text", R"(" spaced ")", nullptr},
        {"text", nullptr, "command cmd missing required key k"},
        {"text", "null", "invalid type: null, expected a string"},
        {"text", "5", "invalid type: integer `5`, expected a string"},
        {"text", "true", "invalid type: boolean `true`, expected a string"},
        {"optional text", nullptr, nullptr},
        {"optional text", "null", nullptr},
        {"optional text", R"("x")", nullptr},
        {"optional text", "5", "invalid type: integer `5`, expected a string"},
        {"boolean", "true", nullptr},
        {"boolean", "false", nullptr},
        {"boolean", nullptr, "command cmd missing required key k"},
        {"boolean", "null", "invalid type: null, expected a boolean"},
        {"boolean", "0", "invalid type: integer `0`, expected a boolean"},
        {"boolean", "1", "invalid type: integer `1`, expected a boolean"},
        {"boolean", R"("true")", "invalid type: string \"true\", expected a boolean"},
        {"i32", "-1", nullptr},
        {"i32", "2147483647", nullptr},
        {"i32", "-2147483648", nullptr},
        {"i32", nullptr, "command cmd missing required key k"},
        {"i32", "2.5", "invalid type: floating point `2.5`, expected i32"},
        {"i32", R"("2")", "invalid type: string \"2\", expected i32"},
        {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"i32", "4294967296", "invalid value: integer `4294967296`, expected i32"},
        {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"i32", "null", "invalid type: null, expected i32"},
        {"optional u32", nullptr, nullptr},
        {"optional u32", "null", nullptr},
        {"optional u32", "0", nullptr},
        {"optional u32", "4294967295", nullptr},
        {"optional u32", "-1", "invalid value: integer `-1`, expected u32"},
        {"optional u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"optional u32", "6.5", "invalid type: floating point `6.5`, expected u32"},
        {"optional u32", R"("6")", "invalid type: string \"6\", expected u32"},
        {"list of text", "[]", nullptr},
        {"list of text", R"(["a","b"])", nullptr},
        {"list of text", nullptr, "command cmd missing required key k"},
        {"list of text", R"(["a",1])", "invalid type: integer `1`, expected a string"},
        {"list of text", R"("a")", "invalid type: string \"a\", expected a sequence"},
        {"list of text", "null", "invalid type: null, expected a sequence"},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + (c.value ? c.value : "(absent)"));
        Json args = Json::object();
        // A null pointer leaves the key out, whereas the text "null" stores a JSON null under it.
        // The required kinds answer these two differently, so they must stay separate rows.
        if (c.value)
            args["k"] = parse_json(c.value).value();
        // For a missing key the command name appears twice in the result, once in this prefix and
        // once in the reader's own text: "invalid args `k` for command `cmd`: command cmd missing
        // required key k".
        std::string expected =
            c.failure ? std::string("invalid args `k` for command `cmd`: ") + c.failure : "ok";
        EXPECT_EQ(decode(c.kind, args), expected);
    }
}

// Null, an array, a string and a number must all behave like an empty object: the required reader
// reports a missing key rather than a wrong type, and the optional reader succeeds with no value.
// The string case holds the very text "k", which must not count as having that key.
TEST(Args, ArgumentsThatAreNotAnObjectReadAsNoKeys) {
    for (const char* text : {"null", "[]", "\"k\"", "3"}) {
        Json value = parse_json(text).value();  // Args keeps a reference: the value must outlive it
        app::Args a("cmd", value);
        EXPECT_EQ(a.text("k").error(),
                  "invalid args `k` for command `cmd`: command cmd missing required key k");
        EXPECT_EQ(a.optional_text("k").value(), std::nullopt);
    }
}

// Adds nothing to the fixture; the separate name groups these tests into their own suite, each
// with a fresh state and data folder.
class ArgsThroughDispatch : public AppFixture {};

TEST_F(ArgsThroughDispatch, FirstFailingInputInCatalogueOrderIsReportedAndNothingChanges) {
    // Both title and pinned are missing: title comes first.
    EXPECT_EQ(call("save_note", Json{{"id", "n"}, {"folderId", nullptr}}),
              err("invalid args `title` for command `save_note`: command save_note missing "
                  "required key title"));
    clear_wakes();
    auto created = call("create_note", Json{{"title", "keep"}});
    ASSERT_TRUE(created.ok) << created.text;
    // Creating the note can leave a sync wake pending. It is cleared here so that the later check
    // sees only what the refused save did.
    clear_wakes();
    std::string id = parse_json(created.text).value()["id"];
    Json doc = {{"version", 1}, {"blocks", Json::array({Json{{"id", "b"}, {"text", "changed"}}})}};
    // Title and document are valid and only `pinned` is missing. If the body ran despite the
    // refusal, the new title would reach the store and the check on the stored note would catch
    // it.
    EXPECT_EQ(call("save_note", Json{{"id", id}, {"title", "changed"}, {"document", doc}}),
              err("invalid args `pinned` for command `save_note`: command save_note missing "
                  "required key pinned"));
    EXPECT_FALSE(sync_woken());
    auto stored = parse_json(call("get_note", Json{{"id", id}}).text).value();
    EXPECT_EQ(stored["title"], "keep");
}

// Arguments that hold whole records pass on the text of the record's reader behind the usual
// prefix. A document with only a version is refused for its missing `blocks`.
TEST_F(ArgsThroughDispatch, RecordArgumentsReportTheirReadersText) {
    auto bad_doc = call(
        "save_note",
        Json{{"id", "n"}, {"title", "t"}, {"pinned", false}, {"document", Json{{"version", 1}}}});
    EXPECT_EQ(bad_doc,
              err("invalid args `document` for command `save_note`: missing field `blocks`"));
    // This document is complete enough to be accepted, a block needing no more than an id here, so
    // decoding gets as far as `baseDocument` and the refusal names that key instead of `document`.
    Json doc = {{"version", 1}, {"blocks", Json::array({Json{{"id", "b"}}})}};
    auto bad_base = call("save_note", Json{{"id", "n"},
                                           {"title", "t"},
                                           {"pinned", false},
                                           {"document", doc},
                                           {"baseDocument", Json{{"version", 1}}}});
    EXPECT_EQ(bad_base,
              err("invalid args `baseDocument` for command `save_note`: missing field `blocks`"));

    auto bad_settings = call("save_settings", Json{{"settings", "dark"}});
    ASSERT_FALSE(bad_settings.ok);
    EXPECT_TRUE(
        bad_settings.text.starts_with("invalid args `settings` for command `save_settings`: "))
        << bad_settings.text;
    // Only the start and the record name are checked for settings, which leaves the rest of the
    // reader's wording free to change.
    EXPECT_NE(bad_settings.text.find("struct LocalSettings"), std::string::npos)
        << bad_settings.text;

    // Here the settings are an object, as required, but one field has a null it does not accept.
    // The refusal still names the argument `settings`, not the field, in its prefix.
    auto bad_field = call("save_settings", Json{{"settings", Json{{"theme", nullptr}}}});
    ASSERT_FALSE(bad_field.ok);
    EXPECT_TRUE(bad_field.text.starts_with("invalid args `settings` for command `save_settings`: "))
        << bad_field.text;
}

TEST_F(ArgsThroughDispatch, OptionalTextAbsentAndNullAnswerTheSameList) {
    ASSERT_TRUE(call("create_note", Json{{"title", "one"}}).ok);
    auto absent = call("list_notes", Json{{"trash", false}});
    auto null =
        call("list_notes", Json{{"folderId", nullptr}, {"query", nullptr}, {"trash", false}});
    ASSERT_TRUE(absent.ok) << absent.text;
    // Answers are compared whole, success flag and JSON text together, so even a different order
    // of keys or notes would fail.
    EXPECT_EQ(absent, null);
    // Without this, two equally empty lists would satisfy the comparison above.
    EXPECT_EQ(parse_json(absent.text).value().size(), 1u);
}

// The optional limit of list_notes: the first notes of the view, or a clear refusal.
TEST_F(ArgsThroughDispatch, ListNotesLimitIsAPositiveCount) {
    for (const char* title : {"one", "two", "three"})
        ASSERT_TRUE(call("create_note", Json{{"title", title}}).ok);
    auto all = call("list_notes", Json{{"trash", false}});
    ASSERT_TRUE(all.ok) << all.text;
    // Expected results are taken from the unlimited list by position, so the test does not depend
    // on how the view orders its notes.
    Json listed = parse_json(all.text).value();
    ASSERT_EQ(listed.size(), 3u);
    auto two = call("list_notes", Json{{"trash", false}, {"limit", 2}});
    ASSERT_TRUE(two.ok) << two.text;
    EXPECT_EQ(parse_json(two.text).value(), Json::array({listed[0], listed[1]}));
    // A null limit counts as no limit, and gives the same answer text as leaving the key out.
    EXPECT_EQ(call("list_notes", Json{{"trash", false}, {"limit", nullptr}}), all);

    const std::string refused = "invalid args `limit` for command `list_notes`: ";
    struct Bad {
        Json limit;
        const char* failure;
    };
    // Zero fits in u32 and is refused by a separate minimum, hence its own wording, while -6
    // already fails the u32 range. 4294967296 is one above the largest u32 and must not wrap round
    // to 0.
    for (const Bad& bad : {Bad{0, "invalid value: integer `0`, expected at least 1 note"},
                           Bad{-6, "invalid value: integer `-6`, expected u32"},
                           Bad{6.5, "invalid type: floating point `6.5`, expected u32"},
                           Bad{"6", "invalid type: string \"6\", expected u32"},
                           Bad{true, "invalid type: boolean `true`, expected u32"},
                           Bad{4294967296LL, "invalid value: integer `4294967296`, expected u32"}}) {
        SCOPED_TRACE(bad.limit.dump());
        EXPECT_EQ(call("list_notes", Json{{"trash", false}, {"limit", bad.limit}}),
                  err(refused + bad.failure));
    }
}

// A window of list_notes: an offset into the view, and with withCount the view's count and
// whether it holds a note; each argument refused clearly when it is not of its kind.
TEST_F(ArgsThroughDispatch, ListNotesWindowArguments) {
    for (const char* title : {"one", "two", "three"})
        ASSERT_TRUE(call("create_note", Json{{"title", title}}).ok);
    Json listed = parse_json(call("list_notes", Json{{"trash", false}}).text).value();
    ASSERT_EQ(listed.size(), 3u);
    // An offset of 1 without a limit skips listed[0] and returns all that follows, here two of the
    // three notes.
    auto tail = call("list_notes", Json{{"trash", false}, {"offset", 1}});
    ASSERT_TRUE(tail.ok) << tail.text;
    EXPECT_EQ(parse_json(tail.text).value(), Json::array({listed[1], listed[2]}));
    // With withCount the answer turns from a bare array into an object. Offset 1 and limit 1 leave
    // only listed[1] in `items`, but `count` is still 3 and `holds` is true for listed[0], because
    // both describe the whole view and not the window.
    auto window = call("list_notes", Json{{"trash", false},
                                          {"offset", 1},
                                          {"limit", 1},
                                          {"withCount", true},
                                          {"holds", listed[0]["id"]}});
    ASSERT_TRUE(window.ok) << window.text;
    EXPECT_EQ(parse_json(window.text).value(),
              (Json{{"count", 3}, {"items", Json::array({listed[1]})}, {"holds", true}}));
    // The trash is empty, so an unknown id gives `holds` false and a count of 0 rather than an
    // error.
    auto in_trash = call("list_notes", Json{{"trash", true}, {"withCount", true}, {"holds", "x"}});
    ASSERT_TRUE(in_trash.ok) << in_trash.text;
    EXPECT_EQ(parse_json(in_trash.text).value(),
              (Json{{"count", 0}, {"items", Json::array()}, {"holds", false}}));
    // An explicit false and a null offset are the same as absent, so the answer stays a bare
    // array.
    EXPECT_EQ(call("list_notes", Json{{"trash", false}, {"withCount", false}, {"offset", nullptr}}),
              call("list_notes", Json{{"trash", false}}));

    struct Bad {
        const char* key;
        Json value;
        const char* failure;
    };
    // Each value is sent without withCount set to true. For `holds` this gives two refusals: 7
    // fails on its type first, while "n1" is a proper string and fails because the answer would
    // have no place for `holds`.
    for (const Bad& bad :
         {Bad{"offset", -1, "invalid value: integer `-1`, expected u32"},
          Bad{"offset", 1.5, "invalid type: floating point `1.5`, expected u32"},
          Bad{"offset", "2", "invalid type: string \"2\", expected u32"},
          Bad{"offset", 4294967296LL, "invalid value: integer `4294967296`, expected u32"},
          Bad{"withCount", 1, "invalid type: integer `1`, expected a boolean"},
          Bad{"withCount", "yes", "invalid type: string \"yes\", expected a boolean"},
          Bad{"holds", 7, "invalid type: integer `7`, expected a string"},
          Bad{"holds", "n1", "invalid value: string \"n1\", expected an answer with withCount true"}}) {
        SCOPED_TRACE(std::string(bad.key) + " " + bad.value.dump());
        EXPECT_EQ(call("list_notes", Json{{"trash", false}, {bad.key, bad.value}}),
                  err(std::string("invalid args `") + bad.key + "` for command `list_notes`: " +
                      bad.failure));
    }
}

// The page may pass a fired reminder back as it received it, including `snoozed`, which
// snooze_reminder does not declare. Extra keys must not cause a refusal.
TEST_F(ArgsThroughDispatch, UndeclaredKeysAreIgnored) {
    Json fired = {{"eventId", "e"},  {"title", "t"},    {"date", "2026-12-15"},
                  {"time", nullptr}, {"kind", "EVENT"}, {"snoozed", true}};
    auto answer = call("snooze_reminder", fired);
    // Only an argument refusal is ruled out here; the body may still answer with an error of its
    // own.
    EXPECT_FALSE(answer.text.starts_with("invalid args")) << answer.text;
    auto listed = call("list_folders", Json{{"unexpected", Json::array({1, 2})}});
    EXPECT_TRUE(listed.ok) << listed.text;
}

// An empty list is valid and reports 0 notes handled. In a mixed list one wrong element refuses
// the whole call, and the text quotes the element, 7, without its position.
TEST_F(ArgsThroughDispatch, BatchNotesIdsMustAllBeTexts) {
    EXPECT_EQ(call("batch_notes", Json{{"ids", Json::array()}, {"action", "PIN"}}), ok("0"));
    EXPECT_EQ(call("batch_notes", Json{{"ids", Json::array({"a", 7})}, {"action", "PIN"}}),
              err("invalid args `ids` for command `batch_notes`: invalid type: integer `7`, "
                  "expected a string"));
}

TEST_F(ArgsThroughDispatch, SetNoteDeletedRefusesAStringFlag) {
    EXPECT_EQ(call("set_note_deleted", Json{{"id", "n"}, {"deleted", "true"}}),
              err("invalid args `deleted` for command `set_note_deleted`: invalid type: string "
                  "\"true\", expected a boolean"));
}

TEST_F(ArgsThroughDispatch, UndoGenerationIsASigned32BitInteger) {
    // The first two fail on type and the last two on range, so only the common prefix is compared.
    // 2147483648 would fit an unsigned 32-bit integer, which shows that the signed limit applies.
    for (Json generation : {Json(2.5), Json("2"), Json(4294967296LL), Json(2147483648LL)}) {
        SCOPED_TRACE(generation.dump());
        auto answer = call("undo_command", Json{{"commandId", "c"}, {"generation", generation}});
        EXPECT_TRUE(
            answer.text.starts_with("invalid args `generation` for command `undo_command`: "))
            << answer.text;
    }
    // A negative generation is within range and must pass the decoder, whatever the body then says
    // about it.
    auto negative = call("undo_command", Json{{"commandId", "c"}, {"generation", -1}});
    EXPECT_FALSE(negative.text.starts_with("invalid args")) << negative.text;
}

}  // namespace
}  // namespace kesa::test
