#include "calendar/ics_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "calendar/db_error.hpp"
#include "calendar/event_input.hpp"
#include "calendar/ics_zones.hpp"
#include "calendar/recurrence_rule.hpp"
#include "calendar/rrule_edits.hpp"
#include "calendar/text.hpp"
#include "calendar/time_zones.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace kesa::calendar {
namespace {

using namespace std::chrono;

constexpr std::string_view kMailDomain = "kesa.app";

bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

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

// The rule as Kesa reads it, in the form every reader takes: upper-case names and values, no
// blanks, each part once, FREQ first and the others in the order they first appear. What Kesa
// passes over (unknown parts, list entries it cannot read) is left out, so the dates stay Kesa's.
std::string canonical_rule(std::string_view stored, const RecurrenceRule& rule) {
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
    auto number = [](auto n) { return std::to_string(n); };
    std::string out = "FREQ=" + rule.freq;
    for (const auto& key : keys) {
        std::string value;
        if (key == "INTERVAL")
            value = number(rule.interval);
        else if (key == "COUNT" && rule.count)
            value = number(*rule.count);
        else if (key == "UNTIL" && rule.until_instant)
            value = format_compact_utc(*rule.until_instant);
        else if (key == "UNTIL" && rule.until_date)
            value = format_compact_date(*rule.until_date);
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
        else if (key == "WKST")
            value = kWeekdayCodes[rule.week_start];
        if (!value.empty())
            out += ";" + key + "=" + value;
    }
    return out;
}

// The stored rule as other calendar programs must read it to give the dates Kesa shows. The
// stored rule and Kesa's own expansion stay as they are.
std::string exported_rule(const CalendarEvent& e, std::optional<Date> date, std::optional<int> time,
                          const std::string& zone_name) {
    auto rule = read_recurrence_rule(*e.rrule);
    if (!rule)
        return *e.rrule;
    std::string text = canonical_rule(*e.rrule, *rule);
    // A date-only UNTIL beside a timed start is read elsewhere as midnight, which loses the
    // occurrence of that day; Kesa keeps every occurrence of that local day. The file ends the
    // rule at the day's last second, found from the next day's first instant, which is not
    // midnight where the clocks skip it.
    if (time && rule->until_date && !rule->until_instant) {
        auto zone = Zone::find(zone_name);
        if (!zone)
            zone = Zone::computer();
        if (auto next = zone->start_of_day(*rule->until_date + days{1}))
            text = rrule_replacing_parts(text, {"UNTIL"},
                                         {"UNTIL=" + format_compact_utc(*next - seconds{1})});
    }
    // Kesa shows a birthday of 29 February on 28 February in common years, where a yearly rule
    // from 29 February has no date elsewhere. The last day of February is both; the parts that
    // Kesa passes over for such a birthday are left out.
    if (e.kind == "BIRTHDAY" && date && month_of(*date) == 2 && day_of(*date) == 29 &&
        rule->freq == "YEARLY" && rule->by_month.empty() && rule->by_month_day.empty() &&
        rule->by_day.empty())
        text = rrule_replacing_parts(text, {"BYMONTH", "BYMONTHDAY", "BYDAY", "BYSETPOS"},
                                     {"BYMONTH=2", "BYMONTHDAY=-1"});
    return text;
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
        for (const auto& l : vtimezone_lines(*zone, reach.value_or(ZoneReach{this_year, this_year})))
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
        const std::string date_compact = raw_value(without(e.date, '-'));
        std::string zone;
        if (!e.time) {
            line(out, "DTSTART;VALUE=DATE:" + date_compact);
            if (date) {
                int64_t n = std::max<int64_t>((int64_t{e.durationMinutes} + 1439) / 1440, 1);
                Date end = *date + days{std::min<int64_t>(n, 3'000'000)};
                line(out, "DTEND;VALUE=DATE:" + format_compact_date(end));
            }
        } else {
            zone = zone_of(e);
            line(out, "DTSTART;TZID=" + zone + ":" + date_compact + "T" +
                          raw_value(without(*e.time, ':')) + "00");
            line(out, fmt::format("DURATION:PT{}M", std::max<int32_t>(e.durationMinutes, 1)));
        }
        // A rule Kesa cannot read goes out as stored, unless it could break its line.
        std::optional<std::string> rule_line;
        if (e.rrule)
            rule_line = exported_rule(e, date, time, zone);
        if (rule_line && !has_control(*rule_line)) {
            line(out, "RRULE:" + *rule_line);
            for (const auto& ex : e.exceptions) {
                std::string x = raw_value(without(ex.originalDate, '-'));
                if (time) {
                    const int t = time.value_or(0);
                    line(out, "EXDATE;TZID=" + zone + ":" + x + "T" +
                                  fmt::format("{:02}{:02}00", t / 60, t % 60));
                }
                if (!time)
                    line(out, "EXDATE;VALUE=DATE:" + x);
            }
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
    auto events = TRY(db(load_events(database, true)));
    IcsCalendar ics = build_calendar_ics(events, now_unix_millis());
    // A FIFO, device or socket at the chosen name is refused, not waited on or written into.
    auto opened = open_regular_file_for_writing(path, O_CREAT | O_TRUNC, 0666);
    if (!opened)
        return fail(std::move(opened.error().text));
    std::FILE* f = ::fdopen(*opened, "wb");
    if (!f) {
        const int e = errno;
        ::close(*opened);
        return fail(os_error_text(e));
    }
    size_t n = std::fwrite(ics.text.data(), 1, ics.text.size(), f);
    int write_errno = n == ics.text.size() ? 0 : errno;
    if (std::fclose(f) != 0 && write_errno == 0)
        write_errno = errno;
    if (write_errno != 0 || n != ics.text.size())
        return fail(os_error_text(write_errno ? write_errno : EIO));
    return ics.written;
}

}  // namespace kesa::calendar
