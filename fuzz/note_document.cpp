// The note document decoder: stored text, the save_note argument, the fallback rule and the
// checklist counts all accept any text without failing badly.

#include "store/note_document.hpp"
#include "fuzz_support.hpp"

using namespace kesa;

// One text is decoded by several routes whose results are compared: as stored JSON, through the
// fallback for display, by the stored checklist count, and as an already parsed argument. The
// first result is kept to the end, because the argument form is checked against it only when both
// decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    auto document = store::parse_note_document_json(text);
    if (document) {
        std::string written = store::serialize_note_document(*document);
        auto again = store::parse_note_document_json(written);
        fuzz::require(again && *again == *document, "a written document reads back the same");
        (void)store::join_block_texts(document->blocks);
    }

    std::optional<std::string> stored{std::string(text)};
    store::NoteDocument shown = store::note_document_or_fallback("note-1", "body", stored);
    fuzz::require(!shown.blocks.empty() && shown.blocks.size() <= store::kMaxNoteBlocks,
                  "the shown document has 1 to 1000 blocks");
    store::ChecklistCounts counts = store::stored_checklist_counts(std::string_view(text));
    // Counted from the shown document, so the fallback case is compared too. A checked block adds
    // to done only if it is a checklist block: one checked item, one unchecked item and one
    // checked plain block give total 2 and done 1.
    store::ChecklistCounts expected;
    for (const auto& block : shown.blocks) {
        expected.total += block.checklist ? 1 : 0;
        expected.done += block.checklist && block.checked ? 1 : 0;
    }
    fuzz::require(counts == expected, "the fast checklist count agrees with the document");

    if (auto value = parse_json(text)) {
        auto decoded = store::decode_note_document_arg(*value);
        if (decoded && document)
            fuzz::require(*decoded == *document, "argument and stored forms agree");
        auto blocks = store::blocks_from_payload(*value);
        fuzz::require(!blocks.empty(), "a proposed text has a block");
    }
    (void)store::blocks_from_lines(text);
    return 0;
}
