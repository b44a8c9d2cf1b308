/*
 * Runs text search over events stored in a fresh fixture library and compares the ids that come
 * back, in order. The cases cover which fields are matched, how letter case is folded outside
 * ASCII, and how the limit cuts the sorted result.
 */
#include <gtest/gtest.h>

#include "calendar/search.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

class Search : public test::LibraryTest {
  protected:
    // A failed search is recorded as a test failure and then yields an empty list, so the caller's
    // comparison still runs.
    std::vector<std::string> ids(std::string_view query, size_t limit = kSearchEventsLimit) {
        auto r = search_event_records(*db, query, limit);
        EXPECT_TRUE(r) << r.error().text;
        std::vector<std::string> out;
        if (r)
            for (const auto& e : *r) out.push_back(e.id);
        return out;
    }
    using Ids = std::vector<std::string>;
};

TEST_F(Search, FieldsCaseAndOrder) {
    insert({.id = "meet", .title = "Team meeting", .date = "2025-03-11", .time = "09:00"});
    insert({.id = "notes",
            .title = "Call",
            .date = "2025-03-11",
            .notes = std::string("ВСТРЕЧА с Анной")});
    insert({.id = "place",
            .title = "Lunch",
            .date = "2025-03-12",
            .location = std::string("Cafe Meetpoint")});
    insert({.id = "bday", .title = "Анна", .kind = "BIRTHDAY"});
    insert({.id = "gone", .title = "Meeting old", .deleted_at = 3});
    insert({.id = "yo", .title = "Ёлка"});
    // A blank query finds nothing rather than everything.
    EXPECT_EQ(ids("   "), Ids{});
    // Matches the title of one event and the location of another; the deleted "Meeting old" stays
    // out.
    EXPECT_EQ(ids("MEET"), (Ids{"meet", "place"}));
    EXPECT_EQ(ids(" Встреча "), Ids{"notes"});
    EXPECT_EQ(ids("анна"), Ids{"bday"});
    EXPECT_EQ(ids("анной"), Ids{"notes"});
    // Case is folded but ё and е remain different letters.
    EXPECT_EQ(ids("елка"), Ids{});
    EXPECT_EQ(ids("ёлка"), Ids{"yo"});
    // All-day before timed on the same date.
    EXPECT_EQ(ids("a"), (Ids{"notes", "meet", "place"}));
}

TEST_F(Search, EarliestMatchesWithinTheLimit) {
    // Ids fall while dates rise, so an order by id would show at once. Using 28 days per month
    // keeps every date valid: i = 28 gives 2025-02-01.
    for (int i = 0; i < 100; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + i / 28, 1 + i % 28);
        insert({.id = "e" + std::to_string(999 - i), .title = "match", .date = date});
    }
    auto got = ids("match");
    // The default limit keeps the 80 earliest, i = 0 to 79, hence e999 down to e920.
    ASSERT_EQ(got.size(), 80u);
    EXPECT_EQ(got.front(), "e999");
    EXPECT_EQ(got.back(), "e920");
    // A limit of 0 is raised to 1.
    EXPECT_EQ(ids("match", 0).size(), 1u);
    EXPECT_EQ(ids("match", 1000).size(), 100u);
}

}  // namespace
}  // namespace kesa::calendar
