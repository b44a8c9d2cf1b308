/*
 * Checks which zone names are accepted, how a zone's offset changes are listed and looked up, and
 * how the computer's own zone gets its name. Expected instants are written out as UTC text, except
 * where cctz itself serves as the reference. Zone names are judged against a zone list that is
 * shared by the whole process, so the test that swaps the list has to put the default back before
 * it ends. Names that cannot be used end in one of two ways: an "Invalid timezone" error for
 * input, or UTC for the computer's zone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "calendar/event_input.hpp"
#include "calendar/expansion.hpp"
#include "calendar/time_zones.hpp"
#include "calendar_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kesa::calendar {
namespace {

using test::D;

// Runs two functions side by side: is_known_zone compares the name exactly as given, while
// check_zone first trims it and reads an absent or blank name as UTC. Case matters to both, so
// "Europe/berlin" is refused.
TEST(ZoneNames, OnlyTheDatabaseNamesExactly) {
    struct Case {
        const char* name;
        bool known;
    };
    const Case cases[] = {
        {"UTC", true},
        {"Europe/Moscow", true},
        {"America/Ciudad_Juarez", true},
        {"Europe/Kyiv", true},
        {"Europe/Kiev", true},  // a link
        {"PST", false},
        {"BST", false},
        {"SystemV/EST5", false},
        {"/etc/localtime", false},
        {"../UTC", false},
        {"Etc/../Europe/Berlin", false},
        {"posix/Europe/Berlin", false},
        {"Fixed/UTC+03:00:00", false},
        {"Europe/berlin", false},
        {"europe/moscow", false},
        {"Mars/Olympus", false},
        {"GMT+5", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_known_zone(c.name), c.known) << c.name;
        auto checked = check_zone(std::string(c.name));
        if (c.known) {
            // The fallback "?" is no zone name, so an unexpected error shows up as a plain
            // mismatch. A link such as Europe/Kiev comes back under the name that was asked for,
            // not under its target's.
            EXPECT_EQ(checked.value_or("?"), c.name);
        } else if (*c.name) {
            EXPECT_EQ(checked ? "accepted" : checked.error().text, "Invalid timezone") << c.name;
        }
    }
    // The same kind of stray space that check_zone trims away below makes the name unknown here.
    EXPECT_FALSE(is_known_zone("Europe/Berlin "));
    EXPECT_EQ(check_zone(std::nullopt).value_or("?"), "UTC");
    EXPECT_EQ(check_zone(std::string("  ")).value_or("?"), "UTC");
    EXPECT_EQ(check_zone(std::string(" Europe/Berlin\t")).value_or("?"), "Europe/Berlin");
}

TEST(ZoneTransitions, WithinASpan) {
    auto berlin = Zone::find("Europe/Berlin");
    // The span is half open and runs from midnight UTC to midnight UTC, so one calendar year holds
    // Berlin's two changes: +3600 to +7200 in March and back in October.
    auto t = berlin->transitions(Instant{D("2045-01-01")}, Instant{D("2046-01-01")});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(format_compact_utc(t[0].at), "20450326T010000Z");
    EXPECT_EQ(t[0].offset_before, 3600);
    EXPECT_EQ(t[0].offset_after, 7200);
    EXPECT_TRUE(t[0].dst_after);
    EXPECT_EQ(t[0].abbreviation_after, "CEST");
    EXPECT_EQ(format_compact_utc(t[1].at), "20451029T010000Z");
    EXPECT_FALSE(t[1].dst_after);
    // A transition at the span's first instant is in it; one at its end is not.
    EXPECT_EQ(berlin->transitions(t[0].at, t[1].at).size(), 1u);

    auto mexico = Zone::find("America/Mexico_City");
    // Eight years hold only the two changes of 2022. The last is at 07:00 UTC, which is 02:00 at
    // the daylight offset of -5 hours, and leaves the zone at -6 for good.
    auto last = mexico->transitions(Instant{D("2022-01-01")}, Instant{D("2030-01-01")});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(format_compact_utc(last[1].at), "20221030T070000Z");
    EXPECT_EQ(last[1].offset_after, -6 * 3600);
    auto almaty =
        Zone::find("Asia/Almaty")->transitions(Instant{D("2023-01-01")}, Instant{D("2026-01-01")});
    // A lone change with no daylight time involved: the standard offset itself drops from +6 to +5
    // hours. Code that expects changes to come in pairs would go wrong here.
    ASSERT_EQ(almaty.size(), 1u);
    EXPECT_EQ(almaty[0].offset_before, 6 * 3600);
    EXPECT_EQ(almaty[0].offset_after, 5 * 3600);
    EXPECT_TRUE(
        Zone::utc().transitions(Instant{D("1900-01-01")}, Instant{D("2100-01-01")}).empty());
}

// cctz's transition table ends about 400 years after its last explicit year; later changes come
// from the zone's rule footer alone, and no next transition is reported there.
TEST(ZoneOffsets, PastTheEndOfTheTransitionTable) {
    auto berlin = Zone::find("Europe/Berlin");
    ASSERT_TRUE(berlin);
    // The window's end is excluded: 20 to 31 October gives 12 dates and 1 November the 13th. Times
    // of day are minutes after midnight, so 12 * 60 is noon.
    const auto dates = expand_rrule(D("2450-10-20"), "FREQ=DAILY", D("2450-10-20"), D("2450-11-02"),
                                    false, nullptr, 12 * 60, &*berlin);
    ASSERT_EQ(dates.size(), 13u);
    for (Date date : dates) {
        auto at = resolve_local_datetime(date, 12 * 60, &*berlin);
        ASSERT_TRUE(at) << format_date(date);
        // Standard time from Sunday 2450-10-30.
        const char* utc = date < D("2450-10-30") ? "T100000Z" : "T110000Z";
        // Noon in Berlin is 10:00 UTC at +2 hours and 11:00 UTC at +1, so the UTC hour shows which
        // offset the rule footer gave.
        EXPECT_EQ(format_compact_utc(*at), format_compact_date(date) + utc) << format_date(date);
    }

    // One Zone walked to and fro across the table's end answers as cctz does at each instant.
    for (const char* name : {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"}) {
        // The same Zone object serves the whole walk. If it applied a span found for one instant
        // to another outside that span, the offsets would differ from cctz's.
        auto zone = Zone::find(name);
        cctz::time_zone tz;
        ASSERT_TRUE(cctz::load_time_zone(name, &tz));
        std::vector<Instant> walk;
        // Steps of 29 days at noon drift through the months, so the walk meets both summer and
        // winter offsets on each side of the table's end.
        for (Date d = D("2436-01-15"); d < D("2452-01-01"); d += std::chrono::days{29})
            walk.push_back(Instant{d} + std::chrono::hours{12});
        // The second walk jumps ahead to 2461 and then steps back to 2430 at midnight, crossing
        // the table's end in the other direction.
        for (Date d = D("2461-06-30"); d > D("2430-01-01"); d -= std::chrono::days{97})
            walk.push_back(Instant{d});
        for (Instant at : walk) {
            EXPECT_EQ(zone->offset_at(at), tz.lookup(at).offset)
                << name << " " << format_compact_utc(at);
        }
    }
}

// Where a zone's rule footer has no daylight time, its last change holds to the end of time in
// one span, so that conversions after it never go back to cctz; a zone that keeps changing past
// its table is looked up instant by instant there.
TEST(ZoneOffsets, OneSpanAfterTheLastChangeOfAZoneWithoutDaylightRule) {
    struct Case {
        const char* zone;
        const char* at;
        const char* from;  // "min" and "max": the ends of time
        const char* until;
    };
    // Moscow stands here twice for a reason: after its last change the span is open, but an
    // instant in January 2011 still gets a span closed on both sides. Berlin in 2450 gets a span
    // of a single second, [12:00:00, 12:00:01), so it cannot be reused for the next instant. UTC
    // has no change at all and is open at both ends.
    const Case cases[] = {
        {"Europe/Moscow", "20260615T120000", "20141025T220000Z", "max"},
        {"Europe/Moscow", "30000101T000000", "20141025T220000Z", "max"},
        {"Asia/Tokyo", "20260615T120000", "19510908T150000Z", "max"},
        {"Asia/Kolkata", "20260615T120000", "19451014T173000Z", "max"},
        {"Asia/Shanghai", "20260615T120000", "19910914T170000Z", "max"},
        {"Europe/Moscow", "20110101T000000", "20101030T230000Z", "20110326T230000Z"},
        {"Europe/Berlin", "20260615T120000", "20260329T010000Z", "20261025T010000Z"},
        {"Europe/Berlin", "24500615T120000", "24500615T120000Z", "24500615T120001Z"},
        {"UTC", "20260615T120000", "min", "max"},
    };
    // The extreme values of int64_t mean that there is no bound, so they are given as words and
    // are not turned into dates.
    auto text = [](int64_t t) {
        if (t == std::numeric_limits<int64_t>::min())
            return std::string("min");
        if (t == std::numeric_limits<int64_t>::max())
            return std::string("max");
        return format_compact_utc(Instant{std::chrono::seconds{t}});
    };
    for (const auto& c : cases) {
        auto zone = Zone::find(c.zone);
        ASSERT_TRUE(zone) << c.zone;
        auto at = parse_compact_datetime(c.at);
        ASSERT_TRUE(at) << c.at;
        // The span is half open: "from" is the first second with the offset and "until" the first
        // one after it. For Berlin in June 2026 these are the two changes of that year.
        auto [from, until] = zone->offset_span_for_testing(*at);
        EXPECT_EQ(text(from), c.from) << c.zone << " " << c.at;
        EXPECT_EQ(text(until), c.until) << c.zone << " " << c.at;
    }
}

TEST(ZoneDatabase, NamesFromTheZoneListOnly) {
    // Names come from the third-person-free compact records: "Z" followed by a name, or "L"
    // followed by a target and a new name. Rule lines and the continuation line "1 E CE%sT" give
    // none, and the long keyword "Zone" is not read. A "Z" without a name or an "L" with one field
    // is skipped without spoiling the rest, and the "\r" at a line's end does not get into a name.
    const std::string zi =
        "# version 2099z\n"
        "R E 1981 ma - Mar lastSu 1u 1 S\n"
        "Z Europe/Berlin 0:53:28 - LMT 1893 Ap\n"
        "1 E CE%sT\n"
        "Z Etc/UTC 0 - UTC\r\n"
        "L Europe/Berlin Arctic/Longyearbyen\n"
        "L Etc/UTC Etc/Universal\n"
        "Zone Not/Short 0 - X\n"
        "Z\n"
        "L Lonely\n";
    // UTC comes first although no record defines it under that name; the others keep the order of
    // the file.
    EXPECT_EQ(read_zone_names(zi),
              (std::vector<std::string>{"UTC", "Europe/Berlin", "Etc/UTC", "Arctic/Longyearbyen",
                                        "Etc/Universal"}));

    kesa::test::TempDir dir;
    // The stream is a temporary that closes at the end of the statement, so the list is complete
    // on disk before it is put to use.
    std::ofstream(dir.path() / "tzdata.zi") << zi;
    set_zone_database_for_testing(dir.path());
    EXPECT_TRUE(is_known_zone("Arctic/Longyearbyen"));
    // A real zone becomes unknown once the list in use lacks it, so the list decides, not what
    // cctz could load.
    EXPECT_FALSE(is_known_zone("Europe/Moscow"));

    // Without a readable list only UTC is a zone, and the computer's zone falls back to it.
    set_zone_database_for_testing(dir.path() / "missing");
    EXPECT_TRUE(is_known_zone("UTC"));
    EXPECT_FALSE(is_known_zone("Europe/Berlin"));
    {
        // The computer says Berlin, but with no list that name is unknown, so the name in use is
        // UTC. Input that asks for Berlin gets an error and no such fallback.
        test::ComputerZone berlin("Europe/Berlin");
        EXPECT_EQ(Zone::computer().name(), "UTC");
        EXPECT_EQ(local_time_zone_name(), "UTC");
        EXPECT_EQ(check_zone(std::string("Europe/Berlin")).error().text, "Invalid timezone");
    }
    // Passing nullopt brings the default list back. Without it, tests run later in this process
    // would know only UTC.
    set_zone_database_for_testing(std::nullopt);
    EXPECT_TRUE(is_known_zone("Europe/Berlin"));
}

TEST(HostZone, FromTzOrTheLocaltimeLink) {
    kesa::test::TempDir dir;
    // A symbolic link can be made to a target that does not exist, so these cases need no zone
    // files at the paths they name.
    auto link_to = [&](const char* name, const std::string& target) {
        auto path = dir.path() / name;
        std::filesystem::create_symlink(target, path);
        return path;
    };
    const auto berlin = link_to("berlin", "/usr/share/zoneinfo/Europe/Berlin");
    const auto relative = link_to("relative", "../usr/share/zoneinfo/America/Ciudad_Juarez");
    const auto posix = link_to("posix", "/usr/share/zoneinfo/posix/Europe/Berlin");
    const auto elsewhere = link_to("elsewhere", "/etc/passwd");
    const auto plain = dir.path() / "plain";
    // A regular file has no link target to take a name from, so it gives UTC whatever it contains.
    std::ofstream(plain) << "TZif";
    struct Case {
        const char* tz;  // none: TZ unset
        std::filesystem::path link;
        const char* expected;
    };
    // A set TZ decides alone: a rule string, "PST" or an empty value gives UTC and never falls
    // through to the link, which would have said Berlin. A leading colon is dropped, and so is the
    // path up to the zoneinfo folder. The link counts only when TZ is unset, and what follows
    // zoneinfo must be a known name, which "posix/Europe/Berlin" is not.
    const Case cases[] = {
        {"Asia/Almaty", berlin, "Asia/Almaty"},
        {":America/Ciudad_Juarez", berlin, "America/Ciudad_Juarez"},
        {"/usr/share/zoneinfo/Asia/Tokyo", berlin, "Asia/Tokyo"},
        {":/usr/share/zoneinfo/Asia/Tokyo", berlin, "Asia/Tokyo"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", berlin, "UTC"},
        {"PST", berlin, "UTC"},
        {"../UTC", berlin, "UTC"},
        {"/etc/passwd", berlin, "UTC"},
        {"", berlin, "UTC"},
        {nullptr, berlin, "Europe/Berlin"},
        {nullptr, relative, "America/Ciudad_Juarez"},
        {nullptr, posix, "UTC"},
        {nullptr, elsewhere, "UTC"},
        {nullptr, plain, "UTC"},
        {nullptr, dir.path() / "none", "UTC"},
    };
    // The message replaces a null tz by "(unset)", since a null C string must not be streamed.
    for (const auto& c : cases)
        EXPECT_EQ(host_time_zone_name(c.tz, c.link), c.expected)
            << (c.tz ? c.tz : "(unset)") << " " << c.link;
}

}  // namespace
}  // namespace kesa::calendar
