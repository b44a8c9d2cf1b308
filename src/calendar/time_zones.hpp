// Time zones of the system's tz database (through cctz), and the computer's own zone.
//
// The valid names are the zone and link entries of the database's tzdata.zi, read once and
// matched exactly; no other text reaches cctz, which would also open it as a path. Offsets,
// gaps, overlaps and transitions come from the compiled zone files, after 2037 too (cctz
// applies each zone's rule footer there). Where the database cannot be read, "UTC" is the only
// zone. A Zone keeps the offset span it last looked up, so one Zone object is not thread-safe;
// copies are cheap and independent and may be used on different threads.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/civil.hpp"

namespace kesa::calendar {

// One change of a zone's offset, daylight flag or abbreviation.
struct ZoneTransition {
    Instant at;
    int offset_before = 0;  // total UTC offsets in seconds
    int offset_after = 0;
    bool dst_after = false;
    std::string abbreviation_after;
};

class Zone {
  public:
    // The zone of that exact database name (case-sensitive; link names such as "UTC" count).
    static std::optional<Zone> find(std::string_view name);
    static Zone utc();
    // The computer's zone as the system reports it now (TZ, /etc/localtime), else UTC.
    static Zone computer();

    const std::string& name() const { return name_; }

    // Total UTC offset in seconds at an instant.
    int offset_at(Instant instant) const;
    bool is_dst_at(Instant instant) const;
    std::string abbreviation_at(Instant instant) const;
    // The instant of a local date and time; the earlier one where the local time occurs twice,
    // none where it is skipped or lies outside the supported range.
    std::optional<Instant> resolve(Date date, int64_t seconds_of_day) const;
    // The first instant of a local day: its midnight, or the end of the gap where clocks skip
    // midnight. None outside the supported range.
    std::optional<Instant> start_of_day(Date date) const;
    // The local date and time (as seconds since the local epoch) of an instant.
    std::chrono::local_seconds to_local(Instant instant) const;
    // The transitions in [from, until), ascending.
    std::vector<ZoneTransition> transitions(Instant from, Instant until) const;

    // For tests: the span of one offset that this Zone keeps for an instant after looking it
    // up, as [from, until) in Unix seconds.
    std::pair<int64_t, int64_t> offset_span_for_testing(Instant instant) const;

  private:
    Zone(cctz::time_zone tz, std::string name, bool daylight_rule)
        : tz_(tz), name_(std::move(name)), daylight_rule_(daylight_rule) {}
    // [from, until) in Unix seconds, with one offset throughout.
    struct Span {
        int64_t from = 1;
        int64_t until = 0;
        int offset = 0;
    };
    const Span& span_at(int64_t t) const;

    cctz::time_zone tz_;
    std::string name_;
    // The zone's rule footer has daylight time, so its offset still changes past the end of
    // cctz's transition table; without one the last change there holds for good.
    bool daylight_rule_ = false;
    mutable Span span_;
    // From here on (Unix seconds) cctz knows no further transition; see span_at.
    mutable int64_t table_end_ = std::numeric_limits<int64_t>::max();
};

// Whether a name is a zone of the database, matched exactly.
bool is_known_zone(std::string_view name);

// The IANA name of the computer's zone, "UTC" when none can be had. Read anew on every call.
std::string local_time_zone_name();

// The host's zone name from a TZ value (none: unset) or else the zone file link, when it is a
// name of the database; "UTC" otherwise.
std::string host_time_zone_name(const char* tz_value, const std::filesystem::path& localtime_link);

// The names of a tzdata.zi text: its Z and L entries, and "UTC".
std::vector<std::string> read_zone_names(std::string_view tzdata_zi);

// For tests: makes Zone::computer() answer this zone (none: the system's again).
void set_computer_zone_for_testing(std::optional<std::string> name);
// For tests: reads the database from this folder from now on (none: the system's again).
void set_zone_database_for_testing(std::optional<std::filesystem::path> folder);

// The instant of a local date and time in a zone, or in the computer's zone when none is given.
std::optional<Instant> resolve_local_datetime(Date date, int minutes, const Zone* zone);

}  // namespace kesa::calendar
