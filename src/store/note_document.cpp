/*
 * Converts a note's document between its stored JSON, the NoteDocument record and plain body text.
 * The decode functions are strict and return the first error, while note_document_or_fallback
 * turns such an error into a single paragraph holding the body. Counting checklist items first
 * tries a scanner that builds no JSON, then falls back to the full reader. Blocks of a proposal
 * are read leniently: bad parts are dropped or defaulted, and new ids are given.
 */
#include "store/note_document.hpp"

#include <array>
#include <bitset>

#include "store/json_fields.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::store {

namespace {

// The position of a key is its field number in read_block_field and its place in the array form of
// a block. A new or moved key must change the switch too, and a new one also the element count in
// decode_block's error text.
constexpr std::array<std::string_view, 7> kBlockKeys = {"id",        "text",    "bold", "italic",
                                                        "checklist", "checked", "style"};

// The index must be below kBlockKeys.size(), as both loops in decode_block ensure; the default
// case stands for 6, the style.
JsonResult<void> read_block_field(TextBlock& b, size_t index, const Json& v) {
    switch (index) {
        case 0:
            b.id = TRY(get_string(v));
            break;
        case 1:
            b.text = TRY(get_string(v));
            break;
        case 2:
            b.bold = TRY(get_bool(v));
            break;
        case 3:
            b.italic = TRY(get_bool(v));
            break;
        case 4:
            b.checklist = TRY(get_bool(v));
            break;
        case 5:
            b.checked = TRY(get_bool(v));
            break;
        default:
            b.style = TRY(get_string(v));
            break;
    }
    return {};
}

// A block is either an object, where only "id" is required, or an array in the order of kBlockKeys
// that may stop early. Fields not given keep TextBlock's defaults: ["a","Milk",false,false,true]
// sets everything up to checklist and leaves checked and style alone.
JsonResult<TextBlock> decode_block(const Json& v) {
    TextBlock b;
    if (v.is_object()) {
        std::bitset<kBlockKeys.size()> seen;
        for (const auto& [key, member] : v.items()) {
            size_t index = 0;
            while (index < kBlockKeys.size() && kBlockKeys[index] != key) ++index;
            // Unknown keys are skipped without looking at their values.
            if (index == kBlockKeys.size())
                continue;
            if (seen[index])
                return std::unexpected(duplicate_field(kBlockKeys[index]));
            seen[index] = true;
            TRY_VOID(read_block_field(b, index, member));
        }
        if (!seen[0])
            return std::unexpected(missing_field("id"));
        return b;
    }
    if (v.is_array()) {
        if (v.empty())
            return std::unexpected(invalid_length(0, "struct TextBlock with 7 elements"));
        if (v.size() > kBlockKeys.size())
            return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
        for (size_t i = 0; i < v.size(); ++i) TRY_VOID(read_block_field(b, i, v[i]));
        return b;
    }
    return std::unexpected(invalid_type(v, "struct TextBlock"));
}

// One bad block fails the whole list; no partial result is returned.
JsonResult<std::vector<TextBlock>> decode_blocks(const Json& v) {
    if (!v.is_array())
        return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<TextBlock> blocks;
    blocks.reserve(v.size());
    for (const auto& item : v) blocks.push_back(TRY(decode_block(item)));
    return blocks;
}

TextBlock paragraph(std::string id, std::string text) {
    TextBlock b;
    b.id = std::move(id);
    b.text = std::move(text);
    return b;
}

// A block from one element of a proposal's "blocks", or nullopt when it has no text.
std::optional<TextBlock> block_from_payload_item(const Json& item) {
    if (!item.is_object())
        return std::nullopt;
    const Json* text = find_member(item, "text");
    if (text == nullptr || !text->is_string())
        return std::nullopt;
    // A missing flag or one of another type reads as false, so "bold":"true" gives plain text
    // instead of losing the block.
    auto flag = [&](std::string_view key) {
        const Json* m = find_member(item, key);
        return m != nullptr && m->is_boolean() && m->get<bool>();
    };
    // The block gets a new id whatever the item says; an "id" in the item is not read.
    TextBlock b = paragraph(new_uuid_v7(), text->get<std::string>());
    b.bold = flag("bold");
    b.italic = flag("italic");
    b.checklist = flag("checklist");
    // A tick without a checklist is dropped: {"text":"x","checked":true} gives an unchecked block.
    b.checked = b.checklist && flag("checked");
    if (const Json* style = find_member(item, "style"); style != nullptr && style->is_string())
        b.style = style->get<std::string>();
    return b;
}

// Reads the written form of serialize_note_document exactly, with no other spelling allowed.
// Whatever it declines goes to the full reader, so it only has to be right on what it accepts.
class WrittenFormScanner {
  public:
    explicit WrittenFormScanner(std::string_view text) : s_(text) {}

