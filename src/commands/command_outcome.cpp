/*
 * Decides what happens to a proposal and describes the outcome. finish_command runs the whole
 * path: review_and_apply_proposal picks or applies an outcome, record_command_outcome stores the
 * matching state, and the title lookups fill the result that serialize_command_result writes. The
 * lookups must follow the application, since they read the rows as it left them. The lock is taken
 * separately for each step and released between them, except that functions given a connection
 * rely on their caller's guard. Proposals and receipts are read tolerantly: a member of the wrong
 * type mostly counts as absent.
 */
#include "commands/command_outcome.hpp"

#include <algorithm>

#include "actions/action_values.hpp"
#include "actions/apply_proposal.hpp"
#include "commands/command_context.hpp"
#include "commands/command_records.hpp"
#include "net/json_request.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace kesa::commands {

namespace {

constexpr size_t kTitleFallbackChars = 48;

// White space alone counts as no content, so a title of two blanks is replaced like an empty one.
bool has_content(std::string_view text) {
    return !unicode::trim_white_space(text).empty();
}

std::string json_string(std::string_view text) {
    return to_json_text(Json(std::string(text)));
}

// Gives null for a missing key and for anything that isn't an object, so lookups can be tried
// without checking the shape first. The pointer borrows from the object.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so a numeric "type" is handled like no type at all.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// An action without a text type makes this false, which sends the proposal to review. An empty
// array would give true, but review_and_apply_proposal has already answered that case.
bool is_create_only(const Json& actions) {
    return std::all_of(actions.begin(), actions.end(), [](const Json& action) {
        auto type = string_member(action, "type");
        return type && (*type == "create_note" || *type == "create_event" ||
                        *type == "create_folder");
    });
}

// The question and options of a clarification proposal.
NeedsClarification clarification_of(const Json& proposal) {
    const Json* actions = member(proposal, "actions");
    const Json* action = actions ? find_clarification_action(*actions) : nullptr;
    // An action's question wins by being present, even when blank; the default then replaces it,
    // not the proposal's question.
    const Json* question =
        action && member(*action, "question") ? member(*action, "question") : member(proposal, "question");
    NeedsClarification out;
    if (question && question->is_string() && has_content(question->get<std::string>())) {
        out.question = question->get<std::string>();
    } else {
        out.question = std::string(kDefaultClarificationQuestion);
    }
    // Chosen apart from the question: an empty array in the action hides the options of the
    // proposal.
    const Json* options =
        action && member(*action, "options") ? member(*action, "options") : member(proposal, "options");
    if (options && options->is_array()) {
        for (const auto& option : *options) {
            if (option.is_string())
                out.options.push_back(option.get<std::string>());
        }
    }
    return out;
}

// A note's display title: its title with content, else the start of its body.
std::string note_title(std::string title, std::string_view body) {
    if (has_content(title))
        return title;
    // When the body is blank too, so is the result; callers test it with has_content before they
    // show it.
    return std::string(unicode::truncate_scalars(body, kTitleFallbackChars));
}

// The title is absent when no row could be read, and deleted then stays false, so a missing row
// isn't taken for a deleted one.
struct CurrentRow {
    std::optional<std::string> title;
    bool deleted = false;
};

// Serves display only, so an unknown table, a failed query and a missing row all give the same
// empty answer. The caller must hold the lock behind conn.
CurrentRow current_row(store::Connection& conn, std::string_view table, std::string_view id) {
    // The table name comes from receipt JSON and only selects one of these fixed statements; it
    // doesn't become part of the SQL.
    const char* sql = nullptr;
    if (table == "note") {
        // The left join and COALESCE let a note without a note_text row still be found, with an
        // empty body.
        sql = "SELECT n.title, COALESCE(t.body,''), n.deleted_at FROM notes n LEFT JOIN note_text t "
              "ON t.note_id=n.id WHERE n.id=?1";
    } else if (table == "event") {
        sql = "SELECT title, deleted_at FROM events WHERE id=?1";
    } else if (table == "folder") {
        sql = "SELECT name, deleted_at FROM folders WHERE id=?1";
    } else {
        return {};
    }
    auto stmt = conn.prepare(sql);
    if (!stmt)
        return {};
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row)
        return {};
    CurrentRow out;
    // A note's row carries the body in column 1, which moves deleted_at to column 2; the other
    // tables have it in column 1.
    if (table == "note") {
        out.title = note_title(stmt->text(0), stmt->text_view(1));
        out.deleted = !stmt->is_null(2);
    } else {
        out.title = stmt->text(0);
        out.deleted = !stmt->is_null(1);
    }
    return out;
}

