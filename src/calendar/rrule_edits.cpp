/*
 * Cuts a rule text at semicolons, filters the trimmed parts and joins what is left, without
 * checking whether the rule is valid. The rewriting functions drop old limits first and append the
 * new one last; rrule_with_count leaves an UNTIL in place.
 */
#include "calendar/rrule_edits.hpp"

#include <algorithm>

#include "calendar/rrule.hpp"
#include "calendar/text.hpp"

namespace kesa::calendar {
namespace {

std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(';', start);
        out.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos)
            return out;
        start = pos + 1;
    }
}

std::vector<std::string> parts_without(std::string_view text, bool drop_until) {
    std::vector<std::string> out;
    for (auto piece : pieces(text)) {
        std::string_view part = trim_ws(piece);
        if (part.empty())
            continue;
        // The upper-cased copy serves only the comparison; the part itself is kept in its own
        // case.
        std::string upper = to_upper(part);
        if (upper.starts_with("COUNT=") || (drop_until && upper.starts_with("UNTIL=")))
            continue;
        out.emplace_back(part);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += ';';
        out += p;
    }
    return out;
}

}  // namespace

std::optional<uint64_t> rrule_count(std::string_view text) {
    for (auto piece : pieces(text)) {
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (to_upper(trim_ws(piece.substr(0, eq))) != "COUNT")
            continue;
        // The first COUNT decides, even when its number cannot be read. A leading plus is accepted
        // here, unlike in validate_rrule, so "+5" reads as 5.
        return parse_unsigned(trim_ws(piece.substr(eq + 1)), true, UINT64_MAX);
    }
    return std::nullopt;
}

std::vector<std::string> rule_parts_without_count(std::string_view text) {
    return parts_without(text, false);
}

std::vector<std::string> rule_parts_without_count_until(std::string_view text) {
    return parts_without(text, true);
}

std::string rrule_with_count(std::string_view text, uint64_t n) {
    auto parts = rule_parts_without_count(text);
    parts.push_back("COUNT=" + std::to_string(n == 0 ? 1 : n));
    return join(parts);
}

std::string rrule_until_before(std::string_view text, Date date) {
    auto parts = rule_parts_without_count_until(text);
    // UNTIL includes its own day, hence the step back: a split on 2024-03-01 ends the old rule
    // with UNTIL=20240229.
    parts.push_back("UNTIL=" + format_compact_date(date - std::chrono::days{1}));
    return join(parts);
}

}  // namespace kesa::calendar