    // The keys, their order and the absence of spaces must match what note_document_to_json
    // writes. If they drift apart, documents are declined and counted by the slower full reader.
    // nullopt means declined, whereas zero counts are an answer.
    std::optional<ChecklistCounts> scan() {
        if (!literal(R"({"version":1,"blocks":[)"))
            return std::nullopt;
        ChecklistCounts counts;
        size_t blocks = 0;
        if (!literal("]")) {
            // A comma must be followed by another block, so a trailing comma is declined.
            do {
                bool checklist = false, checked = false;
                if (!literal(R"({"id":)") || !string() || !literal(R"(,"text":)") || !string() ||
                    !literal(R"(,"bold":)") || !boolean() || !literal(R"(,"italic":)") ||
                    !boolean() || !literal(R"(,"checklist":)") || !boolean(&checklist) ||
                    !literal(R"(,"checked":)") || !boolean(&checked) || !literal(R"(,"style":)") ||
                    !string() || !literal("}"))
                    return std::nullopt;
                ++blocks;
                // Only checklist blocks count, and checked matters only on them: two checklist
                // blocks, one of them checked, give total 2 and done 1.
                if (checklist) {
                    ++counts.total;
                    if (checked)
                        ++counts.done;
                }
            } while (literal(","));
            if (!literal("]"))
                return std::nullopt;
        }
        // Anything after the closing brace, even a space, is declined.
        if (!literal("}") || pos_ != s_.size())
            return std::nullopt;
        // note_document_or_fallback would replace such a document by one plain paragraph, so zero
        // is answered without parsing again.
        if (blocks == 0 || blocks > kMaxNoteBlocks)
            return ChecklistCounts{};  // the fallback
        return counts;
    }

  private:
    // Moves pos_ only on a match, so a caller can try another word at the same place. pos_ never
    // passes the end of s_, where substr would throw; a word longer than the rest simply does not
    // match.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // The value is written only on success; bold and italic pass no pointer because they are only
    // checked for form.
    bool boolean(bool* value = nullptr) {
        bool v;
        if (literal("true")) {
            v = true;
        } else if (literal("false")) {
            v = false;
        } else {
            return false;
        }
        if (value != nullptr)
            *value = v;
        return true;
    }

    // Checks a string without decoding it, since the counts need none of the text.
    bool string() {
        if (!literal("\""))
            return false;
        size_t start = pos_;
        bool ascii = true;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                // pos_ is already past the closing quote, hence the minus one: for "abc" at the
                // start of the text, start is 1, pos_ is 5 and the length is 3. Pure ASCII skips
                // the UTF-8 check.
                return ascii || unicode::is_valid_utf8(s_.substr(start, pos_ - 1 - start));
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80)
                ascii = false;
            if (c == '\\') {
                if (pos_ + 1 >= s_.size())
                    return false;
                // \u escapes are left to the full reader (surrogate pairs).
                if (std::string_view("\"\\/bfnrt").find(s_[pos_ + 1]) == std::string_view::npos)
                    return false;
                // Steps over the escaped character, so that an escaped quote does not end the
                // string.
                ++pos_;
            }
            ++pos_;
        }
        // The text ended before a closing quote.
        return false;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

ChecklistCounts stored_checklist_counts(std::optional<std::string_view> document_json) {
    if (!document_json)
        return {};
    if (auto counts = WrittenFormScanner(*document_json).scan())
        return *counts;
    // Must count by the same rule as the scanner, or a note's numbers would depend on how its JSON
    // is spelled. The id and body are passed empty because only the checklist flags are read.
    ChecklistCounts counts;
    for (const auto& block :
         note_document_or_fallback("", "", std::string(*document_json)).blocks) {
        if (!block.checklist)
            continue;
        ++counts.total;
        if (block.checked)
            ++counts.done;
    }
    return counts;
}

// Built on the first call and kept until the program ends, so the reference stays valid for
// callers.
const std::string& default_block_style() {
    static const std::string style = "paragraph";
    return style;
}

// The keys are set in the order WrittenFormScanner expects.
Json note_document_to_json(const NoteDocument& document) {
    Json blocks = Json::array();
    for (const auto& b : document.blocks) {
        Json j = Json::object();
        j["id"] = json_text(b.id);
        j["text"] = json_text(b.text);
        j["bold"] = b.bold;
        j["italic"] = b.italic;
        j["checklist"] = b.checklist;
        j["checked"] = b.checked;
        j["style"] = json_text(b.style);
        blocks.push_back(std::move(j));
    }
    Json doc = Json::object();
    doc["version"] = document.version;
    doc["blocks"] = std::move(blocks);
    return doc;
}

std::string serialize_note_document(const NoteDocument& document) {
    return to_json_text(note_document_to_json(document));
}

// Takes an object, where "blocks" is required, "version" may be missing and other keys are
// ignored, or an array of exactly [version, blocks]. Neither the version's value nor the number of
// blocks is judged here: version 2 decodes, and callers apply their own limits.
JsonResult<NoteDocument> decode_note_document_arg(const Json& value) {
    NoteDocument doc;
    if (value.is_object()) {
        bool seen_version = false, seen_blocks = false;
        for (const auto& [key, member] : value.items()) {
            if (key == "version") {
                if (seen_version)
                    return std::unexpected(duplicate_field("version"));
                seen_version = true;
                doc.version = TRY(get_i32(member));
            } else if (key == "blocks") {
                if (seen_blocks)
                    return std::unexpected(duplicate_field("blocks"));
                seen_blocks = true;
                doc.blocks = TRY(decode_blocks(member));
            }
        }
        if (!seen_blocks)
            return std::unexpected(missing_field("blocks"));
        return doc;
    }
    if (value.is_array()) {
        if (value.size() > 2)
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        if (value.size() < 2)
            return std::unexpected(
                invalid_length(value.size(), "struct NoteDocument with 2 elements"));
        doc.version = TRY(get_i32(value[0]));
        doc.blocks = TRY(decode_blocks(value[1]));
        return doc;
    }
    return std::unexpected(invalid_type(value, "struct NoteDocument"));
}

JsonResult<NoteDocument> parse_note_document_json(std::string_view text) {
    auto value = TRY(parse_json(text, {.reject_duplicate_keys = true}));
    return decode_note_document_arg(value);
}

std::string join_block_texts(const std::vector<TextBlock>& blocks) {
    std::string body;
    // Starts with the newlines between blocks, one fewer than the blocks: "ab" and "c" need 1 + 2
    // + 1 = 4 bytes. Without the test for empty, 0 - 1 would wrap to a huge size and reserve would
    // throw.
    size_t size = blocks.empty() ? 0 : blocks.size() - 1;
    for (const auto& b : blocks) size += b.text.size();
    body.reserve(size);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            body.push_back('\n');
        body += blocks[i].text;
    }
    return body;
}

