// Applying a command's proposal: the actions of one generation (notes, folders, events,
// birthdays) applied all or nothing in one transaction that also stores the generation's
// receipt and marks the command completed. A second call for the same command and generation
// answers the stored receipt and writes nothing.
//
// The caller holds the Database lock for the whole call and passes its connection;
// apply_proposal begins and ends its own transaction on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "actions/before_records.hpp"
#include "actions/receipt.hpp"
#include "calendar/civil.hpp"
#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::actions {

// A rule an action broke; the reason is the short English text the user sees.
struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
};

// Applied (or found already applied) with its receipt; rejected; or a database failure.
// Either failure leaves the library as it was.
using ApplyResult = std::variant<Receipt, Rejected, store::DbError>;

struct ProposalInput {
    std::string commandId;
    int32_t generation = 1;
    std::string noteId;  // the command's hidden note
    std::vector<Json> actions;
    calendar::Date referenceDate;
    int32_t birthdayReminderMinutes = 0;
    std::string zone;  // the command's IANA zone
};

ApplyResult apply_proposal(const ProposalInput& input, store::Connection& conn);

// A row as the actions read it: none when no row has the id (deleted rows are found).
store::DbResult<std::optional<NoteBeforeRecord>> load_note_for_action(store::Connection& conn,
                                                                      std::string_view id);
store::DbResult<std::optional<EventBeforeRecord>> load_event_for_action(store::Connection& conn,
                                                                        std::string_view id);
// The twenty columns of the action event select.
store::DbResult<EventBeforeRecord> read_action_event_row(const store::Statement& row);

// The live folder an action names by "folderId", or by "folderRef" through the ids that earlier
// actions of the proposal settled on; none when it names no live folder.
std::optional<std::string> resolve_folder_ref(
    store::Connection& conn, const Json& action,
    const std::unordered_map<std::string, std::string>& references);

}  // namespace kesa::actions
