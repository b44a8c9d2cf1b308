// Edits of a series from one occurrence on (split, truncate) and of single occurrences
// (replacement events, cancellations, restoring the rule's dates). Each operation checks its
// input before it takes the database lock, runs one transaction and releases the lock before
// reading back; callers give the wake signals after success.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calendar/event_input.hpp"
#include "calendar/events.hpp"
#include "util/error.hpp"

namespace kesa::calendar {

struct SeriesHead {
    std::string date;
    std::optional<std::string> time;
    std::optional<std::string> zone;
    std::optional<std::string> rrule;
};

// The live series' head; the no-rows error when it is missing or deleted.
store::DbResult<std::optional<SeriesHead>> read_series_head(store::Connection& conn,
                                                            std::string_view series_id);

std::expected<CalendarEvent, Error> split_series(store::Database& db, std::string_view series_id,
                                                 std::string_view split_date,
                                                 const SaveEventInput& input);
std::expected<void, Error> truncate_series(store::Database& db, std::string_view series_id,
                                           std::string_view split_date);

std::expected<CalendarEvent, Error> save_occurrence_replacement(store::Database& db,
                                                                std::string_view series_id,
                                                                std::string_view original_date,
                                                                const SaveEventInput& input);
std::expected<void, Error> cancel_one_occurrence(store::Database& db, std::string_view series_id,
                                                 std::string_view original_date);
std::expected<void, Error> restore_event_exceptions(store::Database& db,
                                                    std::string_view series_id);

// True for a series with exceptions and for the replacement event of an occurrence. The caller
// holds the lock.
store::DbResult<bool> event_has_occurrence_edits(store::Connection& conn, std::string_view id);

}  // namespace kesa::calendar
