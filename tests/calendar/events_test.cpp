/*
 * Covers reading events from the database, writing them as JSON, decoding the input for a save and
 * the rules for single fields. The load tests store raw rows and compare order, leniency and
 * errors with what SQLite itself would give. The serializer tests hold the direct text writer to
 * the output of the JSON tree. The remaining tests need no database and are mostly tables that
 * pair an input with its expected value or message.
 */
#include <gtest/gtest.h>

#include "calendar/event_input.hpp"
#include "calendar/events.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

class LoadEvents : public test::LibraryTest {};

TEST_F(LoadEvents, OrderExceptionsAndDeletedRows) {
    // The rows and exceptions go in out of order on purpose. Events must come back by date and
    // then id, so "a" precedes "b" on the same day, and exceptions by their original date.
    insert({.id = "b", .date = "2025-03-10"});
    insert({.id = "a", .date = "2025-03-10", .rrule = "FREQ=WEEKLY"});
    insert({.id = "c", .date = "2025-01-01", .deleted_at = 5});
    insert_exception("a", "2025-03-10", std::nullopt);
    insert_exception("a", "2025-02-01", std::string("b"));
    insert_exception("c", "2025-01-08", std::nullopt);

    auto live = load_events(*db, false);
    ASSERT_TRUE(live) << live.error().text;
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[0].id, "a");
    EXPECT_EQ((*live)[1].id, "b");
    ASSERT_EQ((*live)[0].exceptions.size(), 2u);
    EXPECT_EQ((*live)[0].exceptions[0].originalDate, "2025-02-01");
    EXPECT_EQ((*live)[0].exceptions[1].originalDate, "2025-03-10");

    auto all = load_events(*db, true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Deleted events take their ordinary place in the order, here first by date, and carry their
    // exceptions too.
    EXPECT_EQ((*all)[0].id, "c");
    EXPECT_EQ((*all)[0].deletedAt, 5);
    EXPECT_EQ((*all)[0].exceptions.size(), 1u);
}

TEST_F(LoadEvents, AdditionalRemindersReadLeniently) {
    // The text has to be a JSON array made up only of 32-bit integers. One bad element, such as
    // 1.5 or 3000000000, or text after the array gives an empty list rather than an error;
    // surrounding spaces are fine.
    const std::pair<std::string, std::vector<int32_t>> cases[] = {
        {"  [15, 60]  ", {15, 60}},  {"15", {}},        {"[1.5]", {}},
        {"[3000000000]", {}},        {"[15] x", {}},    {"[]", {}},
        {"[-900,540]", {-900, 540}}, {"{\"a\":1}", {}}, {"[\"15\"]", {}},
    };
    // All rows share one date, so they load in id order, and the loop below relies on that
    // matching the table. This works for e0 to e9; an eleventh case, "e10", would sort between e1
    // and e2.
    int n = 0;
    for (const auto& [text, _] : cases)
        insert({.id = "e" + std::to_string(n++), .additional = text});
    auto events = load_events(*db, false);
    ASSERT_TRUE(events);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*events)[i].additionalReminders, cases[i].second) << cases[i].first;
}

TEST_F(LoadEvents, BadColumnFailsTheWholeLoad) {
    insert({.id = "ok"});
    // Does not fit into 32 bits. Unlike a bad reminder list, a bad column fails the load for the
    // good rows as well.
    insert({.id = "big", .duration = 3000000000});
    auto events = load_events(*db, false);
    ASSERT_FALSE(events);
    EXPECT_FALSE(events.error().text.empty());

    exec("UPDATE events SET duration_minutes=60 WHERE id='big'");
    EXPECT_TRUE(load_events(*db, false));
    exec("PRAGMA ignore_check_constraints=ON");
    // A NULL title can only come from outside the program; rebuild the table without NOT NULL.
    exec(
        "CREATE TABLE t AS SELECT * FROM events; DELETE FROM event_exceptions; DROP TABLE events;"
        " CREATE TABLE events AS SELECT * FROM t; DROP TABLE t;"
        " UPDATE events SET title=NULL WHERE id='ok'");
    EXPECT_FALSE(load_events(*db, false));
}

