// NoteDocument and TextBlock: a note's rich text, stored as JSON in note_text.document_json.
//
// Each record is read in an object form (keys by name, unknown keys ignored, absent keys take
// their defaults) or an array form (values by position, a missing tail defaults), chosen per
// value; types are strict. The one written form is compact JSON with every key, in declared
// order. The store checks neither block ids nor styles; the 1..1000 block and 50000-character
// body limits are enforced by the save (notes.hpp) and by the fallback rule below.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kesa::store {

inline constexpr size_t kMaxNoteBlocks = 1000;
inline constexpr size_t kMaxNoteBodyChars = 50000;

// "paragraph": the style of absent keys and of every block the store makes.
const std::string& default_block_style();

struct TextBlock {
    std::string id;
    std::string text;
    bool bold = false;
    bool italic = false;
    bool checklist = false;
    bool checked = false;
    std::string style = default_block_style();

    bool operator==(const TextBlock&) const = default;
};

struct NoteDocument {
    int32_t version = 1;
    std::vector<TextBlock> blocks;

    bool operator==(const NoteDocument&) const = default;
};

// The written form as a value ({"version":..,"blocks":[{"id",..,"style"}]}).
Json note_document_to_json(const NoteDocument& document);
// Its compact text: what is stored in note_text.document_json.
std::string serialize_note_document(const NoteDocument& document);

// Exactly one document in JSON text, white space around it allowed; keys may not repeat.
// Neither the version nor the block count is checked.
JsonResult<NoteDocument> parse_note_document_json(std::string_view text);
// A document from a parsed value: the "document" argument of save_note.
JsonResult<NoteDocument> decode_note_document_arg(const Json& value);

// The block texts joined with "\n"; "" for no blocks.
std::string join_block_texts(const std::vector<TextBlock>& blocks);

// The limits a save enforces: 1 to 1000 blocks, and a joined body of at most 50000 characters.
bool within_block_limits(const NoteDocument& document);
bool within_body_limit(std::string_view body);

// The stored document when it reads, is version 1 and has 1..1000 blocks; otherwise one
// paragraph block with id "body-" + note id holding the whole body. Never fails.
NoteDocument note_document_or_fallback(std::string_view note_id, std::string_view body,
                                       const std::optional<std::string>& document_json);

struct ChecklistCounts {
    int32_t total = 0;  // blocks with the checklist flag
    int32_t done = 0;   // of those, the checked ones

    bool operator==(const ChecklistCounts&) const = default;
};

// The checklist counts of note_document_or_fallback for a stored document (the fallback has no
// checklist block). Text in the store's own written form is counted without building the
// document.
ChecklistCounts stored_checklist_counts(std::optional<std::string_view> document_json);

// Blocks of a note text proposed by the server: from its "blocks" array, else one per line of
// its "body", else one empty block; always at least one, each with a new id. Never fails.
std::vector<TextBlock> blocks_from_payload(const Json& value);
// One paragraph block per line (a line feed ends a line, with a carriage return before it; an
// empty text after the last line feed is no line).
std::vector<TextBlock> blocks_from_lines(std::string_view text);

}  // namespace kesa::store
