#include "calendar/ics_export.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <unordered_set>

#include "calendar/db_error.hpp"
#include "calendar/event_input.hpp"
#include "calendar/expansion.hpp"
#include "calendar/ics_zones.hpp"
#include "calendar/recurrence_rule.hpp"
#include "calendar/text.hpp"
#include "calendar/time_zones.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace kesa::calendar {
namespace {

using namespace std::chrono;

constexpr std::string_view kMailDomain = "kesa.app";

std::string without(std::string_view text, char drop) {
    std::string out;
    for (char c : text)
        if (c != drop)
            out += c;
    return out;
}

// A value that is not TEXT but comes from stored data: escaped all the same, so that it can
// never end its line.
std::string raw_value(std::string_view text) {
    return ics_escape_text(text);
}

void line(std::string& out, std::string_view content) {
    out += ics_fold_line(content);
    out += "\r\n";
}

std::string stamp(int64_t updated_at, int64_t now_ms) {
    constexpr int64_t kMaxMs = int64_t{253402300799} * 1000;  // 9999-12-31T23:59:59Z
    int64_t ms = (updated_at < 0 || updated_at > kMaxMs) ? now_ms : updated_at;
    return format_compact_utc(Instant{seconds{ms / 1000}});
}

constexpr const char* kWeekdayCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

template <class T, class F>
std::string joined(const std::vector<T>& values, F&& format) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty())
            out += ',';
        out += format(v);
    }
    return out;
}

// Kesa's reading of a rule, restated in RFC 5545 terms: what Kesa passes over is dropped, and
// what it takes from the start date, where other programs would not, is written out. `until`
// is the UNTIL value as the file must carry it; `added` are keys the stored text lacks.
struct FileRule {
    RecurrenceRule rule;
    std::string until;
    std::vector<std::string> added;
};

std::vector<ByDayItem> weekdays_only(const std::vector<ByDayItem>& by_day) {
    std::vector<ByDayItem> out;
    for (const auto& item : by_day)
        if (std::ranges::find(out, ByDayItem{item.weekday, std::nullopt}) == out.end())
            out.push_back({item.weekday, std::nullopt});
    return out;
}

// The UNTIL of a timed series. Kesa keeps each occurrence up to an UNTIL instant, and every
// occurrence on or before the local date of a date-only UNTIL (which readers take as midnight).
// Its occurrences lie at one local time of day, so any instant from the last one kept to the
// next one gives the same dates; the file takes the one halfway, 12 hours after the last. Readers
// that compare UNTIL in the start's fixed UTC offset, not the offset of that day, are off by the
// clock change, and still agree.
std::string timed_until(const RecurrenceRule& r, int time, const std::string& zone_name) {
    auto zone = Zone::find(zone_name);
    if (!zone)
        zone = Zone::computer();
    const int64_t second_of_day = int64_t{time} * 60;
    Date last;
    if (r.until_instant) {
        last = Date{floor<days>(zone->to_local(*r.until_instant)).time_since_epoch()};
        auto at = zone->resolve(last, second_of_day);
        if (!at || *at > *r.until_instant)
            last -= days{1};
    } else {
        last = *r.until_date;
    }
    if (auto at = zone->resolve(last, second_of_day))
        return format_compact_utc(*at + hours{12});
    if (auto next = zone->resolve(last + days{1}, second_of_day))
        return format_compact_utc(*next - hours{12});
    // Out of the zone's range: the rule's own end.
    if (r.until_instant)
        return format_compact_utc(*r.until_instant);
    if (auto next = zone->start_of_day(*r.until_date + days{1}))
        return format_compact_utc(*next - seconds{1});
    return format_compact_date(*r.until_date);
}

