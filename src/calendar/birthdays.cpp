/*
 * Takes the person's name out of a birthday title and builds from it either a key for matching
 * titles or a title to show in Russian or English. Both paths strip the Russian prefix first and
 * the English possessive ending second, except that the English title strips only the prefix. The
 * Russian title then puts each word of the name into the genitive. Text is handled as UTF-32
 * wherever characters are counted or cut, so Cyrillic letters count as one, and no state is kept
 * between calls.
 */
#include "calendar/birthdays.hpp"

#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "calendar/civil.hpp"
#include "calendar/text.hpp"

namespace kesa::calendar {
namespace {

constexpr std::u32string_view kPrefix = U"день рождения:";

// Expects lower-case input. Both endings, with the straight and the curly apostrophe, are 11
// characters long, the number strip_birthday_suffix cuts off.
bool ends_with_possessive(std::u32string_view lower) {
    return lower.ends_with(U"'s birthday") || lower.ends_with(U"\u2019s birthday");
}

// The lower-case form of one character when it is a single character, else none.
std::optional<char32_t> lower_single(char32_t c) {
    std::u32string lower = to_u32(to_lower(from_u32(std::u32string_view(&c, 1))));
    if (lower.size() != 1)
        return std::nullopt;
    return lower[0];
}

// Ё and ё lie outside the contiguous range from А to я, so they are tested separately.
bool is_cyrillic(char32_t c) {
    return (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451;
}

// Words matched here also skip the length and script tests in genitive_name_words. The ending
// rules alone would turn "дочь" into "дочя" and "любовь" into "любовя".
constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 14> kGenitive = {{
    {U"муж", U"мужа"},
    {U"сын", U"сына"},
    {U"мама", U"мамы"},
    {U"папа", U"папы"},
    {U"брат", U"брата"},
    {U"тётя", U"тёти"},
    {U"тетя", U"тети"},
    {U"дядя", U"дяди"},
    {U"жена", U"жены"},
    {U"дочь", U"дочери"},
    {U"сестра", U"сестры"},
    {U"любовь", U"любови"},
    {U"дедушка", U"дедушки"},
    {U"бабушка", U"бабушки"},
}};

// Expects a non-empty lower-case word, since it reads the last character. After the table the
// ending decides: "анна" gives "анны", "ольга" gives "ольги" because of the г, "мария" gives
// "марии", "игорь" gives "игоря" and "иван" gives "ивана". Other endings, as in "отто", stay
// unchanged.
std::u32string genitive_of(std::u32string_view lower) {
    for (auto [word, genitive] : kGenitive)
        if (lower == word)
            return std::u32string(genitive);
    char32_t last = lower.back();
    std::u32string stem(lower.substr(0, lower.size() - 1));
    static constexpr std::u32string_view hard = U"гжкхчшщ";
    static constexpr std::u32string_view consonants = U"бвгджзклмнпрстфхцчшщ";
    if (last == U'а') {
        char32_t before = lower.size() >= 2 ? lower[lower.size() - 2] : 0;
        return stem + (hard.find(before) != std::u32string_view::npos ? U"и" : U"ы");
    }
    if (last == U'я')
        return stem + U"и";
    if (last == U'й' || last == U'ь')
        return stem + U"я";
    if (consonants.find(last) != std::u32string_view::npos)
        return std::u32string(lower) + U"а";
    return std::u32string(lower);
}

}  // namespace

// Returns the text untouched when the prefix is absent, and does not skip leading spaces, so
// callers trim first.
std::string strip_birthday_prefix(std::string_view text) {
    std::u32string chars = to_u32(text);
    if (chars.size() < kPrefix.size())
        return std::string(text);
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        // Lowering one character at a time keeps positions in step with the original, so the cut
        // below falls right after the colon even if some character's lower case is longer.
        auto lower = lower_single(chars[i]);
        if (!lower || *lower != kPrefix[i])
            return std::string(text);
    }
    return std::string(trim_ws(from_u32(std::u32string_view(chars).substr(kPrefix.size()))));
}

std::string strip_birthday_suffix(std::string_view text) {
    std::u32string t = to_u32(trim_ws(text));
    std::u32string lower = to_u32(to_lower(from_u32(t)));
    // The ending is found in the lowered copy but cut from the original to keep its case. The
    // length test guards the subtraction, as lowering can change the number of characters.
    if (ends_with_possessive(lower) && t.size() >= 11)
        return std::string(trim_ws(from_u32(std::u32string_view(t).substr(0, t.size() - 11))));
    return from_u32(t);
}

std::vector<std::string> genitive_name_words(std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& word : split_ws(name)) {
        std::u32string chars = to_u32(word);
        std::u32string lower = to_u32(to_lower(word));
        bool capital =
            !chars.empty() && u_hasBinaryProperty(static_cast<UChar32>(chars[0]), UCHAR_UPPERCASE);
        std::u32string result;
        bool table_hit = false;
        for (auto [w, g] : kGenitive)
            if (lower == w)
                table_hit = true;
        if (!table_hit) {
            bool cyrillic = false;
            for (char32_t c : chars) cyrillic |= is_cyrillic(c);
            // Short words and words without a Cyrillic letter pass through as written, so "Ян" and
            // "Anna" are not declined.
            if (chars.size() < 3 || !cyrillic) {
                out.push_back(word);
                continue;
            }
        }
        result = genitive_of(lower);
        std::string text = from_u32(result);
        // The genitive is built from the lower-case word, so only the first letter gets its
        // capital back: "ИВАН" becomes "Ивана".
        if (capital && !result.empty()) {
            std::string head = to_upper(from_u32(std::u32string_view(result).substr(0, 1)));
            text = head + from_u32(std::u32string_view(result).substr(1));
        }
        out.push_back(std::move(text));
    }
    return out;
}

