// Undo receipts as the library and backups hold them: the current form, the legacy form and the
// before-records inside both. What reads is written back to text that reads the same.

#include "actions/before_records.hpp"
#include "actions/receipt.hpp"
#include "fuzz_support.hpp"

using namespace kesa;
using namespace kesa::actions;

// The same text is tried against each record form independently, so a form that rejects it does
// not keep the others from running. A form that reads is serialized and read once more, which
// exercises its reader and writer as a pair.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    if (auto receipt = receipt_from_json(text)) {
        auto again = receipt_from_json(receipt_to_json(*receipt));
        fuzz::require(again && *again == *receipt, "a written receipt reads back the same");
    }
    if (auto legacy = legacy_receipt_from_json(text)) {
        auto again = legacy_receipt_from_json(legacy_receipt_to_json(*legacy));
        // Weaker than the other checks: the second reading only has to succeed and is not compared
        // with the first.
        fuzz::require(again.has_value(), "a written legacy receipt reads again");
    }
    // The parsed value is named in the condition so that it outlives the member pointer taken from
    // it.
    if (auto value = parse_json(text); value && value->is_object())
        if (const Json* changes = find_member(*value, "changes"))
            (void)has_legacy_change_items(*changes);
    if (auto note = parse_note_before_record(text)) {
        auto again = parse_note_before_record(note_before_record_to_json(*note));
        fuzz::require(again && *again == *note, "a note record reads back the same");
    }
    if (auto event = parse_event_before_record(text)) {
        auto again = parse_event_before_record(event_before_record_to_json(*event));
        fuzz::require(again && *again == *event, "an event record reads back the same");
    }
    if (auto folder = parse_folder_before_record(text)) {
        auto again = parse_folder_before_record(folder_before_record_to_json(*folder));
        fuzz::require(again && *again == *folder, "a folder record reads back the same");
    }
    return 0;
}