// Accepts the earlier record either as an object or as a text holding JSON. Text that doesn't
// parse gives no title.
std::optional<std::string> before_title(const Json& before) {
    Json record;
    if (before.is_string()) {
        auto parsed = parse_json(before.get<std::string>());
        if (!parsed)
            return std::nullopt;
        record = std::move(*parsed);
    } else {
        record = before;
    }
    if (!record.is_object())
        return std::nullopt;
    // Falls back to "name", the column that folders use. Presence decides again, so a blank
    // "title" ends without a title even if "name" is filled.
    const Json* value = member(record, "title") ? member(record, "title") : member(record, "name");
    if (value && value->is_string() && has_content(value->get<std::string>()))
        return value->get<std::string>();
    return std::nullopt;
}

// std::visit needs an overload for each alternative, so adding one to CommandOutcome won't compile
// until it is written here. NoAction becomes a bare string, the others an object with a single
// key.
void write_outcome(const CommandOutcome& outcome, std::string& out) {
    struct Writer {
        std::string& out;
        void operator()(const actions::Receipt& receipt) {
            out += R"({"applied":)";
            actions::serialize_receipt(receipt, out);
            out += '}';
        }
        void operator()(const NeedsReview& review) {
            out += R"({"needsReview":{"reason":)" + json_string(review.reason) + "}}";
        }
        void operator()(const NeedsClarification& c) {
            Json options = Json::array();
            for (const auto& option : c.options) options.push_back(option);
            out += R"({"needsClarification":{"question":)" + json_string(c.question) +
                   R"(,"options":)" + to_json_text(options) + "}}";
        }
        void operator()(const NoAction&) { out += R"("noAction")"; }
        void operator()(const Rejected& r) {
            out += R"({"rejected":{"reason":)" + json_string(r.reason) + "}}";
        }
    };
    std::visit(Writer{out}, outcome);
}

}  // namespace

// Appends a key with its array, not a whole object; the caller supplies the braces and the commas
// around it. No changes give an empty array.
void serialize_display_changes(const std::vector<DisplayChange>& changes, std::string& out) {
    out += R"("displayChanges":[)";
    for (size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        if (i)
            out += ',';
        out += R"({"table":)" + json_string(c.table) + R"(,"id":)" + json_string(c.id) +
               R"(,"action":)" + json_string(c.action) + R"(,"title":)" + json_string(c.title) +
               '}';
    }
    out += ']';
}

// Assembled by hand to keep this field order; only the proposal and the targets are written from
// JSON objects.
std::string serialize_command_result(const CommandResult& result) {
    std::string out = R"({"commandId":)" + json_string(result.commandId) +
                      R"(,"generation":)" + std::to_string(result.generation) +
                      R"(,"transcript":)" + json_string(result.transcript) + R"(,"outcome":)";
    write_outcome(result.outcome, out);
    // The trailing comma belongs to the display changes, which bring none of their own.
    out += R"(,"proposal":)" + net::sorted_json_text(result.proposal) + ',';
    serialize_display_changes(result.displayChanges, out);
    Json targets = Json::object();
    for (const auto& [id, title] : result.resolvedTargets) targets[id] = title;
    out += R"(,"resolvedTargets":)" + to_json_text(targets) + '}';
    return out;
}

// Gives the first match, as a pointer into the array, so the array must outlive its use. Null when
// no action asks for a clarification or the value is no array.
const Json* find_clarification_action(const Json& actions) {
    if (!actions.is_array())
        return nullptr;
    for (const auto& action : actions) {
        if (string_member(action, "type") == "request_clarification")
            return &action;
    }
    return nullptr;
}

