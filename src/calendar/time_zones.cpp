#include "calendar/time_zones.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace kesa::calendar {
namespace {

using namespace std::chrono;

std::filesystem::path system_zone_folder() {
    // The folder cctz loads the zone files from.
    const char* dir = std::getenv("TZDIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/usr/share/zoneinfo");
}

// Whether a POSIX TZ rule has daylight time: anything after the standard time's name and
// offset ("CET-1CEST,M3.5.0,M10.5.0/3" has, "MSK-3" and "<+0530>-5:30" have not).
bool posix_rule_has_daylight(std::string_view rule) {
    size_t i = 0;
    if (rule.starts_with('<')) {
        i = rule.find('>');
        if (i == std::string_view::npos)
            return true;
        ++i;
    } else {
        while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i]))) ++i;
    }
    while (i < rule.size() && (std::isdigit(static_cast<unsigned char>(rule[i])) ||
                               rule[i] == '+' || rule[i] == '-' || rule[i] == ':'))
        ++i;
    return i < rule.size();
}

// Whether the rule footer of a zone file has daylight time, as cctz applies it past the end of
// its table. A file whose footer cannot be read counts as having it: past the table its offsets
// are then looked up instant by instant, slower but right either way.
bool zone_file_has_daylight_rule(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return true;
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // From version 2 on, a zone file ends with its footer between two newlines; an empty
    // footer leaves the last change in force, as a rule without daylight time does.
    if (data.size() < 6 || !data.starts_with("TZif") || data[4] < '2' || !data.ends_with('\n'))
        return true;
    const size_t start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos)
        return true;
    return posix_rule_has_daylight(
        std::string_view(data).substr(start + 1, data.size() - start - 2));
}

struct LoadedZone {
    cctz::time_zone tz;
    bool daylight_rule = false;
};

struct ZoneRegistry {
    std::mutex mutex;
    std::optional<std::set<std::string, std::less<>>> names;
    std::optional<std::filesystem::path> folder_override;
    bool failure_logged = false;
    std::map<std::string, std::optional<LoadedZone>, std::less<>> zones;
    std::optional<std::string> computer_override;
    std::optional<std::string> computer_name;
    steady_clock::time_point computer_checked{};

    const std::set<std::string, std::less<>>& known() {
        if (names)
            return *names;
        names.emplace();
        names->insert("UTC");
        auto path = folder_override.value_or(system_zone_folder()) / "tzdata.zi";
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in)
            text << in.rdbuf();
        if (!in || in.bad() || text.str().empty()) {
            if (!failure_logged) {
                std::fprintf(stderr,
                             "Kesa warning: time zone database unavailable, only UTC is known: "
                             "cannot read %s\n",
                             path.c_str());
                failure_logged = true;
            }
            return *names;
        }
        for (auto& name : read_zone_names(text.str())) names->insert(std::move(name));
        return *names;
    }

    std::optional<LoadedZone> load(std::string_view name) {
        if (!known().contains(name))
            return std::nullopt;
        auto it = zones.find(name);
        if (it != zones.end())
            return it->second;
        std::optional<LoadedZone> zone;
        cctz::time_zone loaded;
        if (name == "UTC")
            zone = LoadedZone{cctz::utc_time_zone(), false};
        else if (cctz::load_time_zone(std::string(name), &loaded))
            zone = LoadedZone{loaded, zone_file_has_daylight_rule(system_zone_folder() / name)};
        zones.emplace(std::string(name), zone);
        return zone;
    }
};

ZoneRegistry& registry() {
    static ZoneRegistry r;
    return r;
}

// The computer's zone is read again after this long, so a change of the system zone shows
// without a restart while a busy scan does not probe the system for every event.
constexpr auto kComputerZoneRefresh = seconds{5};