FileRule file_rule(const RecurrenceRule& kesa, const CalendarEvent& e, std::optional<Date> start,
                   std::optional<int> time, const std::string& zone_name) {
    FileRule f{kesa, {}, {}};
    RecurrenceRule& r = f.rule;
    // Kesa uses the week start only to cut weeks; elsewhere it is noise.
    if (r.freq != "WEEKLY")
        r.week_start = 0;
    // Ordinals count only where Kesa counts them: in a month or year that BYMONTHDAY does not
    // narrow. Elsewhere a BYDAY entry means its weekday.
    if (r.freq == "DAILY" || r.freq == "WEEKLY" || !r.by_month_day.empty())
        r.by_day = weekdays_only(r.by_day);
    // No month has a sixth weekday: Kesa passes such entries over, and other programs refuse
    // the rule. (A year may have a 53rd.)
    if (r.freq == "MONTHLY" || (r.freq == "YEARLY" && !r.by_month.empty()))
        std::erase_if(r.by_day,
                      [](const ByDayItem& d) { return d.ordinal && std::abs(*d.ordinal) > 5; });
    if (r.freq == "DAILY")
        r.by_set_pos.clear();
    if (r.freq == "WEEKLY")
        r.by_month_day.clear();
    // Without a start date Kesa shows no date; the rule is kept readable.
    if (r.freq == "YEARLY" && start) {
        const bool no_parts = r.by_month.empty() && r.by_month_day.empty() && r.by_day.empty();
        if (r.by_month.empty() && !r.by_month_day.empty()) {
            // Kesa reads the month days of a yearly rule in the start's month only.
            r.by_month = {month_of(*start)};
            f.added.push_back("BYMONTH");
        } else if (no_parts && e.kind == "BIRTHDAY") {
            // A birthday keeps its one date a year whatever the rule selects.
            r.by_set_pos.clear();
            // Kesa shows a birthday of 29 February on 28 February in common years, where a
            // yearly rule from 29 February has no date elsewhere. The last day of February is
            // both.
            if (month_of(*start) == 2 && day_of(*start) == 29) {
                r.by_month = {2};
                r.by_month_day = {-1};
                f.added = {"BYMONTH", "BYMONTHDAY"};
            }
        }
    }
    if (!time) {
        // An all-day series ends on a date: RFC 5545 wants UNTIL of the start's value type, and
        // Kesa compares an all-day date with the UTC date of an UNTIL instant.
        if (r.until_instant)
            f.until = format_compact_date(floor<days>(*r.until_instant));
        else if (r.until_date)
            f.until = format_compact_date(*r.until_date);
    } else if (r.until_instant || r.until_date) {
        f.until = timed_until(r, *time, zone_name);
    }
    return f;
}

