/*
 * Pins down the JSON helpers: parsing with exact error texts, typed reads from a parsed value,
 * writers that append to a string, and cutting a list into pieces. The parser and the tree writer
 * serve as the yardstick for the rest. What the string and integer writers append is compared with
 * to_json_text, and cut pieces are parsed again and joined.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace kesa;

TEST(JsonParse, SyntaxErrorsCarryPositions) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,2]x", "trailing characters at line 1 column 6"},
        {"{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[01]", "invalid number at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[true,", "EOF while parsing a value at line 1 column 6"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(JsonParse, ValuesAndOrder) {
    auto r = parse_json(R"({"z":1,"a":[true,null,-5,2.5,"\u00e9\ud83d\ude00"],"m":18446744073709551615})");
    ASSERT_TRUE(r) << r.error().text();
    // Keys keep their input order, z before a. The escaped surrogate pair comes back as one raw
    // UTF-8 character, and m is the largest uint64_t, which a double could not hold exactly.
    EXPECT_EQ(to_json_text(*r), "{\"z\":1,\"a\":[true,null,-5,2.5,\"é😀\"],\"m\":18446744073709551615}");
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", {.reject_duplicate_keys = false}));
    // The brackets are never closed, so the depth limit must stop the parser before it reaches the
    // end of the text, or the message would be the EOF one.
    std::string deep(200, '[');
    EXPECT_EQ(parse_json(deep).error().message, "recursion limit exceeded");
}

TEST(JsonTyped, IntegerWidthsAndTypes) {
    struct Case {
        const char* text;
        const char* i32;  // nullptr: accepted
    } cases[] = {
        {"2", nullptr},
        {"-2147483648", nullptr},
        {"2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"2.5", "invalid type: floating point `2.5`, expected i32"},
        {"2.0", "invalid type: floating point `2.0`, expected i32"},
        {"\"2\"", "invalid type: string \"2\", expected i32"},
        {"null", "invalid type: null, expected i32"},
        {"true", "invalid type: boolean `true`, expected i32"},
        {"[]", "invalid type: sequence, expected i32"},
        {"{}", "invalid type: map, expected i32"},
    };
    // The bounds are -2^31 and 2^31 - 1, so 2147483648 is the first integer too large. The written
    // form decides the type: 2.0 is refused although its value is whole.
    for (const auto& c : cases) {
        auto v = parse_json(c.text).value();
        auto r = get_i32(v);
        if (c.i32 == nullptr) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.i32);
        }
    }
    EXPECT_EQ(get_u32(Json(-1)).error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(*get_u64(parse_json("18446744073709551615").value()), UINT64_MAX);
    EXPECT_EQ(get_string(Json(5)).error().message, "invalid type: integer `5`, expected a string");
    EXPECT_EQ(get_member(Json::object(), "id").error().message, "missing field `id`");
}

// The text writers must give what the tree writes for the same values, byte for byte.
TEST(JsonWrite, TextWritersMatchTheTree) {
    std::vector<std::string> texts = {"", "plain", "quote\" back\\ slash/", "Привет, мир", "€𝄞",
                                      "x\xffy", "\xE2\x82", "\xED\xA0\x80", "tail\x7f"};
    // Adding a char rather than a C string keeps the zero byte, so c = 0 gives a three-byte text
    // too.
    for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("a") + char(c) + "b");
    // Longer text is scanned several bytes at a time: a byte that matters at every place in it,
    // and two of them side by side.
    for (std::string odd :
         {"\"", "\\", "\x01", "\x1f", "\x7f", "\xff", "\xc3\xa9", "\xE2\x82", " "}) {
        for (size_t at = 0; at <= 20; ++at) {
            std::string text(20, 'k');
            texts.push_back(text.insert(at, odd));
            // The first insert changed text in place, so this one puts a second copy at the same
            // offset. With a quote at 3, the pushed texts are 21 and 22 bytes long.
            texts.push_back(text.insert(at, odd));
        }
    }
    for (const auto& text : texts) {
        std::string out;
        append_json_string(out, text);
        // The writer must replace bad UTF-8 by itself: it gets the raw text and has to match the
        // tree's output for the sanitized one.
        EXPECT_EQ(out, to_json_text(sanitize_utf8(text))) << text;
        EXPECT_EQ(out, to_json_text(Json(text))) << text;
    }
    for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, INT64_MIN, INT64_MAX}) {
        // Starting from "x" shows that the number is appended and earlier output is kept.
        std::string out = "x";
        append_json_int(out, v);
        EXPECT_EQ(out, "x" + to_json_text(Json(v)));
    }
}

// The escaping writer keeps bytes that are not UTF-8 as they are (the input of payload hashes).
TEST(JsonWrite, EscapedWriterKeepsTheBytes) {
    struct Case {
        std::string text, json;
    } cases[] = {
        {"Привет", "\"Привет\""},
        {"q\" b\\ \x01\x1f\b\t\n\f\r", "\"q\\\" b\\\\ \\u0001\\u001f\\b\\t\\n\\f\\r\""},
        {"x\xffy\x7f", "\"x\xffy\x7f\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_escaped(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

TEST(JsonWrite, InvalidUtf8IsReplaced) {
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated 3-byte sequence is one U+FFFD
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(to_json_text(Json("x\xffy")), "\"x\xEF\xBF\xBDy\"");
}

// A list cut into pieces of whole items: each piece read as an array of its own, the items in
// order give the list back, whatever its strings hold; text that is not one array is not cut.
TEST(JsonArrayCuts, PiecesAreWholeItems) {
    struct Case {
        std::string text;
        size_t piece_bytes;
        // Byte offsets of the commas to cut at. In [1,2,3] the commas are at 2 and 4: a size of 1
        // cuts at both, while a size of 3 cuts only at 4, after the three bytes 1,2.
        std::vector<size_t> cuts;
    } cases[] = {
        {"[1,2,3]", 1, {2, 4}},
        {"[1,2,3]", 3, {4}},
        {"[1,2,3]", 100, {}},
        {"[1]", 1, {}},
        {"[]", 1, {}},
        // Commas, brackets and quotes inside strings and nested values are not top-level.
        {R"(["a,b","c\",d",[1,2],{"k":"]},{"},"e\\",5])", 1, {6, 14, 20, 33, 39}},
        {R"(["\\\"],[",1])", 1, {10}},
        {R"(["\\",1])", 1, {5}},
    };
    for (const auto& c : cases) {
        auto cuts = json_array_cuts(c.text, c.piece_bytes);
        ASSERT_TRUE(cuts.has_value()) << c.text;
        EXPECT_EQ(*cuts, c.cuts) << c.text;
        Json items = Json::array();
        // Offset 0 is the opening bracket, so the first piece starts at 1.
        size_t begin = 1;
        for (size_t i = 0; i <= cuts->size(); ++i) {
            // There is one piece more than there are cuts; the last one ends before the closing
            // bracket. For [] that piece is empty and still parses as an empty array.
            size_t end = i < cuts->size() ? (*cuts)[i] : c.text.size() - 1;
            auto piece = parse_json("[" + c.text.substr(begin, end - begin) + "]");
            ASSERT_TRUE(piece.has_value()) << c.text << " piece " << i;
            for (auto& item : *piece) items.push_back(item);
            // The comma at the cut belongs to neither piece.
            begin = end + 1;
        }
        EXPECT_EQ(items, parse_json(c.text).value()) << c.text;
    }
    for (std::string not_one_array :
         {"", "[", "{\"a\":[1,2]}", "\"[1,2]\"", " [1,2]", "[1,2] ", "[1,2],[3]", "[1,2]]",
          "[\"a,b]", "[\"a\\\"]", "[[1,2]", "[1,2}"}) {
        // No value means the text is not exactly one array, spaces around it included. That
        // differs from an empty list of cuts, which [1] gives.
        EXPECT_FALSE(json_array_cuts(not_one_array, 1).has_value()) << not_one_array;
    }
}
