// The lenient reading of a stored rule text into a RecurrenceRule, and the candidate dates of one
// period (day, week, month, year) with the BYSETPOS selection. Rules that arrive through sync or
// restore were never checked, so the reader skips what it cannot read and gives up only when
// FREQ, INTERVAL or COUNT cannot be read. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/civil.hpp"
#include "calendar/rrule.hpp"

namespace kesa::calendar {

struct RecurrenceRule {
    std::string freq;
    uint32_t interval = 1;
    std::optional<uint64_t> count;
    std::optional<Date> until_date;
    std::optional<Instant> until_instant;
    std::vector<ByDayItem> by_day;
    std::vector<int32_t> by_month_day;
    std::vector<uint32_t> by_month;
    std::vector<int32_t> by_set_pos;
    uint8_t week_start = 0;
};

std::optional<RecurrenceRule> read_recurrence_rule(std::string_view text);

std::vector<Date> select_period_dates(std::vector<Date> candidates,
                                      const std::vector<int32_t>& by_set_pos);
std::vector<Date> month_candidate_dates(int year, unsigned month, Date start_date,
                                        const RecurrenceRule& rule);
std::vector<Date> week_candidate_dates(Date week_first_day, Date start_date,
                                       const RecurrenceRule& rule);
std::vector<Date> year_candidate_dates(int year, Date start_date, const RecurrenceRule& rule,
                                       bool is_birthday);
bool day_matches_rule(Date date, const RecurrenceRule& rule);
std::optional<Date> birthday_date_in_year(int year, Date start_date);

}  // namespace kesa::calendar
