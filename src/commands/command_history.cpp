/*
 * Works on stored rows of the commands table, for the history list and for decisions taken after a
 * command first ran. list_commands reads rows with their receipts and serialize_command_records
 * writes them as JSON. resume_command rebuilds a waiting result from the stored proposal without
 * applying it, while apply_reviewed_command sends that same proposal through the policy with the
 * review checks switched off, then records and describes the outcome. cancel_command marks the row
 * first and deletes its recording afterwards. The row's state and proposal_json link these calls
 * with the earlier run of the command.
 */
#include "commands/command_history.hpp"

#include <limits>

#include "commands/recording_files.hpp"
#include "store/settings.hpp"
#include "util/time.hpp"

namespace kesa::commands {

namespace {

// Goes through the JSON writer for quotes and escapes, so text holding a quotation mark can't end
// its field early in the hand-built records.
std::string json_string(std::string_view text) {
    return to_json_text(Json(std::string(text)));
}

// Keeps absent and empty apart: no value becomes a bare null, an empty text becomes a pair of
// quotes.
std::string json_optional(const std::optional<std::string>& text) {
    return text ? json_string(*text) : std::string("null");
}

// Repeated keys are tolerated, so a stored proposal that has them can still be opened; other parse
// errors come back as their text.
CommandResultOr<Json> parse_stored_proposal(const std::string& text) {
    auto parsed = parse_json(text, ParseOptions{.reject_duplicate_keys = false});
    if (!parsed)
        return std::unexpected(parsed.error().text());
    return std::move(*parsed);
}

// The pointer borrows from the object and lasts only as long as that object stays unchanged. A key
// holding JSON null still gives a pointer, so callers test the type themselves.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The clarification that a stored proposal asks, with this command's own default question.
NeedsClarification stored_clarification(const Json& proposal) {
    NeedsClarification out;
    if (!proposal.is_object()) {
        out.question = "Clarify your request";
        return out;
    }
    const Json* actions = member(proposal, "actions");
    const Json* action = actions ? find_clarification_action(*actions) : nullptr;
    // Presence decides, not type: an action's question that is a number hides the proposal's
    // question and leads to the default text. The options choose their source separately, so the
    // question may come from the action and the options from the proposal.
    const Json* question = action && member(*action, "question") ? member(*action, "question")
                                                                 : member(proposal, "question");
    out.question = question && question->is_string() ? question->get<std::string>()
                                                     : std::string("Clarify your request");
    const Json* options = action && member(*action, "options") ? member(*action, "options")
                                                               : member(proposal, "options");
    if (options && options->is_array()) {
        for (const auto& option : *options) {
            // Entries that aren't text are skipped and the others keep their order.
            if (option.is_string())
                out.options.push_back(option.get<std::string>());
        }
    }
    return out;
}

}  // namespace

// One guard covers the query and the descriptions of the receipts, so both read the database under
// the same lock. An error on a row discards the records gathered so far.
CommandResultOr<std::vector<CommandRecord>> list_commands(store::Database& db, int limit) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    // The join compares the generation as well as the id, so a receipt left from another
    // generation of the command isn't shown. Being a left join, it keeps commands without a
    // receipt, whose payload is then NULL.
    auto stmt = conn.prepare(
        "SELECT c.id,c.note_id,c.mode,c.captured_at,c.zone,c.locale,c.transcript,"
        "c.generation,c.cancelled,c.state,c.proposal_json,c.error,c.updated_at,"
        "r.payload,c.audio_path "
        "FROM commands c "
        "LEFT JOIN receipts r ON r.command_id=c.id AND r.generation=c.generation "
        "WHERE c.mode='COMMAND' "
        "ORDER BY c.updated_at DESC LIMIT ?1");
    if (!stmt)
        return std::unexpected(store::sql_error_message(stmt.error()));
    stmt->bind(1, limit);
    std::vector<CommandRecord> records;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(store::sql_error_message(row.error()));
        // A false step marks the end of the rows; an error was already answered above.
        if (!*row)
            break;
        CommandRecord r;
        r.id = stmt->text(0);
        r.noteId = stmt->text(1);
        r.mode = stmt->text(2);
        r.capturedAt = stmt->text(3);
        r.zone = stmt->text(4);
        r.locale = stmt->text(5);
        r.transcript = stmt->text(6);
        const int64_t generation = stmt->int64(7);
        // The column is read as 64 bits and checked before it is narrowed, since the cast alone
        // would change the number silently. A stored 2147483648 fails the whole list with "Integer
        // 2147483648 out of range at index 7".
        if (generation < std::numeric_limits<int32_t>::min() ||
            generation > std::numeric_limits<int32_t>::max())
            return std::unexpected("Integer " + std::to_string(generation) +
                                   " out of range at index 7");
        r.generation = static_cast<int32_t>(generation);
        r.cancelled = stmt->int64(8) != 0;
        r.state = stmt->text(9);
        r.proposalJson = stmt->opt_text(10);
        r.error = stmt->opt_text(11);
        r.updatedAt = stmt->int64(12);
        r.receiptJson = stmt->opt_text(13);
        r.audioPath = stmt->opt_text(14);
        records.push_back(std::move(r));
    }
    // Done after the last row is read, because each description runs further queries. It is handed
    // the connection, not the Database, as the lock is already held here.
    for (auto& record : records) {
        if (record.receiptJson)
            record.displayChanges = describe_receipt_changes(conn, *record.receiptJson);
    }
    return records;
}

