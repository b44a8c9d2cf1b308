/*
 * Runs a typed command from its text to its outcome, and runs it again when the user answers a
 * clarification question. Both entry points fill a TextCommandInput and end in
 * process_text_command, which writes the rows, sends the request, waits for the job, stores the
 * proposal and hands it to finish_command. The rows are written before the request, so a later
 * failure has a row to be recorded in. Database locks are taken per step and not held across the
 * network calls.
 */
#include "commands/text_commands.hpp"

#include "calendar/time_zones.hpp"
#include "commands/command_context.hpp"
#include "commands/command_exchange.hpp"
#include "commands/command_records.hpp"
#include "commands/voice_commands.hpp"
#include "net/auth.hpp"
#include "net/json_request.hpp"
#include "store/settings.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::commands {

namespace {

// The answer's clarification object: keys in ascending byte order.
Json clarification_for(std::string_view answer, int32_t generation,
                       const std::optional<Json>& proposal) {
    Json clarification = Json::object();
    clarification["answer"] = std::string(answer);
    // Names the generation being answered, not the one about to start: an answer to generation 1
    // carries "t1".
    clarification["answerAnchor"] = "t" + std::to_string(generation);
    if (proposal && proposal->is_object()) {
        std::optional<Json> question;
        auto actions = proposal->find("actions");
        const Json* action =
            actions != proposal->end() ? find_clarification_action(*actions) : nullptr;
        if (action && action->contains("question")) {
            // The clarification action's question wins; the proposal's own top-level question is
            // used only when there is no such action or it has no "question" key.
            question = (*action)["question"];
        } else if (proposal->contains("question")) {
            question = (*proposal)["question"];
        }
        // Set before "question" to keep the keys in ascending order. A null draft is left out, as
        // is an empty or non-text question.
        if (auto draft = proposal->find("draft"); draft != proposal->end() && !draft->is_null())
            clarification["draft"] = *draft;
        if (question && question->is_string() && !question->get<std::string>().empty())
            clarification["question"] = *question;
    }
    return clarification;
}

CommandResultOr<void> write_restart_rows(store::Database& db, const TextCommandInput& in,
                                         const std::string& command_id, int64_t now) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = store::Transaction::begin(conn);
    if (!tx)
        return std::unexpected(store::sql_error_message(tx.error()));
    // The lambda gathers the first failure of any statement or of the commit, so the database
    // error is turned into display text in one place. A failed statement returns before the
    // commit.
    auto step = [&]() -> store::DbResult<void> {
        TRY_VOID(
            conn.run("UPDATE notes SET title=?1, revision=next_revision(revision), "
                     "updated_at=?2 WHERE id=?3",
                     command_note_title(in.transcript), now, *in.noteId));
        // Only the body and the edited transcript change; original_transcript keeps the text the
        // note was created with.
        TRY_VOID(conn.run("UPDATE note_text SET body=?1, edited_transcript=?1 WHERE note_id=?2",
                          in.transcript, *in.noteId));
        TRY_VOID(conn.run("UPDATE commands SET transcript=?1, generation=?2, cancelled=0, "
                          "state='processing', error=NULL, updated_at=?3 WHERE id=?4",
                          in.transcript, in.generation, now, command_id));
        return tx->commit();
    }();
    if (!step)
        return std::unexpected(store::sql_error_message(step.error()));
    return {};
}

}  // namespace

CommandResultOr<store::LocalSettings> command_settings(store::Database& db) {
    auto settings = load_local_settings(db);
    if (!settings)
        return std::unexpected(store::sql_error_message(settings.error()));
    // Checked before consent, so a user who lacks both is told to sign in first.
    if (settings->device_id.empty())
        return std::unexpected(std::string("Sign in to process commands"));
    if (!settings->processing_consent)
        return std::unexpected(std::string("Enable processing consent in Settings"));
    return std::move(*settings);
}

