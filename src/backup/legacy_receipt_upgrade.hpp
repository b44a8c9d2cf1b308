// The conversion of stored receipts for a backup: a receipt of the older form is rebuilt in the
// current form from the rows it names, and every receipt passes only when all rows it and its
// before-records point to are part of the snapshot and its before-records fit its changes.
//
// Runs under the library lock its caller holds; reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "actions/receipt.hpp"
#include "store/database.hpp"

namespace kesa::backup {

using actions::EventBeforeRecord;
using actions::FolderBeforeRecord;
using actions::LegacyReceipt;
using actions::LegacyReceiptChange;
using actions::NoteBeforeRecord;
using actions::Receipt;
using actions::ReceiptChange;

using actions::event_before_record_to_json;
using actions::folder_before_record_to_json;
using actions::is_legacy_receipt_value;
using actions::legacy_receipt_from_value;
using actions::note_before_record_to_json;
using actions::parse_event_before_record;
using actions::parse_folder_before_record;
using actions::parse_note_before_record;
using actions::receipt_from_value;
using actions::receipt_to_json;

using IdSet = std::unordered_set<std::string>;

// The receipt in the current form, or none when it cannot be converted or does not pass the
// filter; any failure, a database one included, gives none.
std::optional<Receipt> upgrade_legacy_receipt(store::Connection& conn, std::string_view command_id,
                                              int64_t generation, std::string_view payload,
                                              const IdSet& folder_ids, const IdSet& note_ids,
                                              const IdSet& event_ids);

}  // namespace kesa::backup