// Built by hand to keep the field order; a sorted JSON object would put audioPath first. An empty
// list gives "[]".
std::string serialize_command_records(const std::vector<CommandRecord>& records) {
    std::string out = "[";
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (i)
            out += ',';
        out += R"({"id":)" + json_string(r.id) + R"(,"noteId":)" + json_string(r.noteId) +
               R"(,"mode":)" + json_string(r.mode) + R"(,"capturedAt":)" +
               json_string(r.capturedAt) + R"(,"zone":)" + json_string(r.zone) +
               R"(,"locale":)" + json_string(r.locale) + R"(,"transcript":)" +
               json_string(r.transcript) + R"(,"generation":)" + std::to_string(r.generation) +
               R"(,"cancelled":)" + (r.cancelled ? "true" : "false") + R"(,"state":)" +
               json_string(r.state) + R"(,"proposalJson":)" + json_optional(r.proposalJson) +
               R"(,"error":)" + json_optional(r.error) + R"(,"updatedAt":)" +
               std::to_string(r.updatedAt) + R"(,"receiptJson":)" +
               json_optional(r.receiptJson) + R"(,"audioPath":)" + json_optional(r.audioPath) +
               ',';
        // Appends its key without a leading comma, which is why the text above ends with one.
        serialize_display_changes(r.displayChanges, out);
        out += '}';
    }
    out += ']';
    return out;
}

// Reads only: neither the row nor the proposal's targets are changed, so it can be called
// repeatedly while the command waits.
CommandResultOr<CommandResult> resume_command(const CommandServices& services,
                                              std::string_view command_id) {
    auto& db = *services.db;
    CommandResult result;
    std::string state;
    std::optional<std::string> proposal_json;
    // The columns are copied into locals inside the callback, so nothing refers to the row after
    // the read.
    TRY_VOID(read_command_row(
        db, "SELECT transcript, generation, state, proposal_json FROM commands WHERE id=?1",
        command_id, [&](const store::Statement& row) {
            result.transcript = row.text(0);
            result.generation = static_cast<int32_t>(row.int64(1));
            state = row.text(2);
            proposal_json = row.opt_text(3);
        }));
    // Tested before the state, so a command without a proposal gets this message whatever its
    // state is.
    if (!proposal_json)
        return std::unexpected(std::string("No proposal available for this command"));
    result.proposal = TRY(parse_stored_proposal(*proposal_json));
    result.resolvedTargets = resolve_action_targets(db, result.proposal);
    // The stored state chooses the outcome, not the proposal's own status. The reason is a fixed
    // text because record_command_outcome stores no reason with "needs_review".
    if (state == "needs_review") {
        result.outcome = NeedsReview{"Review changes before applying"};
    } else if (state == "needs_answer" || state == "needs_clarification") {
        // record_command_outcome writes "needs_answer"; a row holding "needs_clarification" is
        // treated the same way.
        result.outcome = stored_clarification(result.proposal);
    } else {
        return std::unexpected(std::string("Command does not require action"));
    }
    result.commandId = std::string(command_id);
    return result;
}

