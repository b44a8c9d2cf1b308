#include "calendar/ics_export.hpp"

#include <unicode/vtzone.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "calendar/db_error.hpp"
#include "calendar/event_input.hpp"
#include "calendar/recurrence_rule.hpp"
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

std::string offset_text(std::string_view icu) {
    // ICU writes +HHMMSS; the seconds are dropped when they are zero.
    if (icu.size() == 7 && icu.substr(5) == "00")
        return std::string(icu.substr(0, 5));
    return std::string(icu);
}

// The zone's current observances, each starting in 1970 so that readers apply them to every
// event, before the next transition too.
void write_zone(std::string& out, const std::string& name, int64_t now_ms) {
    std::unique_ptr<icu::VTimeZone> vtz(
        icu::VTimeZone::createVTimeZoneByID(icu::UnicodeString::fromUTF8(name)));
    icu::UnicodeString written;
    UErrorCode status = U_ZERO_ERROR;
    if (vtz)
        vtz->writeSimple(static_cast<UDate>(now_ms), written, status);
    std::string text;
    written.toUTF8String(text);
    if (!vtz || U_FAILURE(status) || text.empty()) {
        line(out, "BEGIN:VTIMEZONE");
        line(out, "TZID:" + name);
        line(out, "BEGIN:STANDARD");
        line(out, "DTSTART:19700101T000000");
        line(out, "TZOFFSETFROM:+0000");
        line(out, "TZOFFSETTO:+0000");
        line(out, "END:STANDARD");
        line(out, "END:VTIMEZONE");
        return;
    }
    // Unfold ICU's lines, then rewrite them.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(start, end - start);
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !lines.empty())
            lines.back() += l.substr(1);
        else if (!l.empty())
            lines.push_back(std::move(l));
        start = end + 2;
    }
    // Each observance's block, so that its DTSTART can be moved to its first date in 1970.
    std::vector<std::string> block;
    auto flush_block = [&] {
        std::string dtstart, rrule;
        for (const auto& l : block) {
            if (l.starts_with("DTSTART:"))
                dtstart = l.substr(8);
            if (l.starts_with("RRULE:"))
                rrule = l.substr(6);
        }
        std::string first = "19700101T000000";
        if (!rrule.empty() && dtstart.size() == 15) {
            auto rule = read_recurrence_rule(rrule);
            if (rule) {
                auto dates = year_candidate_dates(1970, first_of_month(1970, 1), *rule, false);
                if (!dates.empty())
                    first = format_compact_date(dates.front()) + dtstart.substr(8);
            }
        }
        for (const auto& l : block) {
            if (l.starts_with("TZNAME:"))
                continue;
            if (l.starts_with("DTSTART:"))
                line(out, "DTSTART:" + first);
            else if (l.starts_with("TZOFFSETFROM:"))
                line(out, "TZOFFSETFROM:" + offset_text(l.substr(13)));
            else if (l.starts_with("TZOFFSETTO:"))
                line(out, "TZOFFSETTO:" + offset_text(l.substr(11)));
            else
                line(out, l);
        }
        block.clear();
    };
    bool in_block = false;
    for (const auto& l : lines) {
        if (l.starts_with("X-") || l.starts_with("TZURL") || l.starts_with("LAST-MODIFIED"))
            continue;
        if (l == "BEGIN:STANDARD" || l == "BEGIN:DAYLIGHT")
            in_block = true;
        if (in_block) {
            block.push_back(l);
            if (l == "END:STANDARD" || l == "END:DAYLIGHT") {
                flush_block();
                in_block = false;
            }
            continue;
        }
        line(out, l);
    }
}

std::string stamp(int64_t updated_at, int64_t now_ms) {
    constexpr int64_t kMaxMs = int64_t{253402300799} * 1000;  // 9999-12-31T23:59:59Z
    int64_t ms = (updated_at < 0 || updated_at > kMaxMs) ? now_ms : updated_at;
    return format_compact_utc(Instant{seconds{ms / 1000}});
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
    std::set<std::string> zones;
    for (const auto* e : written)
        if (e->time)
            zones.insert(zone_of(*e));

    IcsCalendar ics;
    std::string& out = ics.text;
    line(out, "BEGIN:VCALENDAR");
    line(out, "VERSION:2.0");
    line(out, "PRODID:-//Kesa//Desktop " KESA_VERSION "//RU");
    line(out, "CALSCALE:GREGORIAN");
    for (const auto& zone : zones) write_zone(out, zone, now_ms);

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
        // A stored rule goes out as stored; one that could break its line is left out.
        if (e.rrule && !has_control(*e.rrule)) {
            line(out, "RRULE:" + *e.rrule);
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
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return fail(os_error_text(errno));
    size_t n = std::fwrite(ics.text.data(), 1, ics.text.size(), f);
    int write_errno = n == ics.text.size() ? 0 : errno;
    if (std::fclose(f) != 0 && write_errno == 0)
        write_errno = errno;
    if (write_errno != 0 || n != ics.text.size())
        return fail(os_error_text(write_errno ? write_errno : EIO));
    return ics.written;
}

}  // namespace kesa::calendar