bool within_block_limits(const NoteDocument& document) {
    return !document.blocks.empty() && document.blocks.size() <= kMaxNoteBlocks;
}

// A scalar takes at least one byte, so a body whose bytes fit also fits in scalars; only longer
// ones are counted.
bool within_body_limit(std::string_view body) {
    return body.size() <= kMaxNoteBodyChars || unicode::count_scalars(body) <= kMaxNoteBodyChars;
}

NoteDocument note_document_or_fallback(std::string_view note_id, std::string_view body,
                                       const std::optional<std::string>& document_json) {
    if (document_json) {
        // A parse error is dropped here, as are another version and a block count outside 1 to
        // kMaxNoteBlocks; all of them lead to the fallback below.
        auto parsed = parse_note_document_json(*document_json);
        if (parsed && parsed->version == 1 && !parsed->blocks.empty() &&
            parsed->blocks.size() <= kMaxNoteBlocks)
            return std::move(*parsed);
    }
    NoteDocument doc;
    // The id is derived from the note, so repeated reads give the same block id: note "n1" gives
    // "body-n1". Line breaks in the body stay inside this one block.
    doc.blocks.push_back(paragraph("body-" + std::string(note_id), std::string(body)));
    return doc;
}

// A newline ends a line and does not open another: "a\n\nb\n" gives "a", "" and "b", and an empty
// text gives no blocks.
std::vector<TextBlock> blocks_from_lines(std::string_view text) {
    std::vector<TextBlock> blocks;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            blocks.push_back(paragraph(new_uuid_v7(), std::string(text.substr(start))));
            break;
        }
        // Drops the \r of a \r\n ending. The test against start keeps the look back within this
        // line; on an empty first line end is 0, and end - 1 would wrap.
        size_t end = nl;
        if (end > start && text[end - 1] == '\r')
            --end;
        blocks.push_back(paragraph(new_uuid_v7(), std::string(text.substr(start, end - start))));
        start = nl + 1;
    }
    return blocks;
}

// Usable "blocks" win over "body", which is read only when no item had a text. The result has at
// least one block, but kMaxNoteBlocks is not applied here.
std::vector<TextBlock> blocks_from_payload(const Json& value) {
    std::vector<TextBlock> blocks;
    if (const Json* items = find_member(value, "blocks"); items != nullptr && items->is_array()) {
        for (const auto& item : *items) {
            if (auto b = block_from_payload_item(item))
                blocks.push_back(std::move(*b));
        }
        if (!blocks.empty())
            return blocks;
    }
    const Json* body = find_member(value, "body");
    blocks =
        blocks_from_lines(body != nullptr && body->is_string() ? body->get<std::string>() : "");
    // A missing, empty or non-text body still gives one empty paragraph, as within_block_limits
    // refuses a document without blocks.
    if (blocks.empty())
        blocks.push_back(paragraph(new_uuid_v7(), ""));
    return blocks;
}

}  // namespace kesa::store
