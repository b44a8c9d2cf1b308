/*
 * Turns a rule text into a map of upper-cased keys and values, then tests the values and the
 * combinations of keys, stopping at the first error. The number parsers take their bounds from the
 * caller: parse_signed passes the digits to parse_unsigned, and parse_byday_item uses parse_signed
 * for the ordinal and parse_weekday_code for the day. FREQ has to be tested before the other keys,
 * because the BYMONTHDAY and BYDAY checks dereference it. No state survives a call.
 */
#include "calendar/rrule.hpp"

#include <array>
#include <limits>
#include <map>
#include <vector>

#include "calendar/civil.hpp"
#include "calendar/text.hpp"

namespace kesa::calendar {
namespace {

constexpr std::array<std::string_view, 9> kKeys = {
    "FREQ", "INTERVAL", "COUNT", "UNTIL", "BYDAY", "BYMONTHDAY", "BYMONTH", "BYSETPOS", "WKST"};

// Keeps empty pieces, so "A;;B" gives three, a trailing separator gives an empty last one, and
// empty text gives one empty piece. The callers rely on this to refuse stray separators. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool valid_until(std::string_view v) {
    if (v.size() == 8)
        return parse_compact_date(v).has_value();
    if (v.size() == 15)
        return parse_compact_datetime(v).has_value();
    // The length alone picks the form: 20240131 has 8 characters, 20240131T090000 has 15, and a
    // final Z makes 16. The Z is cut off before parsing.
    if (v.size() == 16 && v.back() == 'Z')
        return parse_compact_datetime(v.substr(0, 15)).has_value();
    return false;
}

// Entries are passed on untrimmed, so "1, 2" fails in the number lists because of the space, while
// parse_byday_item trims its own.
bool all_entries(std::string_view list, auto&& ok) {
    for (auto entry : split(list, ','))
        if (!ok(entry))
            return false;
    return true;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text, bool allow_plus, uint64_t max) {
    if (allow_plus && !text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Overflow has to be caught before the comparison with `max`, since a wrapped value could
        // look small enough to pass. With `max` at UINT64_MAX this is the only bound that works.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
            return std::nullopt;
        if (value > max)
            return std::nullopt;
    }
    return value;
}

std::optional<int64_t> parse_signed(std::string_view text, int64_t min, int64_t max) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Negating the lowest int64_t would overflow, so `min` is moved up by one first and the one is
    // added back unsigned. For -2147483648 this gives 2147483647 + 1 = 2147483648.
    uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    auto magnitude = parse_unsigned(text, false, limit);
    if (!magnitude)
        return std::nullopt;
    // The magnitude of the lowest int64_t does not fit the signed type, so one is taken off before
    // the cast and again after negation: 5 becomes -4 - 1 = -5. Zero is handled apart because 0 -
    // 1 would wrap.
    if (negative)
        return *magnitude == 0 ? 0 : -static_cast<int64_t>(*magnitude - 1) - 1;
    return static_cast<int64_t>(*magnitude);
}

std::optional<uint8_t> parse_weekday_code(std::string_view text) {
    static constexpr std::array<std::string_view, 7> codes = {"MO", "TU", "WE", "TH",
                                                              "FR", "SA", "SU"};
    for (uint8_t i = 0; i < codes.size(); ++i)
        if (text == codes[i])
            return i;
    return std::nullopt;
}

std::optional<ByDayItem> parse_byday_item(std::string_view raw) {
    std::string text = to_upper(trim_ws(raw));
    if (text.size() < 2)
        return std::nullopt;
    // The last two characters are the weekday and whatever stands before them is the ordinal:
    // "-1FR" splits into "-1" and "FR". A sign without digits, as in "+MO", fails in parse_signed.
    auto weekday = parse_weekday_code(std::string_view(text).substr(text.size() - 2));
    if (!weekday)
        return std::nullopt;
    if (text.size() == 2)
        return ByDayItem{*weekday, std::nullopt};
    auto ordinal =
        parse_signed(std::string_view(text).substr(0, text.size() - 2),
                     std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!ordinal || *ordinal == 0 || *ordinal < -53 || *ordinal > 53)
        return std::nullopt;
    return ByDayItem{*weekday, static_cast<int32_t>(*ordinal)};
}