// The zone name in a path into the zone folder ("/usr/share/zoneinfo/Europe/Berlin").
std::string name_in_zone_path(std::string_view path) {
    constexpr std::string_view kMark = "zoneinfo/";
    size_t at = path.rfind(kMark);
    if (at == std::string_view::npos)
        return {};
    return std::string(path.substr(at + kMark.size()));
}

cctz::civil_second civil_of(Date date, int64_t seconds_of_day) {
    year_month_day ymd{date};
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    // Fields already in range spare cctz its normalisation, which dominates a lookup.
    if (seconds_of_day >= 0 && seconds_of_day < 86400)
        return cctz::civil_second(y, m, d, seconds_of_day / 3600, seconds_of_day / 60 % 60,
                                  seconds_of_day % 60);
    return cctz::civil_second(y, m, d, 0, 0, seconds_of_day);
}

}  // namespace

std::vector<std::string> read_zone_names(std::string_view text) {
    std::vector<std::string> names{"UTC"};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // "Z NAME ..." names a zone; "L TARGET NAME" a link.
        int field = line.starts_with("Z ") ? 1 : line.starts_with("L ") ? 2 : 0;
        if (!field)
            continue;
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size() && fields.size() <= static_cast<size_t>(field)) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > start)
                fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() > static_cast<size_t>(field))
            names.emplace_back(fields[field]);
    }
    return names;
}

std::optional<Zone> Zone::find(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto zone = r.load(name);
    if (!zone)
        return std::nullopt;
    return Zone(zone->tz, std::string(name), zone->daylight_rule);
}

Zone Zone::utc() {
    return Zone(cctz::utc_time_zone(), "UTC", false);
}

Zone Zone::computer() {
    auto& r = registry();
    std::string name;
    {
        std::lock_guard lock(r.mutex);
        if (r.computer_override) {
            name = *r.computer_override;
        } else {
            auto now = steady_clock::now();
            if (!r.computer_name || now - r.computer_checked > kComputerZoneRefresh) {
                r.computer_name = std::nullopt;
                r.computer_checked = now;
            } else {
                name = *r.computer_name;
            }
        }
    }
    if (name.empty()) {
        name = host_time_zone_name(std::getenv("TZ"), "/etc/localtime");
        std::lock_guard lock(r.mutex);
        r.computer_name = name;
    }
    if (auto zone = find(name))
        return *zone;
    return utc();
}

const Zone::Span& Zone::span_at(int64_t t) const {
    if (t >= span_.from && t < span_.until)
        return span_;
    const Instant at{seconds{t}};
    Span span{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
              tz_.lookup(at).offset};
    if (t >= table_end_) {
        span_ = {t, t + 1, span.offset};
        return span_;
    }
    cctz::time_zone::civil_transition change;
    const bool after_change = tz_.prev_transition(at + seconds{1}, &change);
    if (after_change)
        span.from = tz_.lookup(change.to).trans.time_since_epoch().count();
    if (tz_.next_transition(at, &change)) {
        span.until = tz_.lookup(change.to).trans.time_since_epoch().count();
    } else if (after_change && daylight_rule_) {
        // Past the end of cctz's transition table no next change is reported, though the
        // zone's daylight-time rule still changes the offset there (cctz's lookups apply it):
        // from here on each instant is looked up by itself. Without such a rule the last change
        // holds to the end of time, as it does in a zone without any change.
        table_end_ = span.from;
        span = {t, t + 1, span.offset};
    }
    if (t < span.from || t >= span.until)
        span = {t, t + 1, span.offset};
    span_ = span;
    return span_;
}

std::pair<int64_t, int64_t> Zone::offset_span_for_testing(Instant instant) const {
    const Span& span = span_at(instant.time_since_epoch().count());
    return {span.from, span.until};
}

int Zone::offset_at(Instant instant) const {
    return span_at(instant.time_since_epoch().count()).offset;
}

bool Zone::is_dst_at(Instant instant) const {
    return tz_.lookup(instant).is_dst;
}