// The rule in the form every reader takes: upper-case names and values, no blanks, each part
// once, FREQ first, the others in the order they first appear, then the added ones. Parts with
// nothing left to say are left out.
std::string rule_text(std::string_view stored, const FileRule& f) {
    std::vector<std::string> keys;
    for (size_t start = 0;;) {
        size_t pos = stored.find(';', start);
        std::string_view piece =
            stored.substr(start, pos == std::string_view::npos ? pos : pos - start);
        if (size_t eq = piece.find('='); eq != std::string_view::npos) {
            std::string key = to_upper(trim_ws(piece.substr(0, eq)));
            if (key != "FREQ" && std::ranges::find(keys, key) == keys.end())
                keys.push_back(std::move(key));
        }
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    for (const auto& key : f.added)
        if (std::ranges::find(keys, key) == keys.end())
            keys.push_back(key);
    const RecurrenceRule& rule = f.rule;
    auto number = [](auto n) { return std::to_string(n); };
    std::string out = "FREQ=" + rule.freq;
    for (const auto& key : keys) {
        std::string value;
        if (key == "INTERVAL")
            value = number(rule.interval);
        else if (key == "COUNT" && rule.count)
            value = number(*rule.count);
        else if (key == "UNTIL")
            value = f.until;
        else if (key == "BYDAY")
            value = joined(rule.by_day, [&](const ByDayItem& d) {
                return (d.ordinal ? number(*d.ordinal) : "") + kWeekdayCodes[d.weekday];
            });
        else if (key == "BYMONTHDAY")
            value = joined(rule.by_month_day, number);
        else if (key == "BYMONTH")
            value = joined(rule.by_month, number);
        else if (key == "BYSETPOS")
            value = joined(rule.by_set_pos, number);
        else if (key == "WKST" && rule.freq == "WEEKLY")
            value = kWeekdayCodes[rule.week_start];
        if (!value.empty())
            out += ";" + key + "=" + value;
    }
    return out;
}

// The local times each zone skips where its clocks go forward, [from, until) in local seconds,
// up to the last date a file can carry; found once per zone and export.
struct Gap {
    int64_t from, until;
};

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

constexpr Date kLastFileDate = sys_days{year{9999} / 12 / 31};

class ZoneGaps {
  public:
    const std::vector<Gap>& of(const Zone& zone) {
        auto [at, added] = gaps_.try_emplace(zone.name());
        if (added) {
            const Instant from = sys_days{year{1000} / 1 / 1};
            const Instant until = sys_days{kLastFileDate + days{2}};
            for (const auto& t : zone.transitions(from, until))
                if (t.offset_after > t.offset_before) {
                    const int64_t local = t.at.time_since_epoch().count() + t.offset_before;
                    at->second.push_back({local, local + t.offset_after - t.offset_before});
                }
        }
        return at->second;
    }

  private:
    std::map<std::string, std::vector<Gap>, std::less<>> gaps_;
};

// The dates after `after` and up to `through` on which the rule falls and Kesa drops the
// occurrence since its local time is skipped there. Other programs show those shifted.
std::vector<Date> skipped_dates(Date start, const RecurrenceRule& rule, bool is_birthday, int time,
                                const Zone& zone, ZoneGaps& gaps, Date after, Date through) {
    // Whether a date is on the rule: the all-day walk, which judges UNTIL by the date alone,
    // as Kesa does for a local time that does not exist; counting plays no part here.
    RecurrenceRule pattern = rule;
    pattern.count.reset();
    const int64_t second_of_day = int64_t{time} * 60;
    const int64_t lowest = after.time_since_epoch().count() * 86400 + second_of_day;
    const int64_t highest = through.time_since_epoch().count() * 86400 + second_of_day;
    const auto& all = gaps.of(zone);
    auto gap = std::ranges::lower_bound(all, lowest, std::less<>{}, &Gap::until);
    std::vector<Date> out;
    for (; gap != all.end() && gap->from <= highest; ++gap) {
        // The days whose local time at `time` lies inside the gap (one, unless it spans days).
        for (int64_t day = floor_div(gap->from - second_of_day, 86400);
             day * 86400 + second_of_day < gap->until; ++day) {
            const Date date{days{day}};
            if (day * 86400 + second_of_day < gap->from || date <= after || date > through)
                continue;
            if (zone.resolve(date, second_of_day))
                continue;
            if (!expand_rule(start, &pattern, date, date + days{1}, is_birthday, nullptr,
                             std::nullopt, nullptr)
                     .empty())
                out.push_back(date);
        }
    }
    return out;
}

// How the file carries an event's dates so that other programs show the dates Kesa shows. The
// stored rule and Kesa's own expansion stay as they are.
struct FileSeries {
    std::optional<std::string> rule;  // the RRULE value; none: a single date
    std::optional<Date> first;        // the first date, where it is not the stored date
    bool exclude_first = false;       // Kesa shows no date at all
    std::vector<Date> skipped;        // dates Kesa drops in a skipped hour, ascending
};

FileSeries file_series(const CalendarEvent& e, std::optional<Date> date, std::optional<int> time,
                       const std::string& zone_name, ZoneGaps& gaps) {
    FileSeries out;
    auto rule = e.rrule ? read_event_rule(*e.rrule) : std::nullopt;
    // A rule Kesa cannot read (or none) shows the start date alone.
    if (!rule)
        return out;
    if (!date) {
        out.rule = rule_text(*e.rrule, file_rule(*rule, e, date, time, zone_name));
        return out;
    }
    std::optional<Zone> zone;
    if (time)
        zone = Zone::find(zone_name);
    if (time && !zone)
        zone = Zone::computer();
    const bool birthday = e.kind == "BIRTHDAY";
    // Kesa counts a series from its first date on the rule, which is not always the start date;
    // other programs count the start date itself.
    auto first = first_occurrence(*date, *rule, birthday, time, zone ? &*zone : nullptr);
    if (first && *first != *date)
        out.first = first;
    if (!first)
        out.exclude_first = true;
    // COUNT=0 reads as one date.
    if (rule->count == 0)
        return out;
    if (!first) {
        // The file's start alone, excluded: whatever the rule says, it yields no date then.
        out.rule = "FREQ=" + rule->freq + ";COUNT=1";
        return out;
    }
    FileRule f = file_rule(*rule, e, date, time, zone_name);
    // Where Kesa's series ends other than the rule's letter says, the file ends it on Kesa's
    // last date: a walk from the start stops at the cap of periods, and a COUNT does not count
    // the dates dropped in a skipped hour, which other programs count.
    Date through;
    bool end_at_last = false;
    if (walks_from_start(*rule, birthday)) {
        auto dates = expand_rule(*date, &*rule, *date, kLastFileDate + days{1}, birthday, nullptr,
                                 time, zone ? &*zone : nullptr);
        through = dates.empty() ? *first : dates.back();
        if (time)
            out.skipped =
                skipped_dates(*date, *rule, birthday, *time, *zone, gaps, *first, through);
        if (rule->count) {
            end_at_last = dates.size() != *rule->count || !out.skipped.empty();
        } else {
            std::optional<Date> until = rule->until_instant
                                            ? std::optional(floor<days>(*rule->until_instant))
                                            : rule->until_date;
            end_at_last = !until || *until >= walk_reach_end(*date, *rule);
        }
        end_at_last = end_at_last && !dates.empty();
    } else if (time) {
        // A series without end: its skipped dates as far as a walk from its start reaches.
        through = std::min(walk_reach_end(*date, *rule) - days{1}, kLastFileDate);
        out.skipped = skipped_dates(*date, *rule, birthday, *time, *zone, gaps, *first, through);
    }
    if (end_at_last) {
        f.rule.count.reset();
        if (time) {
            RecurrenceRule last = f.rule;
            last.until_instant.reset();
            last.until_date = through;
            f.until = timed_until(last, *time, zone_name);
        } else {
            f.until = format_compact_date(through);
        }
        f.added.push_back("UNTIL");
    }
    out.rule = rule_text(*e.rrule, f);
    return out;
}

}  // namespace

