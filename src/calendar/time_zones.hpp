// Time zones of the IANA database through ICU, and the computer's own zone.
//
// A Zone is a cheap handle on an immutable ICU zone plus a small cache of the offset interval
// last looked up, so a Zone object is not thread-safe; copies are independent and may be used
// on different threads. Offsets come from ICU's BasicTimeZone transitions, which stay right for
// every year (2038 and later included).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/basictz.h>

#include "calendar/civil.hpp"

namespace kesa::calendar {

class Zone {
  public:
    // The zone of that exact IANA name (case-sensitive; link names such as "UTC" count).
    static std::optional<Zone> find(std::string_view name);
    static Zone utc();
    // The computer's zone as the system reports it now (TZ, /etc/localtime), else UTC.
    static Zone computer();

    const std::string& name() const { return name_; }

    // Total UTC offset in seconds at an instant.
    int offset_at(Instant instant) const;
    // The instant of a local date and time; the earlier one where the local time occurs twice,
    // none where it is skipped or lies outside the supported range.
    std::optional<Instant> resolve(Date date, int64_t seconds_of_day) const;
    // The local date and time (as seconds since the local epoch) of an instant.
    std::chrono::local_seconds to_local(Instant instant) const;

  private:
    Zone(std::shared_ptr<const icu::BasicTimeZone> tz, std::string name)
        : tz_(std::move(tz)), name_(std::move(name)) {}
    std::shared_ptr<const icu::BasicTimeZone> tz_;
    std::string name_;
    // The last two offset intervals looked up ([from, until) in seconds): a local time is
    // resolved with probes on both sides of a transition.
    struct Span {
        int64_t from = 1;
        int64_t until = 0;
        int offset = 0;
    };
    mutable Span spans_[2];
};

// Whether a name is a zone of the IANA database, matched exactly.
bool is_known_zone(std::string_view name);

// The IANA name of the computer's zone, "UTC" when none can be had.
std::string local_time_zone_name();

// For tests: makes Zone::computer() answer this zone (none: the system's again).
void set_computer_zone_for_testing(std::optional<std::string> name);

// The instant of a local date and time in a zone, or in the computer's zone when none is given.
std::optional<Instant> resolve_local_datetime(Date date, int minutes, const Zone* zone);

}  // namespace kesa::calendar
