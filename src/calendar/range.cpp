#include "calendar/range.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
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

DateWindow series_window(Date from, Date until) {
    return {from - days{9}, until + days{2}};
}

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

    const DateWindow window = series_window(from, until);
    const Date window_from = window.from;
    const Date window_until = window.until;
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
    // Most series share a few rule texts: each is read once.
    std::unordered_map<std::string_view, std::optional<RecurrenceRule>> rules;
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
        const RecurrenceRule* rule = nullptr;
        if (event.rrule) {
            auto it = rules.find(*event.rrule);
            if (it == rules.end())
                it = rules.emplace(*event.rrule, read_event_rule(*event.rrule)).first;
            rule = it->second ? &*it->second : nullptr;
        }
        item.dates = expand_rule(*start, rule, window_from, window_until, event.kind == "BIRTHDAY",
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

    // Sorted by small keys, the place of generation breaking ties as a stable sort would, and
    // then put in that order once: moving the occurrences themselves through a merge sort cost
    // more than the whole expansion. Every day lies in [from, until), so the keys are first
    // dealt out by day (in generation order) and only each day's share is sorted.
    struct Key {
        int time;  // a missing time sorts as the empty text, before every "%H:%M"
        uint32_t index;
        std::string_view title;
    };
    auto& occurrences = result.occurrences;
    const auto day_count = static_cast<size_t>((until - from).count());
    std::vector<Key> keys(occurrences.size());
    auto key_of = [&](size_t i) {
        const auto& o = occurrences[i];
        return Key{o.displayTime ? *o.displayTime : -1, static_cast<uint32_t>(i), o.displayTitle};
    };
    auto by_time_title = [](const Key& a, const Key& b) {
        if (a.time != b.time)
            return a.time < b.time;
        if (int c = a.title.compare(b.title); c != 0)
            return c < 0;
        return a.index < b.index;
    };
    if (day_count <= 4 * occurrences.size() + 64) {
        auto day_of = [&](const CalendarOccurrence& o) {
            return static_cast<size_t>((o.date - from).count());
        };
        std::vector<uint32_t> day_start(day_count + 1, 0);
        for (const auto& o : occurrences) ++day_start[day_of(o) + 1];
        for (size_t d = 0; d < day_count; ++d) day_start[d + 1] += day_start[d];
        std::vector<uint32_t> next(day_start.begin(), day_start.end() - 1);
        for (size_t i = 0; i < occurrences.size(); ++i)
            keys[next[day_of(occurrences[i])]++] = key_of(i);
        for (size_t d = 0; d < day_count; ++d)
            std::sort(keys.begin() + day_start[d], keys.begin() + day_start[d + 1], by_time_title);
    } else {  // a range of far more days than occurrences: one sort with the day first
        for (size_t i = 0; i < occurrences.size(); ++i) keys[i] = key_of(i);
        std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
            Date da = occurrences[a.index].date, db = occurrences[b.index].date;
            return da != db ? da < db : by_time_title(a, b);
        });
    }
    std::vector<CalendarOccurrence> sorted;
    sorted.reserve(occurrences.size());
    for (const Key& k : keys) sorted.push_back(occurrences[k.index]);
    occurrences = std::move(sorted);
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
    result->events = TRY(db(load_events(database, false, series_window(*from, *until))));
    expand_events_in_range(*result, *from, *until, language);
    return result;
}

namespace {

// Writes into space that the caller has made sure of.
class Cursor {
  public:
    explicit Cursor(char* p) : p_(p) {}
    char* end() const { return p_; }