CommandResultOr<CommandResult> apply_reviewed_command(const CommandServices& services,
                                                      std::string_view command_id) {
    auto& db = *services.db;
    auto settings = load_local_settings(db);
    if (!settings)
        return std::unexpected(store::sql_error_message(settings.error()));
    ProposalContext command;
    command.commandId = std::string(command_id);
    // Taken from the settings at the time of approval, while the capture time and zone come from
    // the stored row.
    command.birthdayReminderMinutes = settings->birthday_reminder_minutes;
    std::string transcript;
    std::optional<std::string> proposal_json;
    TRY_VOID(read_command_row(db,
                              "SELECT note_id, captured_at, zone, transcript, generation, "
                              "proposal_json FROM commands WHERE id=?1",
                              command_id, [&](const store::Statement& row) {
                                  command.noteId = row.text(0);
                                  command.capturedAt = row.text(1);
                                  command.zone = row.text(2);
                                  transcript = row.text(3);
                                  command.generation = static_cast<int32_t>(row.int64(4));
                                  proposal_json = row.opt_text(5);
                              }));
    if (!proposal_json)
        return std::unexpected(std::string("No proposal to apply"));
    Json proposal = TRY(parse_stored_proposal(*proposal_json));
    // Forcing skips only the review checks: a clarification, an empty proposal or one over
    // kMaxProposalActions still ends without being applied. A database error returns from here
    // before record_command_outcome, so this function then records no outcome.
    auto outcome = TRY(review_and_apply_proposal(db, command, proposal, true));
    record_command_outcome(services, command_id, outcome);
    CommandResult result;
    result.commandId = std::string(command_id);
    result.generation = command.generation;
    result.transcript = std::move(transcript);
    // Both descriptions read the outcome and the proposal, so they must come before the moves
    // below.
    result.displayChanges = receipt_display_changes(db, outcome);
    result.resolvedTargets = resolve_action_targets(db, proposal);
    result.outcome = std::move(outcome);
    result.proposal = std::move(proposal);
    return result;
}

CommandResultOr<bool> cancel_command(const CommandServices& services, std::string_view command_id) {
    auto& db = *services.db;
    std::optional<std::string> audio_path;
    bool changed = false;
    {
        // The path is read and cleared under one guard, so the file deleted later is the one the
        // row named when it was cancelled. The guard ends with this block, before any file work.
        auto guard = db.lock();
        auto& conn = guard.conn();
        auto stmt = conn.prepare("SELECT audio_path FROM commands WHERE id=?1");
        if (!stmt)
            return std::unexpected(store::sql_error_message(stmt.error()));
        stmt->bind(1, command_id);
        auto row = stmt->step();
        if (!row)
            return std::unexpected(store::sql_error_message(row.error()));
        if (*row)
            audio_path = stmt->opt_text(0);
        // Ends the SELECT before the UPDATE runs on the same connection; the path has been copied
        // out by now.
        stmt->reset();
        // The flag and the state are set together, and the path is cleared so that the row doesn't
        // name a recording about to be deleted.
        if (auto updated = conn.run("UPDATE commands SET cancelled=1, state='cancelled', "
                                    "audio_path=NULL, error=NULL, updated_at=?1 WHERE id=?2",
                                    now_unix_millis(), command_id);
            !updated)
            return std::unexpected(store::sql_error_message(updated.error()));
        // Counts the rows the UPDATE matched. Cancelling the same command again therefore still
        // gives true.
        changed = conn.changes() > 0;
    }
    // Comes after the update, so a failed update returns with the recording still in place. The
    // deletion has no influence on the answer.
    if (audio_path) {
        if (auto path = stored_recording_path(db.files_dir(), *audio_path))
            delete_recording(*path);
    }
    return changed;
}

}  // namespace kesa::commands
