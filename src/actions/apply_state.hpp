// The state of one proposal application, shared by the note, folder and event actions.
// Internal to src/actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "actions/apply_proposal.hpp"

namespace kesa::actions::detail {

// Why an application stops: a rejection or a database failure.
struct Stop {
    Stop(Rejected r) : rejected(true), text(std::move(r.reason)) {}
    Stop(store::DbError e) : rejected(false), text(std::move(e.text)) {}
    bool rejected;
    std::string text;
};

using Step = std::expected<void, Stop>;

inline std::unexpected<Stop> reject(std::string reason) {
    return std::unexpected(Stop(Rejected{std::move(reason)}));
}

struct ApplyState {
    const ProposalInput& input;
    store::Connection& conn;
    int64_t now = 0;
    std::vector<ReceiptChange> changes{};
    std::vector<std::string> eventIds{};
    std::vector<std::string> noteIds{};
    std::unordered_map<std::string, std::string> references{};
    std::optional<std::string> sourceNote{};
    std::string birthdaysFolder{};

    void remember(const Json& action, const std::string& id);
};

// The live target of a note or event action, after the revision check.
std::expected<NoteBeforeRecord, Stop> note_target(ApplyState& s, const Json& action);
std::expected<EventBeforeRecord, Stop> event_target(ApplyState& s, const Json& action);
// "targetId" when present, else "eventId"; "Missing targetId" when the one chosen is no text.
std::expected<std::string, Stop> event_target_id(const Json& action);
// The expected revision of "expectedRevision" (when present) or "targetRevision".
std::optional<int64_t> expected_revision(const Json& action);

Step create_event(ApplyState& s, const Json& action);
Step update_event(ApplyState& s, const Json& action);
Step delete_event(ApplyState& s, const Json& action);

}  // namespace kesa::actions::detail
