// The review policy and what a command answers: a received proposal is applied at once, held
// for review, answered with a clarification question, left without action or rejected, and
// the command's row follows that outcome. CommandResult is the answer of every operation that
// processes, resumes or applies a command.
//
// review_and_apply_proposal holds the Database lock for the whole application (one
// transaction); every later step takes it on its own, so a cancellation may come in between.
// The writers and parsers are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actions/receipt.hpp"
#include "calendar/civil.hpp"
#include "commands/command_services.hpp"
#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::commands {

inline constexpr size_t kMaxProposalActions = 20;
inline constexpr size_t kMaxUnreviewedCreates = 6;
inline constexpr std::string_view kDefaultClarificationQuestion = "Уточните, пожалуйста";

struct NeedsReview {
    std::string reason;
    bool operator==(const NeedsReview&) const = default;
};
struct NeedsClarification {
    std::string question;
    std::vector<std::string> options;
    bool operator==(const NeedsClarification&) const = default;
};
struct NoAction {
    bool operator==(const NoAction&) const = default;
};
struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
};
using CommandOutcome =
    std::variant<actions::Receipt, NeedsReview, NeedsClarification, NoAction, Rejected>;

struct DisplayChange {
    std::string table;
    std::string id;
    std::string action;
    std::string title;
    bool operator==(const DisplayChange&) const = default;
};

struct CommandResult {
    std::string commandId;
    int32_t generation = 1;
    std::string transcript;
    CommandOutcome outcome = NoAction{};
    Json proposal;  // null when there is none
    std::vector<DisplayChange> displayChanges;
    std::map<std::string, std::string> resolvedTargets;
};

// Compact JSON; the proposal's objects with their keys in ascending byte order.
std::string serialize_command_result(const CommandResult& result);
// Appends "displayChanges":[...] to an object being written.
void serialize_display_changes(const std::vector<DisplayChange>& changes, std::string& out);

// The first element that is an object whose "type" is "request_clarification".
const Json* find_clarification_action(const Json& actions);

struct ProposalContext {
    std::string commandId;
    int32_t generation = 1;
    std::string noteId;
    std::string capturedAt;
    std::string zone;
    int32_t birthdayReminderMinutes = 0;
};

// The policy; the only failure is a database error of the application, as its text.
CommandResultOr<CommandOutcome> review_and_apply_proposal(store::Database& db,
                                                          const ProposalContext& command,
                                                          const Json& proposal, bool forced);

// Writes the outcome into the command's row and gives the wakes of an applied proposal.
void record_command_outcome(const CommandServices& services, std::string_view command_id,
                            const CommandOutcome& outcome);

std::vector<DisplayChange> receipt_display_changes(store::Database& db,
                                                   const CommandOutcome& outcome);
// Reads both receipt forms; the caller holds the lock.
std::vector<DisplayChange> describe_receipt_changes(store::Connection& conn,
                                                    std::string_view receipt_json);
std::map<std::string, std::string> resolve_action_targets(store::Database& db,
                                                          const Json& proposal);

// Policy, outcome, display changes and targets of a new proposal. A database failure of the
// application marks the command failed with its text, which is also the answer.
CommandResultOr<CommandResult> finish_command(const CommandServices& services,
                                              const ProposalContext& command,
                                              std::string transcript, Json proposal);

}  // namespace kesa::commands
