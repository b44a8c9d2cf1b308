/*
 * Checks the JSON text of a backup snapshot in both directions. Parsing is tried on the object
 * form and on the positional array form, with the optional arrays left out and filled in, then on
 * malformed documents whose error message and line are checked. The last test writes a snapshot,
 * compares the exact text and parses it back, which holds writer and parser to one format.
 */
#include <gtest/gtest.h>

#include "backup/backup_helpers.hpp"
#include "backup/backup_snapshot.hpp"

namespace kesa::backup {
namespace {

// The required keys alone, with one note. The version digit sits at offset 11, right after the key
// and its colon, and the first test replaces that one character, so the key has to stay first and
// the digit single.
constexpr std::string_view kMinimal =
    R"({"version":3,"folders":[],"notes":[{"id":"n"}],"texts":[],"events":[],"exceptions":[]})";

TEST(BackupSnapshotFormat, OptionalArraysAndExtraKeys) {
    auto s = parse_backup_snapshot(kMinimal);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->version, 3);
    EXPECT_EQ(s->notes.size(), 1u);
    EXPECT_TRUE(s->commands.empty() && s->receipts.empty() && s->attachments.empty());

    // An unknown key is skipped, version need not come first, and white space after the closing
    // brace is accepted.
    auto extra = parse_backup_snapshot(
        R"({"extra":{"a":1},"version":6,"folders":[],"notes":[],"texts":[],"events":[],)"
        R"("exceptions":[],"commands":[{}],"receipts":[],"attachments":[]}  )"
        "\n");
    ASSERT_TRUE(extra) << extra.error().text();
    EXPECT_EQ(extra->commands.size(), 1u);

    // Versions outside 1..6 still parse; the restore refuses them.
    for (std::string_view v : {"0", "7", "-1"}) {
        std::string doc = std::string(kMinimal).replace(11, 1, v);
        auto parsed = parse_backup_snapshot(doc);
        ASSERT_TRUE(parsed) << doc;
    }
}

TEST(BackupSnapshotFormat, ArrayForm) {
    // Elements count by position: the version, five required arrays, then the optional three.
    // Documents of 6 and 9 elements parse, while 5 and 10 are refused below.
    auto s = parse_backup_snapshot(R"([2,[{"id":"f"}],[],[],[],[]])");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->version, 2);
    EXPECT_EQ(s->folders.size(), 1u);
    auto full = parse_backup_snapshot(R"([2,[],[],[],[],[],[{}],[{}],[{}]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->attachments.size(), 1u);
    EXPECT_FALSE(parse_backup_snapshot(R"([2,[],[],[],[]])"));
    EXPECT_FALSE(parse_backup_snapshot(R"([2,[],[],[],[],[],[],[],[],[]])"));
}

TEST(BackupSnapshotFormat, Refusals) {
    struct Case {
        std::string_view doc;
        std::string_view message_start;
    } cases[] = {
        {R"({"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})",
         "missing field `version`"},
        {R"({"version":1,"notes":[],"texts":[],"events":[]})", "missing field `folders`"},
        {R"({"version":1,"folders":[],"notes":[],"texts":[],"events":[]})",
         "missing field `exceptions`"},
        {R"({"version":1,"version":2,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})",
         "duplicate field `version`"},
        {R"({"version":2.0,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})",
         "invalid type"},
        {R"({"version":2147483648,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]})",
         "invalid value"},
        {R"({"version":1,"folders":{},"notes":[],"texts":[],"events":[],"exceptions":[]})",
         "invalid type"},
        {R"("text")", "invalid type: string \"text\", expected struct BackupSnapshot"},
        {R"({"version":1,)", ""},
        {R"({"version":1,"folders":[],"notes":[],"texts":[],"events":[],"exceptions":[]} x)",
         "trailing characters"},
    };
    for (const auto& c : cases) {
        auto s = parse_backup_snapshot(c.doc);
        ASSERT_FALSE(s) << c.doc;
        // The cut-off document has an empty message_start, which matches any text, so for it just
        // the failure and a line number above zero are checked.
        EXPECT_TRUE(s.error().message.starts_with(c.message_start)) << s.error().message;
        EXPECT_GT(s.error().line, 0u) << c.doc;
    }
    // Nested keys may repeat; the last one counts, as the JSON reader keeps it.
    auto nested = parse_backup_snapshot(
        R"({"version":1,"folders":[{"id":"a","id":"b"}],"notes":[],"texts":[],"events":[],"exceptions":[]})");
    ASSERT_TRUE(nested) << nested.error().text();
    EXPECT_EQ(nested->folders[0]["id"], "b");
}

TEST(BackupSnapshotFormat, WriterOrderAndEscapes) {
    BackupSnapshot s;
    // The keys are given out of order and come out as deletedAt, id, name. The newline and the
    // 0x01 byte must be escaped, while the slash and the é stay as they are.
    s.folders.push_back(
        sorted_record({{"name", "a\"b\\c\n\x01/é"}, {"id", "f"}, {"deletedAt", nullptr}}));
    EXPECT_EQ(backup_snapshot_to_json(s),
              R"({"version":6,"folders":[{"deletedAt":null,"id":"f","name":"a\"b\\c\n\u0001/é"}],)"
              R"("notes":[],"texts":[],"events":[],"exceptions":[],"commands":[],"receipts":[],)"
              R"("attachments":[]})");
    auto back = parse_backup_snapshot(backup_snapshot_to_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->folders[0]["name"], "a\"b\\c\n\x01/é");
}

}  // namespace
}  // namespace kesa::backup
