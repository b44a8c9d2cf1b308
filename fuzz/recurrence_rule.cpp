// The recurrence rule: the strict check of the program's own edits, the lenient reading of
// stored rules, and the expansion of either over a bounded window of dates.
//
// Input: 2 bytes of start (weeks from 2025-01-06, signed), 1 byte of window offset (30-day steps,
// signed), 1 byte of window length (weeks), 1 byte of flags (bit 0 birthday, bit 1 timed, bit 2
// one excluded date, bits 4-7 the zone), 2 bytes of start time, then the rule text.

#include <array>

#include "calendar/expansion.hpp"
#include "calendar/recurrence_rule.hpp"
#include "calendar/rrule.hpp"
#include "fuzz_support.hpp"

using namespace kesa;
using namespace kesa::calendar;
using namespace std::chrono;

namespace {

const Zone* zone_for(unsigned index) {
    static const std::array<std::optional<Zone>, 8> zones = [] {
        std::array<std::optional<Zone>, 8> z;
        const char* names[] = {"UTC",           "Europe/Moscow",       "America/New_York",
                               "Pacific/Apia",  "Australia/Lord_Howe", "America/Santiago",
                               "Asia/Kathmandu"};
        for (size_t i = 0; i < 7; ++i) z[i] = Zone::find(names[i]);
        return z;
    }();
    // Index 7 and up: the computer's zone.
    return index < 7 && zones[index] ? &*zones[index] : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Cursor in(data, size);
    const Date base = sys_days(year{2025} / January / 6);
    const Date start = base + days(7 * static_cast<int16_t>(in.u16()));
    const Date from = start + days(30 * static_cast<int8_t>(in.byte()));
    const Date until = from + days(7 * (1 + in.byte()));
    const uint8_t flags = in.byte();
    const uint16_t minutes = in.u16();
    std::string_view rule = in.rest();

    (void)validate_rrule(rule);
    auto read = read_recurrence_rule(rule);
    if (read)
        (void)day_matches_rule(start, *read);

    DateSet excluded;
    if (flags & 4)
        excluded.insert(start + days(1));
    std::optional<int> start_time;
    if (flags & 2)
        start_time = minutes % 1440;
    std::vector<Date> dates = expand_rrule(start, rule, from, until, (flags & 1) != 0, &excluded,
                                           start_time, zone_for(flags >> 4));
    for (size_t i = 0; i < dates.size(); ++i) {
        fuzz::require(dates[i] >= from && dates[i] < until, "occurrences lie inside the window");
        fuzz::require(i == 0 || dates[i - 1] < dates[i], "occurrences ascend without repeats");
        fuzz::require(!excluded.contains(dates[i]), "excluded dates are left out");
    }
    return 0;
}