std::string Zone::abbreviation_at(Instant instant) const {
    return tz_.lookup(instant).abbr;
}

std::optional<Instant> Zone::resolve(Date date, int64_t seconds_of_day) const {
    if (!date_in_range(date))
        return std::nullopt;
    // Deep inside the span last looked up no other offset can give this local time: offsets
    // change by less than two days.
    constexpr int64_t kMargin = 2 * 86400;
    const int64_t local = Instant{date}.time_since_epoch().count() + seconds_of_day;
    const int64_t guess = local - span_.offset;
    if (guess - kMargin >= span_.from && guess + kMargin < span_.until)
        return Instant{seconds{guess}};
    auto found = tz_.lookup(civil_of(date, seconds_of_day));
    if (found.kind == cctz::time_zone::civil_lookup::SKIPPED)
        return std::nullopt;
    // Where the local time occurs twice, pre (the offset before the change) is the earlier.
    const Instant at{found.pre.time_since_epoch()};
    span_at(at.time_since_epoch().count());
    return at;
}

std::optional<Instant> Zone::start_of_day(Date date) const {
    if (!date_in_range(date))
        return std::nullopt;
    auto found = tz_.lookup(civil_of(date, 0));
    if (found.kind == cctz::time_zone::civil_lookup::SKIPPED)
        return Instant{found.trans.time_since_epoch()};
    return Instant{found.pre.time_since_epoch()};
}

local_seconds Zone::to_local(Instant instant) const {
    return local_seconds{instant.time_since_epoch() + seconds{offset_at(instant)}};
}

std::vector<ZoneTransition> Zone::transitions(Instant from, Instant until) const {
    std::vector<ZoneTransition> out;
    cctz::time_zone::civil_transition change;
    // next_transition looks strictly after its argument.
    Instant at = from - seconds{1};
    while (at < until && tz_.next_transition(at, &change)) {
        Instant next = Instant{tz_.lookup(change.to).trans.time_since_epoch()};
        if (next <= at)
            break;
        at = next;
        if (at >= until)
            break;
        auto after = tz_.lookup(at);
        out.push_back(
            {at, tz_.lookup(at - seconds{1}).offset, after.offset, after.is_dst, after.abbr});
    }
    return out;
}

bool is_known_zone(std::string_view name) {
    return Zone::find(name).has_value();
}

std::string local_time_zone_name() {
    std::optional<std::string> pinned;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        pinned = r.computer_override;
    }
    if (pinned)
        return is_known_zone(*pinned) ? *pinned : "UTC";
    return host_time_zone_name(std::getenv("TZ"), "/etc/localtime");
}

std::string host_time_zone_name(const char* tz_value, const std::filesystem::path& link) {
    std::string name;
    if (tz_value) {
        // TZ=":Area/City" and TZ="/usr/share/zoneinfo/Area/City" name a zone file too; a POSIX
        // rule text or an empty TZ has no database name.
        std::string_view value = tz_value;
        if (value.starts_with(':'))
            value.remove_prefix(1);
        name = value.starts_with('/') ? name_in_zone_path(value) : std::string(value);
    } else {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(link, ec);
        if (!ec)
            name = name_in_zone_path(target.string());
    }
    return !name.empty() && is_known_zone(name) ? name : "UTC";
}

void set_computer_zone_for_testing(std::optional<std::string> name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.computer_override = std::move(name);
    r.computer_name.reset();
}

void set_zone_database_for_testing(std::optional<std::filesystem::path> folder) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.folder_override = std::move(folder);
    r.names.reset();
    r.zones.clear();
    r.failure_logged = false;
    r.computer_name.reset();
}

std::optional<Instant> resolve_local_datetime(Date date, int minutes, const Zone* zone) {
    if (zone)
        return zone->resolve(date, int64_t{minutes} * 60);
    return Zone::computer().resolve(date, int64_t{minutes} * 60);
}

}  // namespace kesa::calendar