// The events are ordered in memory; the order must be the one SQLite's "ORDER BY date,id" gives,
// bytes compared, a blob after every text.
TEST_F(LoadEvents, OrderIsTheStatementsOrder) {
    // Chosen so that a comparison other than by bytes would show. "B" sorts before "a", "ab"
    // before "a\x7f", and the UTF-8 names after the ASCII ones. Among the dates, the empty one
    // comes first, and "2025-03-1" comes before "2025-03-10", which comes before the same text
    // with a trailing space.
    const std::pair<const char*, const char*> rows[] = {
        {"b", "2025-03-10"}, {"a", "2025-03-10"},  {"B", "2025-03-10"},
        {"é", "2025-03-10"}, {"ab", "2025-03-10"}, {"a\x7f", "2025-03-10"},
        {"z", "2025-03-1"},  {"y", "2025-03-10 "}, {"x", ""},
        {"w", "zzz"},        {"v", "2025-03-09"},  {"u", "Ärz"},
        {"t", "2025-03-10"},
    };
    // Every fourth row is stored as deleted: "é", "y" and "u".
    int n = 0;
    for (const auto& [id, date] : rows)
        insert({.id = id,
                .date = date,
                .deleted_at = n++ % 4 == 3 ? std::optional<int64_t>(9) : std::nullopt});
    // The id X'61' holds the same byte as the text id "a" on the same date, so only the storage
    // class separates them: the text sorts among the other names, the blob after all of them.
    exec(
        "INSERT INTO events(id,title,date,updated_at) VALUES('blob-date','E',X'303030',1),"
        "(X'61',  'E','2025-03-10',1)");
    // Live rows are read past the deleted ones while those are fewer, else through the index.
    for (auto [deleted, tombstones] : {std::pair{false, 0}, {true, 0}, {false, 20}, {true, 20}}) {
        // Without these there are 3 deleted rows against 12 live ones; with 20 more it is 23
        // against 12, which tips the choice described above. The dates repeat every ten rows, so
        // pairs such as gone-3 and gone-13 are ordered by id.
        for (int t = 0; t < tombstones; ++t)
            insert({.id = "gone-" + std::to_string(t),
                    .date = "2025-03-0" + std::to_string(t % 10),
                    .deleted_at = 9});
        std::vector<std::string> expected;
        {
            // The inner block ends the statement and releases the lock before load_events works on
            // the same database.
            auto guard = db->lock();
            auto stmt = guard.conn()
                            .prepare(deleted ? "SELECT id FROM events ORDER BY date,id"
                                             : "SELECT id FROM events WHERE deleted_at IS NULL "
                                               "ORDER BY date,id")
                            .value();
            while (stmt.step().value()) expected.push_back(stmt.text(0));
        }
        auto events = load_events(*db, deleted);
        ASSERT_TRUE(events) << events.error().text;
        std::vector<std::string> got;
        for (const auto& e : *events) got.push_back(e.id);
        EXPECT_EQ(got, expected) << "include_deleted " << deleted << ", tombstones " << tombstones;
        // Each round has to start from the same rows, and the ids would clash when the tombstones
        // are inserted again.
        exec("DELETE FROM events WHERE id LIKE 'gone-%'");
    }
}

// Of several rows that do not read, the error is the one the ordered statement meets first.
TEST_F(LoadEvents, FirstBadRowInOrderGivesTheError) {
    // Three rows have durations beyond 32 bits, inserted in neither date nor id order. The two
    // from February come before the one from May, and "early-a" before "early-b", so the error
    // must quote 6000000000. Index 5 counts columns from zero: id, title, date, time, zone,
    // duration.
    insert({.id = "late", .date = "2025-05-01", .duration = 5000000000});
    insert({.id = "ok", .date = "2025-01-01"});
    insert({.id = "early-b", .date = "2025-02-01", .duration = 7000000000});
    insert({.id = "early-a", .date = "2025-02-01", .duration = 6000000000});
    auto events = load_events(*db, false);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().text, "Integral value out of range at index 5: 6000000000");
}

TEST(SerializeEvent, AllKeysInOrderWithNulls) {
    CalendarEvent e;
    e.id = "x";
    e.title = "T \"q\"";
    e.date = "2025-03-10";
    e.additionalReminders = {15, 60};
    e.updatedAt = 7;
    // Compares the whole text, so the order of the keys is fixed too, and absent values are
    // written as null instead of being left out.
    EXPECT_EQ(serialize_event(e),
              "{\"id\":\"x\",\"title\":\"T \\\"q\\\"\",\"date\":\"2025-03-10\",\"time\":null,"
              "\"zone\":null,\"durationMinutes\":60,\"rrule\":null,\"kind\":\"EVENT\","
              "\"personKey\":null,\"folderId\":null,\"sourceNoteId\":null,\"birthYear\":null,"
              "\"reminderMinutes\":null,\"additionalReminders\":[15,60],\"revision\":1,"
              "\"updatedAt\":7,\"deletedAt\":null,\"exceptions\":[],\"location\":null,"
              "\"notes\":null,\"colorTone\":null}");
    e.exceptions = {{"x", "2025-03-17", std::nullopt}, {"x", "2025-03-24", "r"}};
    EXPECT_NE(serialize_event(e).find(
                  "\"exceptions\":[{\"eventId\":\"x\",\"originalDate\":\"2025-03-17\","
                  "\"replacementEventId\":null},{\"eventId\":\"x\",\"originalDate\":"
                  "\"2025-03-24\",\"replacementEventId\":\"r\"}]"),
              std::string::npos);
}