std::string ics_escape_text(std::string_view text) {
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            lf += text[i];
        }
    }
    std::string out;
    for (char c : lf) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ics_fold_line(std::string_view text) {
    if (text.size() <= 75)
        return std::string(text);
    std::string out;
    size_t current = 0, limit = 75;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        // A broken sequence is copied byte by byte rather than read past its end.
        for (size_t k = 1; k < len; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                len = 1;
        if (current + len > limit) {
            out += "\r\n ";
            current = 0;
            limit = 74;
        }
        out.append(text.substr(i, len));
        current += len;
        i += len;
    }
    return out;
}

IcsCalendar build_calendar_ics(const std::vector<CalendarEvent>& events, int64_t now_ms) {
    std::unordered_set<std::string_view> left_out;
    for (const auto& e : events)
        if (e.deletedAt)
            for (const auto& ex : e.exceptions)
                if (ex.replacementEventId)
                    left_out.insert(*ex.replacementEventId);
    std::vector<const CalendarEvent*> written;
    for (const auto& e : events)
        if (!e.deletedAt && !left_out.contains(e.id))
            written.push_back(&e);

    // Kesa shows a timed event without a known zone in the computer's zone; so does the file.
    const std::string computer = Zone::computer().name();
    auto zone_of = [&](const CalendarEvent& e) -> std::string {
        if (e.zone && is_known_zone(*e.zone))
            return *e.zone;
        return computer;
    };
    // Each zone is written for the years its events reach, so that its definition holds every
    // rule those events meet.
    std::map<std::string, std::optional<ZoneReach>> zones;
    for (const auto* e : written) {
        if (!e->time)
            continue;
        auto& reach = zones[zone_of(*e)];
        auto date = parse_date(e->date);
        if (!date)
            continue;
        // A timed event lasts at most a week, which may take it into the next year.
        std::optional<int> last = year_of(*date + days{8});
        if (auto rule = e->rrule ? read_recurrence_rule(*e->rrule) : std::nullopt) {
            if (rule->until_instant)
                last = year_of(floor<days>(*rule->until_instant) + days{8});
            else if (rule->until_date)
                last = year_of(*rule->until_date + days{8});
            else
                last = std::nullopt;
        }
        if (!reach) {
            reach = ZoneReach{year_of(*date), last};
            continue;
        }
        reach->first_year = std::min(reach->first_year, year_of(*date));
        if (reach->last_year)
            reach->last_year = last ? std::optional(std::max(*reach->last_year, *last)) : last;
    }

    ZoneGaps gaps;
    IcsCalendar ics;
    std::string& out = ics.text;
    line(out, "BEGIN:VCALENDAR");
    line(out, "VERSION:2.0");
    line(out, "PRODID:-//Kesa//Desktop " KESA_VERSION "//RU");
    line(out, "CALSCALE:GREGORIAN");
    const int this_year = year_of(floor<days>(Instant{seconds{now_ms / 1000}}));
    for (const auto& [name, reach] : zones) {
        auto zone = Zone::find(name);
        if (!zone)
            continue;
        for (const auto& l :
             vtimezone_lines(*zone, reach.value_or(ZoneReach{this_year, this_year})))
            line(out, l);
    }

    for (const auto* ep : written) {
        const CalendarEvent& e = *ep;
        line(out, "BEGIN:VEVENT");
        line(out, "UID:" + ics_escape_text(e.id) + "@" + std::string(kMailDomain));
        std::string st = stamp(e.updatedAt, now_ms);
        line(out, "DTSTAMP:" + st);
        line(out, "LAST-MODIFIED:" + st);
        line(out, "SUMMARY:" + ics_escape_text(e.title));
        auto date = parse_date(e.date);
        std::optional<int> time = e.time ? parse_time(*e.time) : std::nullopt;
        const std::string zone = e.time ? zone_of(e) : std::string();
        const FileSeries series = file_series(e, date, time, zone, gaps);
        const std::optional<Date> first = series.first ? series.first : date;
        const std::string first_compact =
            series.first ? format_compact_date(*series.first) : raw_value(without(e.date, '-'));
        if (!e.time) {
            line(out, "DTSTART;VALUE=DATE:" + first_compact);
            if (first) {
                int64_t n = std::max<int64_t>((int64_t{e.durationMinutes} + 1439) / 1440, 1);
                Date end = *first + days{std::min<int64_t>(n, 3'000'000)};
                line(out, "DTEND;VALUE=DATE:" + format_compact_date(end));
            }
        } else {
            line(out, "DTSTART;TZID=" + zone + ":" + first_compact + "T" +
                          raw_value(without(*e.time, ':')) + "00");
            line(out, fmt::format("DURATION:PT{}M", std::max<int32_t>(e.durationMinutes, 1)));
        }
        if (series.rule)
            line(out, "RRULE:" + *series.rule);
        auto exdate = [&](const std::string& x) {
            if (time)
                line(out, "EXDATE;TZID=" + zone + ":" + x + "T" +
                              fmt::format("{:02}{:02}00", *time / 60, *time % 60));
            else
                line(out, "EXDATE;VALUE=DATE:" + x);
        };
        // Excluded dates go out also beside a rule read as one date, since Kesa leaves them out
        // there too; a series without any date excludes its start, which the file counts.
        if (e.rrule) {
            bool first_excluded = false;
            DateSet excluded;
            for (const auto& ex : e.exceptions) {
                exdate(raw_value(without(ex.originalDate, '-')));
                first_excluded |= date && parse_date(ex.originalDate) == date;
                if (auto d = parse_date(ex.originalDate))
                    excluded.insert(*d);
            }
            if (series.exclude_first && !first_excluded)
                exdate(format_compact_date(*date));
            for (Date d : series.skipped)
                if (!excluded.contains(d))
                    exdate(format_compact_date(d));
        }
        if (e.location && !is_blank(*e.location))
            line(out, "LOCATION:" + ics_escape_text(*e.location));
        if (e.notes && !is_blank(*e.notes))
            line(out, "DESCRIPTION:" + ics_escape_text(*e.notes));
        if (e.colorTone && !is_blank(*e.colorTone))
            line(out, "X-KESA-COLOR-TONE:" + ics_escape_text(*e.colorTone));
        for (int32_t n : event_reminder_offsets(e)) {
            line(out, "BEGIN:VALARM");
            line(out, "ACTION:DISPLAY");
            int64_t v = n;
            if (!e.time)
                line(out,
                     v >= 0 ? fmt::format("TRIGGER:PT{}M", v) : fmt::format("TRIGGER:-PT{}M", -v));
            else
                line(out, fmt::format("TRIGGER:-PT{}M", std::max<int64_t>(v, 0)));
            line(out, "DESCRIPTION:" + ics_escape_text(e.title));
            line(out, "END:VALARM");
        }
        line(out, "END:VEVENT");
        ++ics.written;
    }
    line(out, "END:VCALENDAR");
    return ics;
}

std::expected<size_t, Error> write_calendar_ics(store::Database& database,
                                                const std::filesystem::path& path) {
    // Written beside the chosen name and renamed over it: a link there is replaced, never
    // written through, and a FIFO, device or socket at either name is refused, not waited on.
    const std::filesystem::path temp = export_temp_path(path, "ics.tmp");
    TRY_VOID(check_export_names(temp, path));
    auto events = TRY(db(load_events(database, true)));
    IcsCalendar ics = build_calendar_ics(events, now_unix_millis());
    TRY_VOID(write_file_flushed(temp, ics.text));
    TRY_VOID(rename_into_place(temp, path));
    return ics.written;
}

}  // namespace kesa::calendar
