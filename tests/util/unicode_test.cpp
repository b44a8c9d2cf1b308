#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "util/unicode.hpp"

using namespace kesa::unicode;

TEST(Unicode, CountsAndCutsScalarValues) {
    struct Case {
        std::string text;
        size_t count;
        size_t cut_at;
        std::string cut;
    };
    const std::vector<Case> cases = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"жёлтый", 6, 3, "жёл"},
        {"a😀b", 3, 2, "a😀"},
        {"e\u0301", 2, 1, "e"},  // a combining mark is a scalar of its own
        {"a\xff"
         "b",
         3, 2, "a\xff"},                 // a bad byte counts once and is kept as it was
        {"\xe2\x82", 1, 1, "\xe2\x82"},  // a cut-off sequence counts once
        {"abc", 3, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_scalars(c.text), c.count) << c.text;
        EXPECT_EQ(truncate_scalars(c.text, c.cut_at), c.cut) << c.text;
        EXPECT_EQ(truncate_scalars(c.text, c.count), c.text);
    }
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
    struct Case {
        std::string text, trimmed;
    };
    const std::vector<Case> cases = {
        {"  name\t", "name"},
        {"\u00a0папка\u00a0", "папка"},    // no-break space
        {"\u2003\u3000a b\u2028", "a b"},  // em space, ideographic space, line separator
        {"a\u00a0b", "a\u00a0b"},          // inner characters stay
        {"\u200b x", "\u200b x"},          // zero-width space is not White_Space
        {" \n\r\u0085", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Unicode, CharacterClasses) {
    EXPECT_TRUE(is_alphanumeric(U'ж'));
    EXPECT_TRUE(is_alphanumeric(U'7'));
    EXPECT_TRUE(is_alphanumeric(U'٣'));  // Nd
    EXPECT_TRUE(is_alphanumeric(U'Ⅻ'));  // Nl
    EXPECT_TRUE(is_alphanumeric(U'½'));  // No
    EXPECT_TRUE(is_alphanumeric(U'中'));
    for (char32_t c : {U'_', U'\'', U'"', U'-', U' ', U'€', U'😀', U'\u00a0'})
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
    EXPECT_TRUE(is_white_space(U'\u00a0'));
    EXPECT_FALSE(is_white_space(U'\u200b'));
    EXPECT_TRUE(is_number(U'²'));
    EXPECT_FALSE(is_alphabetic(U'²'));
}

TEST(Unicode, AlphanumericRuns) {
    using Tokens = std::vector<std::string>;
    EXPECT_EQ(alphanumeric_runs("Hello, world 42!"), (Tokens{"Hello", "world", "42"}));
    EXPECT_EQ(alphanumeric_runs("rock'n'roll"), (Tokens{"rock", "n", "roll"}));
    EXPECT_EQ(alphanumeric_runs("снег_и\"дождь\""), (Tokens{"снег", "и", "дождь"}));
    EXPECT_EQ(alphanumeric_runs(",,, !"), Tokens{});
    EXPECT_EQ(alphanumeric_runs("a b c d", 2), (Tokens{"a", "b"}));
    EXPECT_EQ(alphanumeric_runs("a b", 2), (Tokens{"a", "b"}));
    EXPECT_EQ(alphanumeric_runs("a\xff"
                                "b"),
              (Tokens{"a", "b"}));
}

TEST(Unicode, FullCaseMapping) {
    EXPECT_EQ(to_upper("straße"), "STRASSE");
    EXPECT_EQ(to_lower("ПРИВЕТ World"), "привет world");
    EXPECT_EQ(to_lower("İ"), "i\u0307");  // root locale, not Turkish
    EXPECT_EQ(fold_case("Straße"), fold_case("STRASSE"));
    EXPECT_EQ(fold_case("ЁЖ"), "ёж");
}

// ASCII takes a short way past ICU in both; it must give what ICU gives.
TEST(Unicode, AsciiAgreesWithIcu) {
    for (char32_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(is_white_space(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE))
            << static_cast<int>(c);
        std::string one(1, static_cast<char>(c));
        EXPECT_EQ(to_upper(one), std::string(1, static_cast<char>(u_toupper(static_cast<UChar32>(c)))))
            << static_cast<int>(c);
    }
    EXPECT_EQ(to_upper(std::string("freq=weekly;\0byday=mo,we", 25)),
              std::string("FREQ=WEEKLY;\0BYDAY=MO,WE", 25));
    EXPECT_EQ(to_upper("byday=mo ß"), "BYDAY=MO SS");
}

TEST(Unicode, PiecesNeverSplitACharacter) {
    struct Case {
        std::string text;
        size_t max_bytes;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", 4, {}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"abcd", 4, {"abcd"}},
        {"abcЖde", 4, {"abc", "Жde"}},         // Ж is two bytes: not cut in the middle
        {"ab😀cdef", 4, {"ab", "😀", "cdef"}},  // four bytes, on its own
        {"ЖЖЖЖЖ", 5, {"ЖЖ", "ЖЖ", "Ж"}},
        {"abc", 1, {"abc"}},                   // at least four bytes a piece
        {"\x80\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80\x80"}},  // ill-formed
    };
    for (const auto& c : cases) {
        auto pieces = split_into_pieces(c.text, c.max_bytes);
        std::vector<std::string> got(pieces.begin(), pieces.end());
        EXPECT_EQ(got, c.pieces) << c.text;
        std::string joined;
        for (auto p : pieces) joined += p;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(Unicode, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("ёж 😀"));
    EXPECT_FALSE(is_valid_utf8("a\xff"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    // Long ASCII runs are checked several bytes at a time: an odd byte at every place.
    for (size_t at = 0; at <= 24; ++at) {
        std::string text(24, 'a');
        EXPECT_TRUE(is_valid_utf8(std::string(text).insert(at, "\xc3\xa9"))) << at;
        EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\xff"))) << at;
        EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\xc3"))) << at;
    }
    EXPECT_EQ(decode_utf8("a\xffж"), (std::u32string{U'a', 0xFFFD, U'ж'}));
    EXPECT_EQ(encode_utf8(U"ж😀"), "ж😀");
}
