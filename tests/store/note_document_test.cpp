/*
 * Checks how note documents are parsed, written, replaced by a fallback and built from loosely
 * typed payloads, without touching a database. Parsing accepts objects and positional arrays,
 * while writing produces one fixed form that parses back to the same value.
 * note_document_or_fallback sits on top of parsing and chooses between the stored blocks and the
 * plain body. The checklist counter is held to the result of that same path, so a change in what
 * the reader accepts must be matched in the counter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/note_document.hpp"

using namespace kesa;
using namespace kesa::store;

namespace {

// Flags and style keep the TextBlock defaults, which the tests below rely on as false and
// "paragraph".
TextBlock block(std::string id, std::string text = "") {
    TextBlock b;
    b.id = std::move(id);
    b.text = std::move(text);
    return b;
}

// Version 1 is the default because a document without a version reads as 1, and the fallback rule
// turns down version 2.
NoteDocument doc_of(std::vector<TextBlock> blocks, int32_t version = 1) {
    return NoteDocument{version, std::move(blocks)};
}

// Uses the short array form with an id alone: n = 2 gives [["b0"],["b1"]]. The explicit
// std::string is needed because two character pointers cannot be added.
std::string blocks_json(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string("[\"b") + std::to_string(i) + "\"]";
    return s + "]";
}

}  // namespace

TEST(NoteDocument, ReadsBothFormsWithDefaults) {
    // Italic alone stays false, so a reader that mixes it up with another flag is caught. The
    // empty style must survive as given and not turn into the default.
    TextBlock full = block("b1", "Привет");
    full.bold = true;
    full.checklist = true;
    full.checked = true;
    full.style = "";
    struct Case {
        std::string name;
        std::string text;
        NoteDocument expected;
    };
    // Array forms go by position: version then blocks for a document; id, text, bold, italic,
    // checklist, checked, style for a block, where the fields after the id may be left off.
    // Version 3 is accepted here because parsing does not judge the version; the fallback rule
    // does that later.
    const std::vector<Case> cases = {
        {"no version", R"({"blocks":[{"id":"x"}]})", doc_of({block("x")})},
        {"block as id-only array", R"({"version":1,"blocks":[["x"]]})", doc_of({block("x")})},
        {"document as array", R"([1,[{"id":"x"}]])", doc_of({block("x")})},
        {"unknown keys ignored",
         R"({"v":{"a":[1]},"blocks":[{"id":"x","color":null}],"version":3})",
         doc_of({block("x")}, 3)},
        {"full block object",
         R"({"blocks":[{"style":"","checked":true,"checklist":true,"italic":false,"bold":true,"text":"Привет","id":"b1"}]})",
         doc_of({full})},
        {"full block array", R"({"blocks":[["b1","Привет",true,false,true,true,""]]})",
         doc_of({full})},
        {"mixed forms", R"({"blocks":[["a"],{"id":"b"}]})", doc_of({block("a"), block("b")})},
        {"white space around", " \n{\"blocks\":[]}\r\n\t", doc_of({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_note_document_json(c.text);
        ASSERT_TRUE(parsed) << parsed.error().text();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(NoteDocument, RefusesBadForms) {
    struct Case {
        std::string text;
        std::string message;  // empty: only the failure is checked
    };
    // Defaults stand in for missing fields alone, so a null style is an error. An array block may
    // stop early but needs its id, whereas an array document needs both elements. 2147483648 is
    // one past the largest int32_t. A repeated key is refused instead of the last one winning, and
    // so is a second document after the first.
    const std::vector<Case> cases = {
        {R"({"version":1})", "missing field `blocks`"},
        {R"({"blocks":[{"text":"a"}]})", "missing field `id`"},
        {R"({"blocks":[{"id":"a","style":null}]})", "invalid type: null, expected a string"},
        {R"({"blocks":[{"id":"a","bold":"true"}]})",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"blocks":[5]})", "invalid type: integer `5`, expected struct TextBlock"},
        {R"({"blocks":[[]]})", "invalid length 0, expected struct TextBlock with 7 elements"},
        {R"({"blocks":[["a","",false,false,false,false,"p","extra"]]})",
         "invalid length 8, expected fewer elements in array"},
        {R"({"blocks":{"id":"a"}})", "invalid type: map, expected a sequence"},
        {R"({"version":1.0,"blocks":[]})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"version":2147483648,"blocks":[]})", ""},
        {R"([1])", "invalid length 1, expected struct NoteDocument with 2 elements"},
        {R"([])", "invalid length 0, expected struct NoteDocument with 2 elements"},
        {R"([[{"id":"a"}],1])", ""},
        {R"([1,[],3])", "invalid length 3, expected fewer elements in array"},
        {R"("doc")", R"(invalid type: string "doc", expected struct NoteDocument)"},
        {R"({"blocks":[],"blocks":[]})", ""},
        {R"({"blocks":[{"id":"a","id":"b"}]})", ""},
        {R"({"blocks":[]}{"blocks":[]})", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_note_document_json(c.text);
        ASSERT_FALSE(parsed) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(parsed.error().message, c.message) << c.text;
        }
    }
}

TEST(NoteDocument, DecodesParsedArgument) {
    auto value = parse_json(R"({"version":1,"blocks":[{"id":"a","text":"x"}]})");
    ASSERT_TRUE(value);
    // Takes JSON that is already parsed and must agree with the text reader, down to the wording
    // of its errors. A null argument is an error, not an empty document.
    auto doc = decode_note_document_arg(*value);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, doc_of({block("a", "x")}));
    auto bad = decode_note_document_arg(Json(nullptr));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid type: null, expected struct NoteDocument");
}

TEST(NoteDocument, WritesEveryKeyCompactlyInOrder) {
    TextBlock b = block("id\"1", "a\tb\nc\x01\x1f\\ Ж 😀");
    b.italic = true;
    b.style = "heading";
    auto text = serialize_note_document(doc_of({b, block("z")}, 1));
    // Fields at their default values are written too, although the reader could do without them.
    // The expected text is in raw strings, so its backslashes are the ones in the JSON.
    EXPECT_EQ(
        text,
        R"({"version":1,"blocks":[{"id":"id\"1","text":"a\tb\nc\u0001\u001f\\ Ж 😀",)"
        R"("bold":false,"italic":true,"checklist":false,"checked":false,"style":"heading"},)"
        R"({"id":"z","text":"","bold":false,"italic":false,"checklist":false,"checked":false,)"
        R"("style":"paragraph"}]})");
    // What is written reads back unchanged.
    EXPECT_EQ(parse_note_document_json(text).value(), doc_of({b, block("z")}));
}

TEST(NoteDocument, FallbackRule) {
    const std::string body = "first line\nsecond line";
    // The fallback holds the whole body in one block, line feed included, under an id made from
    // "body-" and the note's id. It is therefore the same on repeated reads of an unchanged note.
    const NoteDocument fallback = doc_of({block("body-n1", body)});
    const NoteDocument stored = doc_of({block("a", "kept")});
    struct Case {
        std::string name;
        std::optional<std::string> json;
        bool keeps_stored;
    };
    // Text that parses can still be turned down: version 2 and an empty block list both give way
    // to the body. Two documents in a row fail as a whole; the first is not salvaged.
    const std::vector<Case> cases = {
        {"no document", std::nullopt, false},
        {"readable", serialize_note_document(stored), true},
        {"version 2", serialize_note_document(doc_of(stored.blocks, 2)), false},
        {"no blocks", R"({"version":1,"blocks":[]})", false},
        {"two documents", serialize_note_document(stored) + serialize_note_document(stored), false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(note_document_or_fallback("n1", body, c.json),
                  c.keeps_stored ? stored : fallback);
    }
    // A thousand blocks is the most that is kept. One more drops the stored document entirely in
    // favour of the body instead of cutting the list short.
    auto thousand =
        note_document_or_fallback("n1", body, R"({"blocks":)" + blocks_json(1000) + "}");
    EXPECT_EQ(thousand.blocks.size(), 1000u);
    auto too_many =
        note_document_or_fallback("n1", body, R"({"blocks":)" + blocks_json(1001) + "}");
    EXPECT_EQ(too_many, fallback);
}

TEST(NoteDocument, JoinBlockTexts) {
    // One line feed goes between blocks and none after the last, so the empty middle block shows
    // as two in a row. No blocks and a single empty block both join to "", so the block count
    // cannot be recovered from the text.
    EXPECT_EQ(join_block_texts({block("1", "word"), block("2", ""), block("3", "other")}),
              "word\n\nother");
    EXPECT_EQ(join_block_texts({}), "");
    EXPECT_EQ(join_block_texts({block("1", "")}), "");
}

TEST(NoteDocument, BlocksFromPayload) {
    // Has no id, since ids are generated and can be checked only for their form.
    struct Expected {
        std::string text;
        bool bold = false, italic = false, checklist = false, checked = false;
        std::string style = "paragraph";
    };
    struct Case {
        std::string name;
        std::string payload;
        std::vector<Expected> expected;
    };
    // Payloads are read leniently where documents are not: italic given as 1 counts as false, and
    // checked is dropped without checklist. The body is used when no block has usable text, and
    // then split at line feeds. A carriage return goes only together with the line feed after it,
    // so "one\n\ntwo\r" gives "one", "" and "two\r". A final line feed opens no further line, and
    // a payload with nothing usable still yields one empty block.
    const std::vector<Case> cases = {
        {"checked without checklist", R"({"blocks":[{"text":"a","checked":true}]})", {{"a"}}},
        {"empty style kept",
         R"({"blocks":[{"text":"a","style":""}]})",
         {{"a", false, false, false, false, ""}}},
        {"flags",
         R"({"blocks":[{"text":"a","bold":true,"italic":1,"checklist":true,"checked":true,"style":"bullet","id":"ignored"}]})",
         {{"a", true, false, true, true, "bullet"}}},
        {"items without text skipped",
         R"({"blocks":[{"text":1},"x",{"text":"b"}],"body":"no"})",
         {{"b"}}},
        {"lines of body", "{\"blocks\":[],\"body\":\"one\\r\\ntwo\\n\"}", {{"one"}, {"two"}}},
        {"last line without feed", "{\"body\":\"one\\n\\ntwo\\r\"}", {{"one"}, {""}, {"two\r"}}},
        {"single line feed", R"({"body":"\n"})", {{""}}},
        {"empty body", R"({"body":""})", {{""}}},
        {"no body", R"({})", {{""}}},
        {"body a number", R"({"body":5})", {{""}}},
        {"not an object", R"([1,2])", {{""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse_json(c.payload);
        ASSERT_TRUE(value);
        auto blocks = blocks_from_payload(*value);
        ASSERT_EQ(blocks.size(), c.expected.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            const auto& e = c.expected[i];
            EXPECT_EQ(blocks[i].text, e.text);
            EXPECT_EQ(blocks[i].bold, e.bold);
            EXPECT_EQ(blocks[i].italic, e.italic);
            EXPECT_EQ(blocks[i].checklist, e.checklist);
            EXPECT_EQ(blocks[i].checked, e.checked);
            EXPECT_EQ(blocks[i].style, e.style);
            EXPECT_EQ(blocks[i].id.size(), 36u);
            EXPECT_NE(blocks[i].id, "ignored");
        }
    }
    auto value = parse_json(R"({"blocks":[{"text":"a"}]})").value();
    // The same payload gives different ids on two calls, so an id is not derived from the content.
    EXPECT_NE(blocks_from_payload(value)[0].id, blocks_from_payload(value)[0].id);
}

namespace {

// The slow but plain reference for stored_checklist_counts. Text the reader refuses turns into the
// single fallback block, which is no checklist item, so it counts as 0 of 0.
ChecklistCounts counts_by_full_reader(const std::optional<std::string>& json) {
    ChecklistCounts c;
    // Looping over a member of the returned document keeps that temporary alive until the loop
    // ends.
    for (const auto& b : note_document_or_fallback("n", "body", json).blocks) {
        if (b.checklist)
            ++c.total;
        if (b.checklist && b.checked)
            ++c.done;
    }
    return c;
}

}  // namespace

// The list counts checklists without building documents; it must agree with the full reader on
// every text, the damaged ones included.
TEST(NoteDocument, ChecklistCountsAgreeWithFullReader) {
    // The quotes, backslash and tab become escapes in the written form, which the counter must
    // step over without taking an escaped quote for the end of the text.
    TextBlock a = block("a", "купить \"молоко\"\\ \t/");
    a.checklist = a.checked = true;
    TextBlock b = block("b", "😀");
    b.checklist = true;
    TextBlock c = block("c", "x");
    c.checked = true;  // checked without checklist counts nowhere
    const std::string written = serialize_note_document(doc_of({a, b, c}));
    // Blocks a and b are checklist items and only a is checked, hence 2 in total and 1 done.
    EXPECT_EQ(stored_checklist_counts(written), (ChecklistCounts{2, 1}));

    std::vector<std::string> texts = {
        written,
        serialize_note_document(doc_of({a}, 2)),
        serialize_note_document(doc_of({})),
        R"({"blocks":[{"id":"a","checklist":true,"checked":true}]})",
        R"({"version":1,"blocks":[{"id":"a","text":"\u0041","bold":false,"italic":false,"checklist":true,"checked":true,"style":"p"}]})",
        R"({"version":1,"blocks":[{"id":"a","text":"","bold":false,"italic":false,"checklist":true,"checked":true,"style":"p"}]} )",
        "{\"version\":1,\"blocks\":[{\"id\":\"\xff\",\"text\":\"\",\"bold\":false,\"italic\":false,"
        "\"checklist\":true,\"checked\":true,\"style\":\"p\"}]}",
    };
    std::string many = R"({"version":1,"blocks":[)";
    // One growing string serves both sides of the block limit: closed after index 999 it holds
    // 1000 blocks, all counted, and after the loop 1001, where the fallback brings the count to
    // zero. Each block is taken from the real writer so that its form matches stored text.
    for (int i = 0; i < 1001; ++i) {
        many += (i ? "," : "") + to_json_text(note_document_to_json(doc_of({a})).at("blocks")[0]);
        if (i == 999)
            texts.push_back(many + "]}");
    }
    texts.push_back(many + "]}");
    // Every prefix and a few byte substitutions at every position of the written form.
    for (size_t i = 0; i < written.size(); ++i) {
        // Starts with the empty text at i = 0; the complete text is already in the list.
        texts.push_back(written.substr(0, i));
        // These bytes can end a string, start or alter an escape, break the structure or spoil the
        // encoding. Positions are bytes, so the multi-byte characters are also hit in their
        // middle.
        for (char sub : {'"', '\\', ',', '}', ' ', '\x01', '\xff', 'u'}) {
            std::string t = written;
            t[i] = sub;
            texts.push_back(t);
        }
    }
    for (const auto& t : texts)
        EXPECT_EQ(stored_checklist_counts(t), counts_by_full_reader(t)) << t;
    // Kept apart because the list holds strings and cannot express a note with no stored document.
    EXPECT_EQ(stored_checklist_counts(std::nullopt), (ChecklistCounts{}));
}
