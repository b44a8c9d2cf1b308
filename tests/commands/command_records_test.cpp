/*
 * Checks the pure helpers for command titles, capture times and states, then the SQL helpers that
 * write rows in commands, notes and note_text. The row tests go through one builder for the input
 * and read the tables back as joined text, so a single comparison covers several columns. Two
 * rules run through them: a command row and its hidden note are written together or not at all,
 * and a cancelled command keeps its state until it is restarted or pointed at a new note.
 */
#include <gtest/gtest.h>

#include "actions/library_fixture.hpp"
#include "commands/command_records.hpp"

namespace kesa::commands {
namespace {

TEST(CommandRecords, NoteTitles) {
    std::string hundred;
    // The letter takes two bytes in UTF-8, so 100 of them are 200 bytes. Expecting exactly 80
    // letters, 160 bytes, shows that the limit counts characters and never cuts one in half.
    for (int i = 0; i < 100; ++i) hundred += "ж";
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "ж";
    EXPECT_EQ(command_note_title(hundred), eighty);
    EXPECT_EQ(command_note_title(eighty), eighty);
    // Titles are only shortened: outer spaces and line breaks survive, so trimming is left to the
    // caller.
    EXPECT_EQ(command_note_title(" a\nb "), " a\nb ");
}

TEST(CommandRecords, CaptureTimes) {
    struct Case {
        int64_t seconds;
        uint32_t nanos;
        int32_t offset;
        const char* text;
    };
    // The offset shifts the printed clock as well as the suffix: 13:07:09 UTC with -12600 seconds
    // is three and a half hours earlier, 09:37:09-03:30. The fraction is left out at zero and
    // otherwise takes 3, 6 or 9 digits, the fewest that hold the value: 120000 ns gives .000120.
    const Case cases[] = {
        {1709644029, 0, 0, "2024-03-05T13:07:09+00:00"},
        {1709644029, 0, 3600, "2024-03-05T14:07:09+01:00"},
        {1709644029, 500000000, -12600, "2024-03-05T09:37:09.500-03:30"},
        {1709644029, 120000, 19800, "2024-03-05T18:37:09.000120+05:30"},
        {1709644029, 7, 0, "2024-03-05T13:07:09.000000007+00:00"},
        {951782400, 0, -3600, "2000-02-28T23:00:00-01:00"},
        {-1, 0, 0, "1969-12-31T23:59:59+00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_capture_time(c.seconds, c.nanos, c.offset), c.text) << c.text;
    // Index 10 follows the ten characters of the date. A numeric offset is expected at the end,
    // even in UTC.
    std::string now = capture_time_now();
    EXPECT_EQ(now[10], 'T');
    EXPECT_NE(now.back(), 'Z');
}

TEST(CommandRecords, NormalizedStates) {
    const std::pair<const char*, const char*> cases[] = {
        {"queued", "queued"},
        {"uploading", "uploading"},
        {"processing", "processing"},
        {"needs_answer", "needs_answer"},
        {"needs_review", "needs_review"},
        {"waiting_setup", "waiting_setup"},
        {"waiting_connection", "waiting_connection"},
        {"completed", "completed"},
        {"failed", "cancelled"},
        {"cancelled", "cancelled"},
        {"Completed", "cancelled"},
        {"", "cancelled"},
    };
    // Matching is exact and case-sensitive; a state outside the eight kept ones, "failed"
    // included, becomes "cancelled".
    for (auto [state, normalized] : cases) EXPECT_EQ(normalize_command_state(state), normalized);
}

class CommandRows : public actions::test::LibraryTest {
  protected:
    // The values are positional and must follow the field order of CommandRowsInput. An existing
    // command gets generation 2, a new one 1.
    CommandRowsInput input(std::string id, std::string note, bool exists) {
        return {note,
                "first words",
                50,
                exists,
                exists ? 2 : 1,
                id,
                "2024-03-05T14:07:09+01:00",
                "Europe/Berlin",
                "ru"};
    }
};

TEST_F(CommandRows, CreatedAndRepointedInOneTransaction) {
    ASSERT_TRUE(create_command_rows(*db, input("c1", "n1", false)));
    EXPECT_EQ(query_text("SELECT kind||'|'||title||'|'||revision||'|'||pinned FROM notes"),
              "COMMAND|first words|1|0");
    EXPECT_EQ(query_text("SELECT body||'|'||original_transcript||'|'||waveform||'|'||"
                         "COALESCE(edited_transcript,'null') FROM note_text"),
              "first words|first words|[]|null");
    EXPECT_EQ(query_text("SELECT mode||'|'||captured_at||'|'||zone||'|'||locale||'|'||generation"
                         "||'|'||cancelled||'|'||state FROM commands"),
              "COMMAND|2024-03-05T14:07:09+01:00|Europe/Berlin|ru|1|0|processing");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM note_search"), 0);

    // Dirties the columns that repointing must reset, so that the check below cannot pass on
    // leftover values.
    run("UPDATE commands SET cancelled=1, state='cancelled', error='x'");
    ASSERT_TRUE(create_command_rows(*db, input("c1", "n2", true)));
    EXPECT_EQ(query_text("SELECT note_id||'|'||generation||'|'||cancelled||'|'||state||'|'||"
                         "COALESCE(error,'null') FROM commands"),
              "n2|2|0|processing|null");

    // A failing commands insert (the id exists) leaves neither the note nor its text.
    std::string before = dump();
    EXPECT_FALSE(create_command_rows(*db, input("c1", "n3", false)));
    EXPECT_EQ(dump(), before);
}

TEST_F(CommandRows, StateChangesRespectCancellation) {
    insert_command("c");
    set_command_state(*db, "c", "failed", std::nullopt);
    EXPECT_EQ(query_text("SELECT state FROM commands"), "failed");
    EXPECT_EQ(query_text("SELECT error FROM commands"), std::nullopt);
    set_command_state(*db, "c", "waiting_connection", "transport error: x");
    EXPECT_EQ(query_text("SELECT error FROM commands"), "transport error: x");
    EXPECT_FALSE(is_command_cancelled(*db, "c"));

    // The odd updated_at of 5 is a marker: a write that slipped past the cancelled flag would
    // replace it.
    run("UPDATE commands SET cancelled=1, state='cancelled', updated_at=5");
    set_command_state(*db, "c", "failed", "late");
    EXPECT_EQ(query_text("SELECT state||'|'||updated_at FROM commands"), "cancelled|5");
    EXPECT_TRUE(is_command_cancelled(*db, "c"));
    EXPECT_FALSE(is_command_cancelled(*db, "missing"));

    // The value returned is the number of rows changed, so an unknown id gives 0 and no error. A
    // restart does lift a cancellation, and it stores the generation passed in, here 4.
    EXPECT_EQ(restart_command_processing(*db, 4, "c").value(), 1);
    EXPECT_EQ(query_text("SELECT state||'|'||cancelled||'|'||generation||'|'||"
                         "COALESCE(error,'null') FROM commands"),
              "processing|0|4|null");
    EXPECT_EQ(restart_command_processing(*db, 4, "missing").value(), 0);
}

}  // namespace
}  // namespace kesa::commands