CommandResultOr<CommandOutcome> review_and_apply_proposal(store::Database& db,
                                                          const ProposalContext& command,
                                                          const Json& proposal, bool forced) {
    // Covers null and the empty object, so a job that proposed nothing ends as NoAction, not as an
    // error.
    if (!proposal.is_object() || proposal.empty())
        return NoAction{};
    // A missing status, or one that isn't text, counts as "ready".
    const std::string status = string_member(proposal, "status").value_or("ready");
    if (status == "needs_clarification")
        return clarification_of(proposal);
    // Any further status ends without action, even when the proposal lists some.
    if (status != "ready")
        return NoAction{};
    const Json* actions = member(proposal, "actions");
    if (!actions || !actions->is_array() || actions->empty())
        return NoAction{};
    const size_t n = actions->size();
    // Stands before the forced check, so a user's approval can't lift this limit.
    if (n > kMaxProposalActions)
        return Rejected{"Excessive proposal"};
    if (!forced) {
        const Json* flag = member(proposal, "requiresReview");
        const bool requires_review = flag && flag->is_boolean() && flag->get<bool>();
        // The order of the tests decides the reason given: a large batch holding one action that
        // isn't a create reports "existing_data_mutation", not "large_batch".
        if (!is_create_only(*actions))
            return NeedsReview{"existing_data_mutation"};
        // Exactly kMaxUnreviewedCreates creates still pass; one more needs review, with
        // "large_batch" as the reason even if requiresReview is set too.
        if (n > kMaxUnreviewedCreates)
            return NeedsReview{"large_batch"};
        // Tested last; a missing flag or one that isn't boolean was read as false above.
        if (requires_review)
            return NeedsReview{"requires_review"};
    }

    actions::ProposalInput input;
    input.commandId = command.commandId;
    input.generation = command.generation;
    input.noteId = command.noteId;
    input.actions.assign(actions->begin(), actions->end());
    // Derived from the capture time, not from the clock, so a proposal approved days later is
    // still applied against the day the command was given.
    input.referenceDate = actions::reference_date(command.capturedAt);
    input.birthdayReminderMinutes = command.birthdayReminderMinutes;
    input.zone = command.zone;
    actions::ApplyResult applied;
    {
        // The guard covers just the application and is gone before the outcome is recorded, where
        // the lock is taken anew.
        auto guard = db.lock();
        applied = actions::apply_proposal(input, guard.conn());
    }
    // A receipt and a rejection are both ordinary outcomes; only a database error becomes the
    // unexpected value, which is what the final std::get relies on.
    if (auto* receipt = std::get_if<actions::Receipt>(&applied))
        return CommandOutcome(std::move(*receipt));
    if (auto* rejected = std::get_if<actions::Rejected>(&applied))
        return CommandOutcome(Rejected{std::move(rejected->reason)});
    return std::unexpected(store::sql_error_message(std::get<store::DbError>(applied)));
}

void record_command_outcome(const CommandServices& services, std::string_view command_id,
                            const CommandOutcome& outcome) {
    auto& db = *services.db;
    // An applied receipt wakes the services and writes no state in this function; the other
    // outcomes write a state and wake nothing.
    if (std::holds_alternative<actions::Receipt>(outcome)) {
        services.wake_both();
    } else if (std::holds_alternative<NeedsReview>(outcome)) {
        set_command_state(db, command_id, "needs_review", std::nullopt);
    } else if (std::holds_alternative<NeedsClarification>(outcome)) {
        set_command_state(db, command_id, "needs_answer", std::nullopt);
    } else if (std::holds_alternative<NoAction>(outcome)) {
        set_command_state(db, command_id, "completed", std::nullopt);
    } else {
        // Rejected is the one alternative left after the tests above, so std::get can't throw
        // here.
        const auto& reason = std::get<Rejected>(outcome).reason;
        // Compared by exact text: a reason worded differently would store the command as failed
        // instead of cancelled.
        if (reason == "Command was cancelled") {
            // Lives only in this branch, since set_command_state in the others is given the
            // Database and not this connection.
            auto guard = db.lock();
            (void)guard->run("UPDATE commands SET state='cancelled', cancelled=1, error=NULL, "
                             "updated_at=?1 WHERE id=?2",
                             now_unix_millis(), command_id);
        } else {
            set_command_state(db, command_id, "failed", reason);
        }
    }
}

std::vector<DisplayChange> receipt_display_changes(store::Database& db,
                                                   const CommandOutcome& outcome) {
    const auto* receipt = std::get_if<actions::Receipt>(&outcome);
    if (!receipt)
        return {};
    // Turned into JSON so that a fresh receipt and one stored in the history are described by the
    // same code. This happens before the lock is taken, which keeps the lock short.
    const std::string text = actions::receipt_to_json(*receipt);
    auto guard = db.lock();
    return describe_receipt_changes(guard.conn(), text);
}

// Unreadable receipts give an empty list, so one of them can't fail the whole history. The caller
// must hold the lock, as each change looks up its row.
std::vector<DisplayChange> describe_receipt_changes(store::Connection& conn,
                                                    std::string_view receipt_json) {
    auto parsed = parse_json(receipt_json, ParseOptions{.reject_duplicate_keys = false});
    if (!parsed || !parsed->is_object())
        return {};
    const Json* changes = member(*parsed, "changes");
    if (!changes || !changes->is_array())
        return {};
    std::vector<DisplayChange> out;
    for (const auto& change : *changes) {
        if (!change.is_object())
            continue;
        const std::string table = string_member(change, "table").value_or("");
        const auto id = string_member(change, "id");
        // A change that doesn't say which row it concerns is dropped; the others are still
        // described.
        if (!id || id->empty() || table.empty())
            continue;
        const auto given_action = string_member(change, "action");
        auto given_title = string_member(change, "title");
        if (given_title && given_title->empty())
            given_title.reset();
        const Json* before = member(change, "before");
        // A JSON null counts as no earlier record, which below means that the change created the
        // row.
        const bool has_before = before && !before->is_null();
        const CurrentRow current = current_row(conn, table, *id);

        std::string action;
        // A stated action wins. Otherwise no earlier record means "create"; with one, a row whose
        // deleted_at is set now means "delete" and the rest "update". The deletion is judged by
        // the row as it is today, not as it was when the receipt was written.
        if (given_action) {
            action = *given_action;
        } else if (!has_before) {
            action = "create";
        } else if (current.deleted) {
            action = "delete";
        } else {
            action = "update";
        }
        std::string title;
        // From most to least direct: the receipt's title, the current row's, the earlier record's,
        // then the action word. For a row no longer found whose earlier record is {"name":"Work"}
        // the title is "Work"; without a name it would be "update".
        if (given_title) {
            title = *given_title;
        } else if (current.title && has_content(*current.title)) {
            title = *current.title;
        } else if (auto b = has_before ? before_title(*before) : std::nullopt) {
            title = *b;
        } else {
            title = action;
        }
        out.push_back({table, *id, std::move(action), std::move(title)});
    }
    return out;
}

