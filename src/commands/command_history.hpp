// The command history and the review actions on stored commands: the list of recent commands
// with what each changed, a second look at what a command waits for, applying a proposal held
// for review, and cancelling a command with its recording.
//
// Each takes the Database lock for its own statements; apply_reviewed_command then runs the
// policy, whose application holds it for one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_outcome.hpp"
#include "commands/command_services.hpp"

namespace kesa::commands {

inline constexpr int kHistoryLimit = 50;

struct CommandRecord {
    std::string id;
    std::string noteId;
    std::string mode;
    std::string capturedAt;
    std::string zone;
    std::string locale;
    std::string transcript;
    int32_t generation = 1;
    bool cancelled = false;
    std::string state;
    std::optional<std::string> proposalJson;
    std::optional<std::string> error;
    int64_t updatedAt = 0;
    std::optional<std::string> receiptJson;
    std::optional<std::string> audioPath;
    std::vector<DisplayChange> displayChanges;
};

CommandResultOr<std::vector<CommandRecord>> list_commands(store::Database& db, int limit);
// A JSON array of the records, compact, keys in field order.
std::string serialize_command_records(const std::vector<CommandRecord>& records);

CommandResultOr<CommandResult> resume_command(const CommandServices& services,
                                              std::string_view command_id);
CommandResultOr<CommandResult> apply_reviewed_command(const CommandServices& services,
                                                      std::string_view command_id);
// True when a row was cancelled, false when no row has that id.
CommandResultOr<bool> cancel_command(const CommandServices& services, std::string_view command_id);

}  // namespace kesa::commands
