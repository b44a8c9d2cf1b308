#include "calendar/range.hpp"

#include <algorithm>
#include <unordered_map>

#include "calendar/birthdays.hpp"
#include "calendar/db_error.hpp"
#include "calendar/expansion.hpp"
#include "calendar/time_zones.hpp"
#include "store/settings.hpp"

namespace kesa::calendar {
namespace {

using namespace std::chrono;

struct Replacement {
    const CalendarEvent* parent;
    Date originalDate;
};

int minutes_of_day(local_seconds t) {
    auto day = floor<days>(t);
    return static_cast<int>((t - day).count() / 60);
}

Date local_date(local_seconds t) {
    return Date{floor<days>(t).time_since_epoch()};
}

}  // namespace

void expand_events_in_range(RangeResult& result, Date from, Date until, std::string_view language) {
    auto& events = result.events;
    result.titles.assign(events.size(), std::string());
    result.occurrences.clear();
    if (!date_in_range(from) || !date_in_range(until) || from >= until)
        return;

    std::unordered_map<std::string_view, DateSet> excluded;
    std::unordered_map<std::string_view, Replacement> replacements;
    for (const auto& event : events) {
        for (const auto& ex : event.exceptions) {
            auto date = parse_date(ex.originalDate);
            if (!date)
                continue;
            excluded[ex.eventId].insert(*date);
            if (ex.replacementEventId)
                replacements[*ex.replacementEventId] = {&event, *date};
        }
    }

    const Date window_from = from - days{7};
    const Date window_until = until + days{2};
    const Zone computer = Zone::computer();

    // First the series dates of every event, so that the occurrence list is sized once: its
    // regrowth would copy every occurrence again.
    struct Expanded {
        size_t index;
        const Zone* zone;
        std::optional<int> start_time;
        std::vector<Date> dates;
    };
    std::vector<Expanded> expanded;
    size_t bound = 0;
    // One Zone per name, so that events of one zone share its offset cache.
    std::unordered_map<std::string_view, std::optional<Zone>> zones;
    auto zone_of = [&](const CalendarEvent& e) -> const Zone* {
        if (!e.zone)
            return &computer;
        auto it = zones.find(*e.zone);
        if (it == zones.end())
            it = zones.emplace(*e.zone, Zone::find(*e.zone)).first;
        return it->second ? &*it->second : &computer;
    };
    for (size_t index = 0; index < events.size(); ++index) {
        const CalendarEvent& event = events[index];
        if (event.deletedAt)
            continue;
        auto start = parse_date(event.date);
        if (!start)
            continue;
        Expanded item{
            index, zone_of(event), event.time ? parse_time(*event.time) : std::nullopt, {}};
        auto ex_it = excluded.find(event.id);
        const DateSet* ex_set = ex_it == excluded.end() ? nullptr : &ex_it->second;
        std::optional<std::string_view> rule;
        if (event.rrule)
            rule = *event.rrule;
        item.dates = expand_rrule(*start, rule, window_from, window_until, event.kind == "BIRTHDAY",
                                  ex_set, item.start_time, item.zone);
        if (item.dates.empty())
            continue;
        int64_t minutes = std::max<int64_t>(event.durationMinutes, 1);
        bound += item.dates.size() * static_cast<size_t>(std::min<int64_t>(minutes / 1440 + 2, 8));
        expanded.push_back(std::move(item));
    }
    result.occurrences.reserve(bound);

    for (const Expanded& item : expanded) {
        const size_t index = item.index;
        const CalendarEvent& event = events[index];
        const std::optional<int>& start_time = item.start_time;
        const Zone& zone = *item.zone;
        const bool birthday = event.kind == "BIRTHDAY";
        const std::vector<Date>& dates = item.dates;

        const Replacement* replacement = nullptr;
        if (auto it = replacements.find(event.id); it != replacements.end())
            replacement = &it->second;
        std::string_view title = event.title;
        if (birthday) {
            result.titles[index] = birthday_display_title(event.title, language);
            title = result.titles[index];
        }

        for (Date series_date : dates) {
            Date first;
            uint32_t total;
            std::optional<Instant> start_instant, end_instant;
            local_seconds local_start{}, local_end{};
            int64_t duration = std::max<int64_t>(event.durationMinutes, 1);
            if (!start_time) {
                first = series_date;
                int64_t m = event.durationMinutes;
                total = m + 1439 < 1440
                            ? 1
                            : static_cast<uint32_t>(std::min<int64_t>((m + 1439) / 1440, 7));
            } else {
                start_instant = zone.resolve(series_date, int64_t{*start_time} * 60);
                if (!start_instant)
                    continue;
                local_start = computer.to_local(*start_instant);
                first = local_date(local_start);
                end_instant = *start_instant + seconds{sat_mul(duration, 60)};
                local_end = computer.to_local(*end_instant);
                Date last = local_date(computer.to_local(*end_instant - seconds{1}));
                int64_t span = (last - first).count() + 1;
                total = static_cast<uint32_t>(std::clamp<int64_t>(span, 1, 8));
            }
            for (uint32_t k = 1; k <= total; ++k) {
                Date day = first + days{k - 1};
                if (day < from || day >= until)
                    continue;
                CalendarOccurrence occ;
                occ.event = &event;
                occ.date = day;
                occ.originalDate = replacement ? replacement->originalDate : series_date;
                occ.parent = replacement ? replacement->parent : nullptr;
                occ.displayTitle = title;
                occ.spanDayIndex = k;
                occ.spanTotalDays = total;
                if (start_time) {
                    int start_minutes = minutes_of_day(local_start);
                    if (k == 1) {
                        occ.displayTime = start_minutes;
                        occ.displayDurationMinutes = total == 1 ? static_cast<int32_t>(duration)
                                                                : std::max(1440 - start_minutes, 1);
                    } else {
                        occ.displayTime = 0;
                        int32_t minutes = 1440;
                        if (k == total) {
                            int end_minutes = minutes_of_day(local_end);
                            if (day >= local_date(local_end) && end_minutes != 0)
                                minutes = end_minutes;
                        }
                        occ.displayDurationMinutes = minutes;
                    }
                }
                if (birthday && event.birthYear && *event.birthYear > 0) {
                    int age = year_of(day) - *event.birthYear;
                    if (age >= 0)
                        occ.age = age;
                }
                result.occurrences.push_back(occ);
            }
        }
    }

    std::stable_sort(result.occurrences.begin(), result.occurrences.end(),
                     [](const CalendarOccurrence& a, const CalendarOccurrence& b) {
                         if (a.date != b.date)
                             return a.date < b.date;
                         // A missing time sorts as the empty text, before every "%H:%M".
                         int ta = a.displayTime ? *a.displayTime : -1;
                         int tb = b.displayTime ? *b.displayTime : -1;
                         if (ta != tb)
                             return ta < tb;
                         return a.displayTitle < b.displayTitle;
                     });
}

std::expected<std::shared_ptr<RangeResult>, Error> expand_calendar_range(
    store::Database& database, std::string_view from_date, std::string_view until_date) {
    auto from = parse_date(from_date);
    if (!from)
        return fail("Invalid from_date");
    auto until = parse_date(until_date);
    if (!until)
        return fail("Invalid until_date");
    auto settings = store::load_local_settings(database);
    std::string language = settings ? settings->ui_language : "ru";
    auto result = std::make_shared<RangeResult>();
    result->events = TRY(db(load_events(database, false)));
    expand_events_in_range(*result, *from, *until, language);
    return result;
}

std::string occurrences_to_json_text(const RangeResult& result) {
    // Everything that is the same on every day of an event is written once per event.
    struct EventTexts {
        std::string event;
        std::string title;
        std::string parent;  // parentId to parentDate, with their keys
    };
    std::unordered_map<const CalendarEvent*, EventTexts> cache;
    auto texts_of = [&](const CalendarOccurrence& o) -> const EventTexts& {
        auto it = cache.find(o.event);
        if (it != cache.end())
            return it->second;
        EventTexts t;
        t.event = serialize_event(*o.event);
        t.title = to_json_text(Json(std::string(o.displayTitle)));
        if (o.parent) {
            Json p = Json::object();
            p["parentId"] = o.parent->id;
            p["parentRevision"] = o.parent->revision;
            p["parentRrule"] = o.parent->rrule ? Json(*o.parent->rrule) : Json(nullptr);
            p["parentDate"] = o.parent->date;
            t.parent = to_json_text(p);
            t.parent = t.parent.substr(1, t.parent.size() - 2);
        } else {
            t.parent =
                "\"parentId\":null,\"parentRevision\":null,\"parentRrule\":null,\"parentDate\":"
                "null";
        }
        return cache.emplace(o.event, std::move(t)).first->second;
    };
    // The answer repeats each event's JSON on every day, so it can run to megabytes: sized once.
    size_t size = 2;
    for (const auto& o : result.occurrences) {
        const EventTexts& t = texts_of(o);
        size += t.event.size() + t.title.size() + t.parent.size() + 200;
    }
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& o : result.occurrences) {
        const EventTexts& t = texts_of(o);
        if (out.size() > 1)
            out += ',';
        out += "{\"event\":";
        out += t.event;
        out += ",\"date\":\"" + format_date(o.date) + "\",\"displayTime\":";
        out += o.displayTime ? "\"" + format_time(*o.displayTime) + "\"" : "null";
        out += ",\"originalDate\":\"" + format_date(o.originalDate) + "\",";
        out += t.parent;
        out += ",\"displayTitle\":";
        out += t.title;
        out += ",\"age\":";
        out += o.age ? std::to_string(*o.age) : "null";
        out += ",\"spanDayIndex\":" + std::to_string(o.spanDayIndex);
        out += ",\"spanTotalDays\":" + std::to_string(o.spanTotalDays);
        out += ",\"displayDurationMinutes\":";
        out += o.displayDurationMinutes ? std::to_string(*o.displayDurationMinutes) : "null";
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace kesa::calendar