// Gathers the ids first and queries afterwards, so the lock isn't held while the proposal is
// walked.
std::map<std::string, std::string> resolve_action_targets(store::Database& db,
                                                          const Json& proposal) {
    std::vector<std::string> ids;
    if (const Json* actions = member(proposal, "actions"); actions && actions->is_array()) {
        for (const auto& action : *actions) {
            if (!action.is_object())
                continue;
            for (const char* key : {"targetId", "eventId", "noteId", "folderId"}) {
                auto value = string_member(action, key);
                if (!value || !has_content(*value))
                    continue;
                // Trimmed before the comparison, so " a1" and "a1" are looked up once. The result
                // is keyed by the trimmed id.
                std::string id(unicode::trim_white_space(*value));
                if (std::find(ids.begin(), ids.end(), id) == ids.end())
                    ids.push_back(std::move(id));
            }
        }
    }
    std::map<std::string, std::string> out;
    // Leaves without taking the lock when no action names a target.
    if (ids.empty())
        return out;
    auto guard = db.lock();
    auto& conn = guard.conn();
    // A failed query, a missing row and a blank title all give nullopt, which lets the caller try
    // the next table. The flag marks the query that returns a body in a second column.
    auto lookup = [&](const char* sql, std::string_view id, bool note) -> std::optional<std::string> {
        auto stmt = conn.prepare(sql);
        if (!stmt)
            return std::nullopt;
        stmt->bind(1, id);
        auto row = stmt->step();
        if (!row || !*row)
            return std::nullopt;
        std::string text = note ? note_title(stmt->text(0), stmt->text_view(1)) : stmt->text(0);
        if (!has_content(text))
            return std::nullopt;
        return text;
    };
    // A key such as "targetId" doesn't tell the table, so events, notes and folders are tried in
    // turn and the first title with content wins. The queries don't filter on deleted_at, so a
    // deleted item can still be named.
    for (const auto& id : ids) {
        auto title = lookup("SELECT title FROM events WHERE id=?1", id, false);
        if (!title)
            title = lookup("SELECT n.title, COALESCE(t.body,'') FROM notes n LEFT JOIN note_text t "
                           "ON t.note_id=n.id WHERE n.id=?1",
                           id, true);
        if (!title)
            title = lookup("SELECT name FROM folders WHERE id=?1", id, false);
        // Ids that matched nothing are left out of the map, not given an empty title.
        if (title)
            out.emplace(id, std::move(*title));
    }
    return out;
}

CommandResultOr<CommandResult> finish_command(const CommandServices& services,
                                              const ProposalContext& command,
                                              std::string transcript, Json proposal) {
    // Not forced, so this first pass may stop at NeedsReview; apply_reviewed_command can later
    // apply the proposal from its stored copy.
    auto outcome = review_and_apply_proposal(*services.db, command, proposal, false);
    if (!outcome) {
        // Nothing of the application stayed; the row must not look as if it were still running.
        set_command_state(*services.db, command.commandId, "failed", outcome.error());
        return std::unexpected(std::move(outcome.error()));
    }
    record_command_outcome(services, command.commandId, *outcome);
    CommandResult result;
    result.commandId = command.commandId;
    result.generation = command.generation;
    result.transcript = std::move(transcript);
    // Read after the application, so a created or renamed item appears under its new title.
    result.displayChanges = receipt_display_changes(*services.db, *outcome);
    result.resolvedTargets = resolve_action_targets(*services.db, proposal);
    // Moved only now, because the recording and the lookups above still read the outcome and the
    // proposal.
    result.outcome = std::move(*outcome);
    result.proposal = std::move(proposal);
    return result;
}

}  // namespace kesa::commands