// Titles that differ in case, spacing, ё or е, or the wording around the name get the same key:
// "День рождения: Алёна" and "алена's birthday" both give "алена". "Mom's birthday" gives "мама",
// so it matches the Russian word.
std::string birthday_person_key(std::string_view title) {
    std::string stripped = strip_birthday_suffix(strip_birthday_prefix(trim_ws(title)));
    std::string lower = to_lower(trim_ws(stripped));
    std::u32string chars = to_u32(lower);
    for (char32_t& c : chars)
        if (c == U'ё')
            c = U'е';
    std::string key;
    for (const std::string& piece : split_ws(from_u32(chars))) {
        if (!key.empty())
            key += ' ';
        key += piece;
    }
    if (key == "mother" || key == "mom")
        return "мама";
    if (key == "father" || key == "dad")
        return "папа";
    return key;
}

std::string birthday_display_title(std::string_view title, std::string_view language) {
    std::string t(trim_ws(title));
    std::string lower = to_lower(t);
    // The two words alone carry no name; they are shown as the plain birthday title.
    const bool bare = lower == "день рождения";
    if (language == "ru") {
        // A title already in this form is returned as is, so applying the function to its own
        // Russian result does not decline the name twice. The form with a colon does not match
        // here and is rebuilt: "День рождения: Анна" becomes "День рождения Анны".
        if (lower.starts_with("день рождения ") || bare)
            return t;
        std::string name = strip_birthday_suffix(strip_birthday_prefix(t));
        if (name.empty())
            return "День рождения";
        std::string out = "День рождения";
        for (const std::string& word : genitive_name_words(name)) out += " " + word;
        return out;
    }
    // Any language other than "ru" gets the English form. A title that already has the possessive
    // ending is kept, which prevents a second "'s birthday".
    if (ends_with_possessive(to_u32(lower)))
        return t;
    if (bare)
        return "Birthday";
    std::string name = strip_birthday_prefix(t);
    if (name.empty())
        return "Birthday";
    return name + "'s birthday";
}

}  // namespace kesa::calendar