// The text writer gives the tree's text for every field filled, empty or odd.
TEST(SerializeEvent, TextMatchesTheTree) {
    // Fills every field, with quotes, a backslash and control characters in the title to exercise
    // escaping.
    CalendarEvent full;
    full.id = "ev-1";
    full.title = "Встреча \"A\\B\"\n\x01";
    full.date = "2025-03-10";
    full.time = "09:30";
    full.zone = "Europe/Berlin";
    full.durationMinutes = -5;
    full.rrule = "FREQ=WEEKLY;BYDAY=MO";
    full.kind = "BIRTHDAY";
    full.personKey = "p";
    full.folderId = "f";
    full.sourceNoteId = "n";
    full.birthYear = 1990;
    full.reminderMinutes = -900;
    // Both ends of the 32-bit range. The lowest is written as a subtraction because 2147483648
    // itself does not fit an int.
    full.additionalReminders = {0, 2147483647, -2147483647 - 1};
    // This is 2^53 + 1, which a double cannot hold, so a number that passed through floating point
    // would come out changed.
    full.revision = 9007199254740993;
    full.updatedAt = -1;
    full.deletedAt = 5;
    full.exceptions = {{"ev-1", "2025-03-17", std::nullopt}, {"ev-1", "2025-03-24", "r"}};
    // Present but empty: it must be written as "", not as null.
    full.location = "";
    full.notes = "line\tnext";
    full.colorTone = "sky";
    CalendarEvent bad = full;
    // The byte 0xff can't occur in UTF-8, and the replacement id below is a three-byte character
    // cut after two. Both writers must treat such text alike.
    bad.title = "x\xffy";
    bad.exceptions[1].replacementEventId = "\xE2\x82";
    for (const CalendarEvent& e : {CalendarEvent{}, full, bad})
        EXPECT_EQ(serialize_event(e), to_json_text(event_to_json(e)));
}

TEST(SaveEventInputReader, ObjectArrayAndErrors) {
    // A null and a missing optional key both read as absent, and the unknown key "extra" is
    // ignored.
    auto ok = save_event_input_from_value(parse_json(R"({"title":"A","date":"2025-03-10",
        "durationMinutes":30,"birthday":false,"reminders":[15],"time":null,"extra":1})")
                                              .value());
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->title, "A");
    EXPECT_FALSE(ok->time);
    EXPECT_EQ(ok->reminders, std::vector<int32_t>{15});

    // The same input may also come as an array, where position decides the field: index 3 is the
    // time and the last of the 13 is the colour.
    auto array = save_event_input_from_value(
        parse_json(R"([null,"A","2025-03-10","09:00","UTC",30,null,false,null,[],null,null,"Sky"])")
            .value());
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->time, "09:00");
    EXPECT_EQ(array->colorTone, "Sky");

    struct Case {
        const char* json;
        const char* fragment;
    };
    // Only a fragment of each message is compared. When several required fields are missing, the
    // first is reported: the second case lacks the title, date and reminders and names `title`. An
    // array must have exactly 13 elements, so both 2 and 14 are refused.
    const Case errors[] = {
        {R"({"title":"A","date":"d","durationMinutes":1,"birthday":false})", "`reminders`"},
        {R"({"durationMinutes":1,"birthday":false})", "`title`"},
        {R"({"title":"A","date":"d","durationMinutes":2.5,"birthday":false,"reminders":[]})",
         "i32"},
        {R"({"title":"A","date":"d","durationMinutes":1,"birthday":false,"reminders":[3000000000]})",
         "i32"},
        {R"({"title":"A","date":"d","durationMinutes":1,"birthday":"no","reminders":[]})", "bool"},
        {R"({"title":5,"date":"d","durationMinutes":1,"birthday":false,"reminders":[]})", "string"},
        {R"("text")", "struct SaveEventInput"},
        {R"([null,"A"])", "struct SaveEventInput with 13 elements"},
        {R"([null,"A","d",null,null,1,null,false,null,[],null,null,null,null])",
         "fewer elements in array"},
    };
    for (const auto& c : errors) {
        auto r = save_event_input_from_value(parse_json(c.json).value());
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().text().find(c.fragment), std::string::npos)
            << c.json << " -> " << r.error().text();
    }
}