CommandResultOr<CommandResult> process_text_command(const CommandServices& services,
                                                    TextCommandInput in) {
    auto& db = *services.db;
    // Comes before any write, so a command refused for its settings leaves no rows behind.
    auto settings = TRY(command_settings(db));

    const bool existing = in.commandId.has_value();
    // A new command gets its id here, since the rows, the job path and the result must all carry
    // the same one.
    const std::string command_id = existing ? *in.commandId : new_uuid_v7();
    const std::string captured_at = in.capturedAt ? *in.capturedAt : capture_time_now();
    const std::string zone = in.zone ? *in.zone : calendar::local_time_zone_name();
    const int64_t now = now_unix_millis();

    std::string note_id;
    // An empty note id counts as none. A command id given without a note therefore gets a new
    // note, and its existing row is pointed at it.
    if (in.noteId && !in.noteId->empty()) {
        note_id = *in.noteId;
        TRY_VOID(write_restart_rows(db, in, command_id, now));
    } else {
        note_id = new_uuid_v7();
        CommandRowsInput rows;
        rows.noteId = note_id;
        rows.transcript = in.transcript;
        rows.updatedAt = now;
        rows.commandExists = existing;
        rows.generation = in.generation;
        rows.commandId = command_id;
        rows.capturedAt = captured_at;
        rows.zone = zone;
        rows.locale = settings.speech_language;
        if (auto created = create_command_rows(db, rows); !created)
            return std::unexpected(store::sql_error_message(created.error()));
    }

    Json context = command_context_today(db, in.transcript);
    // The pair holds the answer object first and the clocks second. The clocks tell when the
    // answer was given, while captured_at below stays the time of the original command.
    if (in.clarification) {
        context["clarification"] = std::move(in.clarification->first);
        context["dateClocks"] = std::move(in.clarification->second);
    }
    // Sends the current speech language, which may differ from the locale in the row, because a
    // restart does not rewrite that column.
    const Json metadata = build_command_metadata(in.generation, "COMMAND", in.transcript,
                                                 captured_at, zone, settings.speech_language,
                                                 std::move(context));
    auto sent = net::send_authorized(*services.net, settings, "PUT",
                                     job_path(command_id, "?wait=15"), metadata, true);
    // The rows already exist in "processing", so the failure goes through the command's id and the
    // returned text becomes the answer.
    if (!sent)
        return std::unexpected(fail_command_request(db, command_id, sent.error()));
    auto job = wait_for_command_job(services, settings, command_id, std::move(*sent),
                                    kTextJobFailed);
    if (!job)
        return std::unexpected(std::move(job.error()));

    JobResult result = read_job_result(*job);
    // The row is marked failed unless it was cancelled meanwhile; the caller gets the error in
    // both cases.
    if (!result.proposal) {
        set_command_state(db, command_id, "failed", "Missing proposal in response");
        return std::unexpected(std::string("Missing proposal in response"));
    }
    Json proposal = std::move(*result.proposal);
    {
        // The inner block releases the lock before finish_command, which takes it again itself.
        auto guard = db.lock();
        (void)guard->run("UPDATE commands SET proposal_json=?1, error=NULL, updated_at=?2 WHERE id=?3",
                         net::sorted_json_text(proposal), now_unix_millis(), command_id);
    }
    acknowledge_command_job(services, settings, command_id, in.generation);

    // Filled by position, so the values must follow the field order of ProposalContext.
    ProposalContext command{command_id, in.generation, note_id, captured_at, zone,
                            settings.birthday_reminder_minutes};
    return finish_command(services, command, std::move(in.transcript), std::move(proposal));
}

CommandResultOr<CommandResult> submit_text_command(const CommandServices& services,
                                                   std::string_view text) {
    const std::string_view trimmed = unicode::trim_white_space(text);
    if (trimmed.empty())
        return std::unexpected(std::string("Empty command"));
    // Ids, time and zone stay unset, which makes process_text_command create new rows and use the
    // current time and zone.
    TextCommandInput in;
    in.transcript = std::string(trimmed);
    return process_text_command(services, std::move(in));
}

CommandResultOr<CommandResult> answer_command(const CommandServices& services,
                                              std::string_view command_id,
                                              std::string_view answer_text) {
    const std::string answer(unicode::trim_white_space(answer_text));
    if (answer.empty())
        return std::unexpected(std::string("Empty answer"));
    auto& db = *services.db;
    TextCommandInput in;
    std::optional<std::string> proposal_json;
    int64_t generation = 0;
    std::string transcript;
    // The row is copied out and the lock released before processing starts, since the later steps
    // lock the database themselves.
    TRY_VOID(read_command_row(
        db,
        "SELECT note_id, transcript, generation, captured_at, zone, proposal_json FROM commands "
        "WHERE id=?1",
        command_id, [&](const store::Statement& row) {
            in.noteId = row.text(0);
            transcript = row.text(1);
            generation = row.int64(2);
            in.capturedAt = row.text(3);
            in.zone = row.text(4);
            proposal_json = row.opt_text(5);
        }));
    // With no stored proposal, or one that does not parse, the command still runs again, but
    // without the clarification and with only the joined transcript to carry the answer.
    if (proposal_json) {
        if (auto proposal = parse_json(*proposal_json, ParseOptions{.reject_duplicate_keys = false})) {
            Json clocks = Json::object();
            clocks["capturedAt"] = capture_time_now();
            clocks["zone"] = calendar::local_time_zone_name();
            in.clarification.emplace(clarification_for(answer, generation, *proposal),
                                     std::move(clocks));
        }
    }
    // Nothing has been written yet, so a refused answer leaves the row as it was.
    auto next = next_generation(generation);
    if (!next)
        return std::unexpected(std::string("Command cannot be answered again"));
    in.commandId = std::string(command_id);
    // "Buy milk" answered with "tomorrow" becomes two lines. The restart stores the joined text,
    // so a further answer is appended to both.
    in.transcript = transcript + "\n" + answer;
    in.generation = *next;
    return process_text_command(services, std::move(in));
}

}  // namespace kesa::commands
