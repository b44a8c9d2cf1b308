// The command context: ranking of folders, people, events and notes against the command's
// words, the caps and the date window, on a real library.
#include <gtest/gtest.h>

#include "calendar/civil.hpp"
#include "commands/command_context.hpp"
#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace kesa::commands {
namespace {

using calendar::Date;

// Dereferences the parsed date without a check, so it is only for valid literals. The unreadable
// dates below go into rows as text and do not pass through here.
Date D(std::string_view text) {
    return *calendar::parse_date(text);
}

// Each test gets a new library in its own folder. The helpers write rows by plain SQL, past the
// checks that normal saving might make, which is how a date such as 2025-13-01 can be stored.
class ContextTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test uses a null db.
    void SetUp() override {
        auto opened = store::open_library_database(dir.path() / "data");
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        db = *opened;
    }
    // Takes the lock for one statement and lets it go on return, before the context is built. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    void sql(const std::string& text) {
        auto guard = db->lock();
        auto r = guard->exec(text);
        ASSERT_TRUE(r) << r.error().text << " in " << text;
    }
    // Values are pasted between single quotes, so ids and names must not contain an apostrophe. A
    // null kind is written as SQL NULL.
    void folder(const std::string& id, const std::string& name, const char* kind = nullptr) {
        sql("INSERT INTO folders(id,name,system_kind,revision,updated_at) VALUES('" + id + "','" +
            name + "'," + (kind ? "'" + std::string(kind) + "'" : "NULL") + ",1,1)");
    }
    // A note takes two rows, its text being kept in note_text under the same id. The revision is
    // always 3, which the ranking test reads back.
    void note(const std::string& id, const std::string& title, const std::string& body,
              int64_t updated, bool pinned = false) {
        sql("INSERT INTO notes(id,title,pinned,duration_ms,revision,updated_at,kind) VALUES('" +
            id + "','" + title + "'," + (pinned ? "1" : "0") + ",0,3," + std::to_string(updated) +
            ",'NOTE')");
        sql("INSERT INTO note_text(note_id,body,original_transcript,waveform) VALUES('" + id +
            "','" + body + "','','[]')");
    }
    // The extra columns and values must each begin with a comma and match in number and order, as
    // in ",rrule" with ",'FREQ=YEARLY'".
    void event(const std::string& id, const std::string& title, const std::string& date,
               const std::string& extra_cols = "", const std::string& extra_vals = "") {
        sql("INSERT INTO events(id,title,date,duration_minutes,kind,revision,updated_at" +
            extra_cols + ") VALUES('" + id + "','" + title + "','" + date + "',60,'EVENT',1,1" +
            extra_vals + ")");
    }
    static std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const auto& entry : list) out.push_back(entry["id"].get<std::string>());
        return out;
    }

    // Declared before db and so destroyed after it: this fixture gives up its hold on the database
    // before the folder goes.
    test::TempDir dir;
    std::shared_ptr<store::Database> db;
};