TEST(FieldRules, ReminderOffsets) {
    struct Case {
        std::vector<int32_t> in;
        bool timed;
        // Holds either the accepted list or the error text; which of the two is stored tells the
        // loop what to expect.
        std::variant<std::vector<int32_t>, std::string> out;
    };
    std::vector<int32_t> sixteen, seventeen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(i);
    seventeen = sixteen;
    seventeen.push_back(99);
    // 32 offsets but only 16 different ones. This passes, because repeats are dropped before the
    // limit of 16 is applied, while seventeen distinct values fail.
    std::vector<int32_t> repeated = sixteen;
    repeated.insert(repeated.end(), sixteen.begin(), sixteen.end());
    // Offsets may reach one week, 10080 minutes, with the limit itself included. Negative ones are
    // allowed only without a time, so -15 depends on the flag. One bad offset rejects the whole
    // list.
    const Case cases[] = {
        {{}, true, std::vector<int32_t>{}},
        {{-15}, true, std::string("Invalid reminder offset")},
        {{-15}, false, std::vector<int32_t>{-15}},
        {{10080, -10080}, false, std::vector<int32_t>{10080, -10080}},
        {{10081}, false, std::string("Invalid reminder offset")},
        {{30, 99999}, true, std::string("Invalid reminder offset")},
        {{15, 15, 60}, true, std::vector<int32_t>{15, 60}},
        {seventeen, true, std::string("Too many reminders")},
        {repeated, true, sixteen},
    };
    for (const auto& c : cases) {
        auto r = validate_reminder_offsets(c.in, c.timed);
        if (auto* list = std::get_if<std::vector<int32_t>>(&c.out)) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *list);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, std::get<std::string>(c.out));
        }
    }
}

TEST(FieldRules, TextsTonesAndOffsets) {
    EXPECT_EQ(normalize_color_tone("  EVERGREEN "), "Evergreen");
    EXPECT_EQ(normalize_color_tone("Blue"), std::nullopt);
    EXPECT_EQ(normalize_color_tone(std::nullopt), std::nullopt);
    EXPECT_TRUE(check_title(std::string(240, 'a')));
    EXPECT_FALSE(check_title(std::string(241, 'a')));
    std::string cyrillic;
    // Each "ж" takes two bytes in UTF-8, so 240 of them are 480 bytes. The title passes because
    // the limit counts characters, after the outer spaces are trimmed.
    for (int i = 0; i < 240; ++i) cyrillic += "ж";
    EXPECT_TRUE(check_title("  " + cyrillic + "  "));
    // A no-break space is trimmed like an ordinary one, which leaves the title empty.
    EXPECT_FALSE(check_title(" \u00a0 "));
    EXPECT_EQ(trimmed_cut(std::string(300, 'x'), 240)->size(), 240u);
    EXPECT_EQ(trimmed_cut(std::string("   "), 240), std::nullopt);
    EXPECT_EQ(clamp_duration(0), 1);
    EXPECT_EQ(clamp_duration(-5), 1);
    EXPECT_EQ(clamp_duration(20000), 10080);
    EXPECT_FALSE(check_zone(std::string("europe/moscow")));
    // A blank zone means UTC, while an unknown name or one in the wrong case is an error.
    EXPECT_EQ(check_zone(std::string("  ")).value(), "UTC");
    CalendarEvent e;
    e.reminderMinutes = 15;
    // The main offset comes first and repeats are dropped across both fields, so 15 with {15, 60,
    // 60} gives {15, 60}.
    e.additionalReminders = {15, 60, 60};
    EXPECT_EQ(event_reminder_offsets(e), (std::vector<int32_t>{15, 60}));
}

TEST(FieldRules, DatesAndTimesAreStrict) {
    // 2024 is a leap year, so 29 February exists; the same day in 2023 is among the bad ones.
    for (const char* good : {"2025-03-07", "2024-02-29", "0001-01-01"})
        EXPECT_TRUE(parse_date(good)) << good;
    // The length and digits have to match exactly, with no trimming. "+025-03-07" has the right
    // length and dashes, so it is the sign in place of a digit that must be caught.
    for (const char* bad : {"2025-3-7", "2025-02-30", "2023-02-29", " 2025-03-07", "2025-03-07 ",
                            "2025/03/07", "20250307", "2025-13-01", "+025-03-07", ""})
        EXPECT_FALSE(parse_date(bad)) << bad;
    for (const char* good : {"00:00", "09:05", "23:59"}) EXPECT_TRUE(parse_time(good)) << good;
    // "-1:00" likewise has five characters and its colon in the right place, and 24:00 is not
    // accepted as the end of a day.
    for (const char* bad : {"24:00", "9:05", "09:60", " 09:05", "09:05:00", "0905", "-1:00"})
        EXPECT_FALSE(parse_time(bad)) << bad;
}

}  // namespace
}  // namespace kesa::calendar
