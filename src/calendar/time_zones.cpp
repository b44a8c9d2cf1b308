#include "calendar/time_zones.hpp"

#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>

#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace kesa::calendar {
namespace {

using namespace std::chrono;

struct ZoneRegistry {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
    std::map<std::string, std::shared_ptr<const icu::BasicTimeZone>, std::less<>> zones;
    std::optional<std::string> computer_override;
    std::optional<std::string> computer_name;
    steady_clock::time_point computer_checked{};

    ZoneRegistry() {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createEnumeration(status));
        if (U_FAILURE(status) || !ids)
            return;
        while (const icu::UnicodeString* id = ids->snext(status)) {
            if (U_FAILURE(status))
                break;
            std::string name;
            id->toUTF8String(name);
            names.insert(std::move(name));
        }
    }
};

ZoneRegistry& registry() {
    static ZoneRegistry r;
    return r;
}

std::shared_ptr<const icu::BasicTimeZone> load_zone(ZoneRegistry& r, std::string_view name) {
    if (!r.names.contains(name))
        return nullptr;
    auto it = r.zones.find(name);
    if (it != r.zones.end())
        return it->second;
    std::unique_ptr<icu::TimeZone> tz(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
    if (!basic)
        return nullptr;
    tz.release();
    std::shared_ptr<const icu::BasicTimeZone> shared(basic);
    r.zones.emplace(std::string(name), shared);
    return shared;
}

std::string detect_host_zone_name() {
    std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
    if (!host)
        return "UTC";
    icu::UnicodeString id;
    host->getID(id);
    std::string name;
    id.toUTF8String(name);
    return name;
}

// The computer's zone is read again after this long, so a change of the system zone shows
// without a restart while a busy scan does not probe the system for every event.
constexpr auto kComputerZoneRefresh = seconds{5};

}  // namespace

std::optional<Zone> Zone::find(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto tz = load_zone(r, name);
    if (!tz)
        return std::nullopt;
    return Zone(std::move(tz), std::string(name));
}

Zone Zone::utc() {
    static const Zone zone = *find("UTC");
    return zone;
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
                r.computer_name = detect_host_zone_name();
                r.computer_checked = now;
            }
            name = *r.computer_name;
        }
    }
    if (auto zone = find(name))
        return *zone;
    return utc();
}

int Zone::offset_at(Instant instant) const {
    int64_t t = instant.time_since_epoch().count();
    for (const Span& span : spans_)
        if (t >= span.from && t < span.until)
            return span.offset;
    UDate ms = static_cast<UDate>(t) * 1000.0;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz_->getOffset(ms, false, raw, dst, status);
    if (U_FAILURE(status))
        return 0;
    int offset = (raw + dst) / 1000;
    icu::TimeZoneTransition prev, next;
    bool has_prev = tz_->getPreviousTransition(ms, true, prev);
    bool has_next = tz_->getNextTransition(ms, false, next);
    constexpr int64_t kFar = int64_t{1} << 50;
    Span span;
    span.from = has_prev ? static_cast<int64_t>(std::floor(prev.getTime() / 1000.0)) : -kFar;
    span.until = has_next ? static_cast<int64_t>(std::floor(next.getTime() / 1000.0)) : kFar;
    if (t < span.from || t >= span.until) {
        // Transition times that are not whole seconds: cache only this second.
        span.from = t;
        span.until = t + 1;
    }
    span.offset = offset;
    spans_[1] = spans_[0];
    spans_[0] = span;
    return offset;
}

std::optional<Instant> Zone::resolve(Date date, int64_t seconds_of_day) const {
    if (!date_in_range(date))
        return std::nullopt;
    Instant local{Instant{date} + seconds{seconds_of_day}};
    std::optional<Instant> best;
    for (int64_t probe : {int64_t{-86400}, int64_t{0}, int64_t{86400}}) {
        int offset = offset_at(local + seconds{probe});
        Instant candidate = local - seconds{offset};
        if (offset_at(candidate) != offset)
            continue;
        if (!best || candidate < *best)
            best = candidate;
    }
    return best;
}

local_seconds Zone::to_local(Instant instant) const {
    return local_seconds{instant.time_since_epoch() + seconds{offset_at(instant)}};
}

bool is_known_zone(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.names.contains(name);
}

std::string local_time_zone_name() {
    std::string name = Zone::computer().name();
    return name.empty() ? "UTC" : name;
}

void set_computer_zone_for_testing(std::optional<std::string> name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.computer_override = std::move(name);
    r.computer_name.reset();
}

std::optional<Instant> resolve_local_datetime(Date date, int minutes, const Zone* zone) {
    if (zone)
        return zone->resolve(date, int64_t{minutes} * 60);
    return Zone::computer().resolve(date, int64_t{minutes} * 60);
}

}  // namespace kesa::calendar