std::optional<std::string> validate_rrule(std::string_view raw) {
    std::string_view text = trim_ws(raw);
    if (text.empty() || text.size() > 240)
        return "Invalid recurrence length";
    std::map<std::string, std::string, std::less<>> parts;
    for (auto piece : split(text, ';')) {
        if (piece.empty())
            return "Invalid recurrence component";
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos)
            return "Invalid recurrence component";
        // Upper-casing before the lookup lets "freq" and "FREQ" count as the same key, so the
        // duplicate test catches mixed case.
        std::string key = to_upper(trim_ws(piece.substr(0, eq)));
        std::string value = to_upper(trim_ws(piece.substr(eq + 1)));
        bool known = false;
        for (auto k : kKeys) known |= key == k;
        if (value.empty() || !known)
            return "Unsupported recurrence component: " + key;
        if (parts.contains(key))
            return "Duplicate recurrence component";
        parts.emplace(std::move(key), std::move(value));
    }
    // The returned pointer leads into `parts`, which is not changed after the loop above, so it
    // stays valid for the remaining checks.
    auto get = [&](std::string_view key) -> const std::string* {
        auto it = parts.find(key);
        return it == parts.end() ? nullptr : &it->second;
    };
    constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
    const std::string* freq = get("FREQ");
    if (!freq)
        return "Missing FREQ";
    if (*freq != "DAILY" && *freq != "WEEKLY" && *freq != "MONTHLY" && *freq != "YEARLY")
        return "Unsupported frequency";
    if (auto* v = get("INTERVAL")) {
        auto n = parse_unsigned(*v, false, u32max);
        if (!n || *n < 1 || *n > 366)
            return "Invalid INTERVAL";
    }
    if (auto* v = get("COUNT")) {
        auto n = parse_unsigned(*v, false, u32max);
        if (!n || *n < 1 || *n > 100000)
            return "Invalid COUNT";
    }
    if (get("COUNT") && get("UNTIL"))
        return "COUNT and UNTIL are mutually exclusive";
    if (auto* v = get("BYMONTH")) {
        bool ok = all_entries(*v, [&](std::string_view e) {
            auto n = parse_unsigned(e, false, u32max);
            return n && *n >= 1 && *n <= 12;
        });
        if (!ok)
            return "Invalid BYMONTH";
    }
    if (auto* v = get("BYMONTHDAY")) {
        if (*freq == "WEEKLY")
            return "Weekly month days are unsupported";
        bool ok = all_entries(*v, [&](std::string_view e) {
            auto n = parse_signed(e, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max());
            return n && *n != 0 && *n >= -31 && *n <= 31;
        });
        if (!ok)
            return "Invalid BYMONTHDAY";
    }
    if (auto* v = get("BYSETPOS")) {
        if (!get("BYDAY") && !get("BYMONTHDAY") && !get("BYMONTH"))
            return "BYSETPOS needs a selector";
        bool ok = all_entries(*v, [&](std::string_view e) {
            auto n = parse_signed(e, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max());
            return n && *n != 0 && *n >= -366 && *n <= 366;
        });
        if (!ok)
            return "Invalid BYSETPOS";
    }
    if (auto* v = get("WKST")) {
        if (!parse_weekday_code(*v))
            return "Invalid WKST";
    }
    if (auto* v = get("BYDAY")) {
        for (auto entry : split(*v, ',')) {
            auto item = parse_byday_item(entry);
            if (!item)
                return "Invalid BYDAY";
            // An ordinal counts weekdays within a month or a year, so "2TU" is refused for DAILY
            // and WEEKLY, while plain "TU" passes with all four frequencies.
            if (item->ordinal && *freq != "MONTHLY" && *freq != "YEARLY")
                return "Invalid weekday ordinal";
        }
    }
    if (auto* v = get("UNTIL")) {
        if (!valid_until(*v))
            return "Invalid UNTIL";
    }
    return std::nullopt;
}

}  // namespace kesa::calendar