    template <size_t N>
    void lit(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    void put(std::string_view text) {
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void put(char c) { *p_++ = c; }
    void num(int64_t v) { p_ = std::to_chars(p_, p_ + 24, v).ptr; }
    template <class T>
    void opt_num(const std::optional<T>& v) {
        if (v)
            num(*v);
        else
            lit("null");
    }
    void two(unsigned v) {
        p_[0] = static_cast<char>('0' + v / 10);
        p_[1] = static_cast<char>('0' + v % 10);
        p_ += 2;
    }
    // A quoted "%Y-%m-%d", as format_date writes it.
    void date(Date d) {
        year_month_day ymd{d};
        int year = static_cast<int>(ymd.year());
        put('"');
        if (year < 0 || year > 9999) {
            put(format_date(d));
        } else {
            two(static_cast<unsigned>(year / 100));
            two(static_cast<unsigned>(year % 100));
            put('-');
            two(static_cast<unsigned>(ymd.month()));
            put('-');
            two(static_cast<unsigned>(ymd.day()));
        }
        put('"');
    }
    // A quoted "%H:%M" of minutes after midnight, as format_time writes it.
    void time(int minutes) {
        put('"');
        if (minutes < 0 || minutes >= 100 * 60) {
            put(format_time(minutes));
        } else {
            two(static_cast<unsigned>(minutes / 60));
            put(':');
            two(static_cast<unsigned>(minutes % 60));
        }
        put('"');
    }

  private:
    char* p_;
};

// Everything that is the same on every day of an event, written once per event: the text before
// the occurrence's date and the text between its original date and its age.
struct EventTexts {
    std::string head;    // {"event":...,"date":
    std::string middle;  // ,"parentId":... to ,"age":
};

EventTexts event_texts(const CalendarOccurrence& o) {
    EventTexts t;
    t.head.reserve(512);
    t.head = "{\"event\":";
    append_event_json(t.head, *o.event);
    t.head += ",\"date\":";
    if (o.parent) {
        t.middle = ",\"parentId\":";
        append_json_string(t.middle, o.parent->id);
        t.middle += ",\"parentRevision\":";
        append_json_int(t.middle, o.parent->revision);
        t.middle += ",\"parentRrule\":";
        if (o.parent->rrule)
            append_json_string(t.middle, *o.parent->rrule);
        else
            t.middle += "null";
        t.middle += ",\"parentDate\":";
        append_json_string(t.middle, o.parent->date);
    } else {
        t.middle =
            ",\"parentId\":null,\"parentRevision\":null,\"parentRrule\":null,\"parentDate\":null";
    }
    t.middle += ",\"displayTitle\":";
    append_json_string(t.middle, o.displayTitle);
    t.middle += ",\"age\":";
    return t;
}

// The keys an occurrence writes beside its event's texts.
constexpr std::string_view kOccurrenceKeys[] = {",",
                                                ",\"displayTime\":",
                                                ",\"originalDate\":",
                                                ",\"spanDayIndex\":",
                                                ",\"spanTotalDays\":",
                                                ",\"displayDurationMinutes\":",
                                                "}"};

constexpr size_t occurrence_key_bytes() {
    size_t n = 0;
    for (auto key : kOccurrenceKeys) n += key.size();
    return n;
}

// The most an occurrence writes beside its event's texts: its keys, two quoted dates (a year of
// five digits and a sign at most), a quoted time and four numbers. The bound is kept tight:
// an answer that stays below the allocator's mapping threshold reuses its memory from call to
// call instead of faulting in fresh pages every time.
constexpr size_t kOccurrenceFixedBytes = occurrence_key_bytes() + 2 * 14 + 17 + 11 + 10 + 10 + 11;

// The quoted dates of the days an answer names, each written once: most answers name a few
// hundred days thousands of times. Years of four digits only, so that every text is as wide.
class DateTexts {
  public:
    static constexpr size_t kWidth = 12;  // "YYYY-MM-DD" with its quotes

    static bool fits(Date lo, Date hi) { return year_of(lo) >= 0 && year_of(hi) <= 9999; }
    DateTexts(Date lo, Date hi) : lo_(lo) {
        const auto count = static_cast<size_t>((hi - lo).count()) + 1;
        texts_.resize(count * kWidth);
        for (size_t i = 0; i < count; ++i)
            Cursor(texts_.data() + i * kWidth).date(lo + days{static_cast<int64_t>(i)});
    }
    // Null for a day outside the table.
    const char* find(Date d) const {
        if (d < lo_ || static_cast<size_t>((d - lo_).count()) * kWidth >= texts_.size())
            return nullptr;
        return texts_.data() + static_cast<size_t>((d - lo_).count()) * kWidth;
    }

  private:
    Date lo_;
    std::string texts_;
};

}  // namespace

std::string occurrences_to_json_text(const RangeResult& result) {
    const CalendarEvent* first_event = result.events.data();
    auto place_of = [&](const CalendarOccurrence& o) -> std::optional<size_t> {
        if (o.event >= first_event && o.event < first_event + result.events.size())
            return static_cast<size_t>(o.event - first_event);
        return std::nullopt;
    };
    // The answer repeats each event's JSON on every day, so it can run to megabytes: sized once
    // and written without a check per piece. First the days each event shows on; an event from
    // elsewhere goes by its address.
    struct Shown {
        const CalendarOccurrence* first = nullptr;
        size_t days = 0;
    };
    std::vector<Shown> shown(result.events.size());
    std::unordered_map<const CalendarEvent*, EventTexts> others;
    size_t size = 2 + result.occurrences.size() * kOccurrenceFixedBytes;
    Date lo = Date::max(), hi = Date::min();
    for (const auto& o : result.occurrences) {
        if (auto place = place_of(o)) {
            Shown& s = shown[*place];
            if (!s.first)
                s.first = &o;
            ++s.days;
        } else {
            auto it = others.find(o.event);
            if (it == others.end())
                it = others.emplace(o.event, event_texts(o)).first;
            size += it->second.head.size() + it->second.middle.size();
        }
        lo = std::min({lo, o.date, o.originalDate});
        hi = std::max({hi, o.date, o.originalDate});
    }
    // Then each shown event's texts, in the events' order: their records are read one after
    // another rather than in the order of the days, where each was a wait on memory.
    std::vector<std::optional<EventTexts>> by_place(result.events.size());
    for (size_t place = 0; place < shown.size(); ++place) {
        if (!shown[place].first)
            continue;
        const EventTexts& t = by_place[place].emplace(event_texts(*shown[place].first));
        size += (t.head.size() + t.middle.size()) * shown[place].days;
    }
    auto texts_of = [&](const CalendarOccurrence& o) -> const EventTexts& {
        if (auto place = place_of(o))
            return *by_place[*place];
        return others.find(o.event)->second;
    };
    std::optional<DateTexts> dates;
    if (lo <= hi && (hi - lo).count() <= 4 * static_cast<int64_t>(result.occurrences.size()) + 64 &&
        DateTexts::fits(lo, hi))
        dates.emplace(lo, hi);
    std::string out;
    out.resize_and_overwrite(size, [&](char* data, size_t) {
        Cursor w(data);
        auto date = [&](Date d) {
            if (const char* text = dates ? dates->find(d) : nullptr)
                w.put(std::string_view(text, DateTexts::kWidth));
            else
                w.date(d);
        };
        auto small = [&](uint32_t v) {
            if (v < 10)
                w.put(static_cast<char>('0' + v));
            else
                w.num(v);
        };
        w.put('[');
        bool first = true;
        for (const auto& o : result.occurrences) {
            const EventTexts& t = texts_of(o);
            if (!first)
                w.put(',');
            first = false;
            w.put(t.head);
            date(o.date);
            w.lit(",\"displayTime\":");
            if (o.displayTime)
                w.time(*o.displayTime);
            else
                w.lit("null");
            w.lit(",\"originalDate\":");
            date(o.originalDate);
            w.put(t.middle);
            w.opt_num(o.age);
            w.lit(",\"spanDayIndex\":");
            small(o.spanDayIndex);
            w.lit(",\"spanTotalDays\":");
            small(o.spanTotalDays);
            w.lit(",\"displayDurationMinutes\":");
            w.opt_num(o.displayDurationMinutes);
            w.put('}');
        }
        w.put(']');
        return static_cast<size_t>(w.end() - data);
    });
    return out;
}

}  // namespace kesa::calendar
