/*
 * Filters the loaded events in memory and sorts the hits before cutting them to the limit, so that
 * the earliest ones are kept rather than the first ones loaded.
 */
#include "calendar/search.hpp"

#include <algorithm>

#include "calendar/db_error.hpp"
#include "calendar/text.hpp"

namespace kesa::calendar {

std::expected<std::vector<CalendarEvent>, Error> search_event_records(store::Database& database,
                                                                      std::string_view query,
                                                                      size_t limit) {
    std::string_view trimmed = trim_ws(query);
    // An empty needle would be found in every title, so a blank query returns early with no hits.
    if (trimmed.empty())
        return std::vector<CalendarEvent>{};
    const std::string needle = to_lower(trimmed);
    auto events = TRY(db(load_events(database, false)));
    auto contains = [&](const std::string& field) {
        return to_lower(field).find(needle) != std::string::npos;
    };
    std::vector<CalendarEvent> kept;
    for (auto& e : events) {
        if (contains(e.title) || (e.location && contains(*e.location)) ||
            (e.notes && contains(*e.notes)))
            kept.push_back(std::move(e));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
        if (a.date != b.date)
            return a.date < b.date;
        // Events without a time come first within their date. Past this test both have a time or
        // neither does, which is why checking a.time alone is enough below.
        if (a.time.has_value() != b.time.has_value())
            return !a.time.has_value();
        if (a.time && *a.time != *b.time)
            return *a.time < *b.time;
        return false;
    });
    limit = std::clamp<size_t>(limit, 1, 200);
    if (kept.size() > limit)
        kept.resize(limit);
    return kept;
}

}  // namespace kesa::calendar