TEST(MatchWords, NormalisationAndScores) {
    // Words are lowercased and "ё" becomes "е". Single letters and "ab" are too short to stay, so
    // "2024-й" leaves just 2024.
    EXPECT_EQ(match_words("Ёлка, ЁЖИК и 2024-й ab"),
              (std::vector<std::string>{"елка", "ежик", "2024"}));
    // Tokens are words with more taken out: the command's own words ("Добавь", "заметку"), fillers
    // such as "про" and "the", and repeats.
    EXPECT_EQ(match_tokens("Добавь заметку про молоко молоко и the хлеб"),
              (std::vector<std::string>{"молоко", "хлеб"}));
    struct Case {
        const char* transcript;
        const char* text;
        uint32_t score;
    };
    // An equal word gives 4 points and a word that merely begins with the token gives 2. "ёлка"
    // gets the full 4 because both sides are normalised first.
    const Case cases[] = {
        {"ёлка", "Ёлка на площади", 4},
        {"молоко", "Молоко молоко", 4},       // a repeated title word counts once
        {"купить", "Купиться", 2},            // six letters against seven that begin with them
        {"дом", "Домашние дела", 0},          // a three-letter token scores only when equal
        {"дом", "дом", 4},
        {"the и", "The notes", 0},            // no tokens
        {"молоко", "   ", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(score_candidate_text(match_tokens(c.transcript), c.text), c.score) << c.text;
}

TEST_F(ContextTest, EmptyLibraryGivesEmptyLists) {
    auto context = build_command_context(*db, std::string("hello"), D("2025-05-10"));
    // Comparing the whole text also pins the key order, and shows that a list without entries is
    // written as [] and not left out.
    EXPECT_EQ(to_json_text(context),
              R"({"filterCandidatesByTranscript":true,"folders":[],"notes":[],)"
              R"("people_events":[],"proposalVersion":2,"upcoming":[]})");
}

TEST_F(ContextTest, FoldersKeepTheBirthdaysFolderAndCapTheRest) {
    folder("b", "Дни рождения", "BIRTHDAYS");
    for (int i = 0; i < 10; ++i) folder("f" + std::to_string(i), "Folder " + std::to_string(i));
    folder("w", "Work");
    auto plain = build_command_context(*db, std::nullopt, D("2025-05-10"));
    // Twelve folders are stored and nine come back: the birthdays folder and the first eight of
    // the rest.
    EXPECT_EQ(ids(plain["folders"]),
              (std::vector<std::string>{"b", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}));
    auto ranked = build_command_context(*db, std::string("move it to work"), D("2025-05-10"));
    // "work" lifts the last folder to the head of the ranked part. The cap of eight still holds,
    // so f7 drops out, and the birthdays folder keeps its place with no matching word.
    EXPECT_EQ(ids(ranked["folders"]),
              (std::vector<std::string>{"b", "w", "f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
    EXPECT_EQ(ranked["folders"][0]["systemKind"], "BIRTHDAYS");
    EXPECT_TRUE(ranked["folders"][1]["systemKind"].is_null());
}

TEST_F(ContextTest, NotesRankByScoreThenNewestAndCapAt24) {
    // Updated at 100, before both milk notes, so in the plain list only its pin can put it first.
    // The thirty others reach 39 at most.
    note("pinned", "Old pinned", "", 100, true);
    note("n1", "Milk", "buy milk", 200);
    note("n2", "Milk too", "", 300);
    for (int i = 0; i < 30; ++i) note("x" + std::to_string(i), "Other", "", 10 + i);
    auto plain = build_command_context(*db, std::nullopt, D("2025-05-10"));
    ASSERT_EQ(plain["notes"].size(), 24u);
    EXPECT_EQ(plain["notes"][0]["id"], "pinned");  // pinned first without tokens
    EXPECT_EQ(plain["notes"][0]["revision"], 3);
    auto ranked = build_command_context(*db, std::string("milk"), D("2025-05-10"));
    // With a word to match, score comes before the pin. The second "milk" in the body of n1 does
    // not lift it above n2, as both get equal scores.
    ASSERT_EQ(ranked["notes"].size(), 24u);
    EXPECT_EQ(ranked["notes"][0]["id"], "n2");  // equal scores: the one updated later
    EXPECT_EQ(ranked["notes"][1]["id"], "n1");
    EXPECT_EQ(ranked["notes"][2]["id"], "pinned");
}

TEST_F(ContextTest, UpcomingWindowAndOrder) {
    const Date today = D("2025-05-10");
    event("past", "Long gone", "2025-01-01");
    event("far", "Three years ahead", "2028-05-10");
    event("multi", "Conference", "2025-05-08", "", "");
    // 4320 minutes are three days, the 8th to the 10th, so the event still covers today and is
    // kept although it began earlier.
    sql("UPDATE events SET duration_minutes=4320 WHERE id='multi'");
    event("yearly-far", "Yearly", "2024-06-14", ",rrule", ",'FREQ=YEARLY'");
    // The series now begins 400 days after today and is left out, while the one-off event three
    // years ahead stays: the limit on looking ahead applies to series.
    sql("UPDATE events SET date='2026-06-14' WHERE id='yearly-far'");
    event("weekly", "Standup", "2020-01-06", ",rrule,time", ",'FREQ=WEEKLY','09:00'");
    // An exception without a replacement cancels that one Monday; the series itself goes on.
    sql("INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
        "VALUES('weekly','2025-05-12',NULL)");
    // Month 13 cannot be placed in time, so the event is missing from the list, but it must not
    // make the whole context fail.
    event("bad", "Bad date", "2025-13-01");
    event("timed", "Timed today", "2025-05-10", ",time", ",'08:00'");
    event("allday", "All day today", "2025-05-10");
    // Written directly because the event helper always stores the kind EVENT and has no person
    // key.
    sql("INSERT INTO events(id,title,date,duration_minutes,kind,revision,updated_at,person_key) "
        "VALUES('bd','Mum','2025-13-40',1440,'BIRTHDAY',1,1,'мама')");

    auto context = build_command_context(*db, std::nullopt, today);
    // Yesterday for the event that began two days ago; then today, all-day before timed; then
    // the weekly series (next 2025-05-19: the 12th is cancelled); a one-off years ahead stays.
    EXPECT_EQ(ids(context["upcoming"]),
              (std::vector<std::string>{"multi", "allday", "timed", "weekly", "far"}));
    EXPECT_EQ(context["upcoming"][0]["date"], "2025-05-08");
    // The stored start of the series is given, not the occurrence that decided its place in the
    // list.
    EXPECT_EQ(context["upcoming"][3]["date"], "2020-01-06");
    EXPECT_EQ(context["upcoming"][3]["time"], "09:00");
    // A birthday with an unreadable date is still a person.
    ASSERT_EQ(context["people_events"].size(), 1u);
    EXPECT_EQ(context["people_events"][0]["date"], "2025-13-40");
    EXPECT_EQ(context["people_events"][0]["personKey"], "мама");

    auto ranked = build_command_context(*db, std::string("conference standup"), today);
    // Both matching events move to the front and keep their order in time between themselves. The
    // others follow unchanged, since the words rank this list and do not filter it.
    EXPECT_EQ(ids(ranked["upcoming"]),
              (std::vector<std::string>{"multi", "weekly", "allday", "timed", "far"}));
}

}  // namespace
}  // namespace kesa::commands
