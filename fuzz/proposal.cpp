// A command's proposal as the server's job answer carries it: the review policy, then the
// actions applied to a scratch library that holds a folder, a note, an event, a birthday and the
// command itself, then the display changes and targets the page is answered with. A proposal
// either applies, or it is held, questioned, rejected or fails and the library is as it was.
//
// Input: the proposal's JSON (an array stands for {"status":"ready","actions":[...]}); a leading
// "!" applies it as the user's forced review would.

#include <variant>

#include "actions/apply_proposal.hpp"
#include "commands/command_outcome.hpp"
#include "fuzz_support.hpp"
#include "scratch_library.hpp"

using namespace kesa;
namespace {

// Puts the library back to its fixed rows.
void reset(store::Connection& conn) {
    for (const char* table :
         {"sync_state", "receipts", "commands", "event_exceptions", "audio_attachments",
          "note_search", "note_text", "notes", "events", "folders"})
        fuzz::exec_or_abort(conn, std::string("DELETE FROM ") + table);
    fuzz::exec_or_abort(conn,
         "INSERT INTO folders(id,name,system_kind,revision,updated_at) VALUES"
         "('f1','Work',NULL,1,10),('fb','Birthdays','BIRTHDAYS',1,10);"
         "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,kind) VALUES"
         "('n1','Plan','f1',0,0,2,10,'NOTE'),('note-cmd','',NULL,0,0,1,10,'COMMAND');"
         "INSERT INTO note_text(note_id,body) VALUES('n1','first line\nsecond'),('note-cmd','');"
         "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,person_key,"
         "folder_id,birth_year,additional_reminder_minutes_json,revision,updated_at) VALUES"
         "('e1','Standup','2024-03-04','09:30','Europe/Berlin',15,'FREQ=WEEKLY;BYDAY=MO','EVENT',"
         "NULL,NULL,NULL,'[]',1,10),"
         "('e2','Ann','1990-02-28',NULL,'Europe/Berlin',60,'FREQ=YEARLY','BIRTHDAY','ann','fb',1990,"
         "'[]',1,10);"
         "INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,generation,"
         "cancelled,state,updated_at) VALUES('cmd','note-cmd','COMMAND',"
         "'2024-03-05T14:07:09+01:00','Europe/Berlin','ru','t',1,0,'processing',10);");
}

// Every row of the tables an action may touch, as one text.
std::string dump(store::Connection& conn) {
    std::string out;
    for (const char* sql :
         {"SELECT group_concat(id||'|'||name||'|'||revision||'|'||ifnull(deleted_at,''),';') "
          "FROM (SELECT * FROM folders ORDER BY id)",
          "SELECT group_concat(id||'|'||title||'|'||ifnull(folder_id,'')||'|'||revision||'|'||"
          "ifnull(deleted_at,''),';') FROM (SELECT * FROM notes ORDER BY id)",
          "SELECT group_concat(note_id||'|'||body,';') FROM (SELECT * FROM note_text ORDER BY "
          "note_id)",
          "SELECT group_concat(id||'|'||title||'|'||date||'|'||revision||'|'||"
          "ifnull(deleted_at,''),';') FROM (SELECT * FROM events ORDER BY id)",
          "SELECT count(*) FROM receipts", "SELECT group_concat(state) FROM commands"}) {
        auto stmt = conn.prepare(sql);
        fuzz::require(stmt.has_value(), "the dump reads");
        auto row = stmt->step();
        fuzz::require(row && *row, "the dump has a row");
        out += stmt->opt_text(0).value_or("") + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    const bool forced = text.starts_with('!');
    if (forced)
        text.remove_prefix(1);
    auto parsed = parse_json(text);
    if (!parsed)
        return 0;
    Json proposal = *parsed;
    if (proposal.is_array())
        proposal = Json{{"status", "ready"}, {"actions", std::move(proposal)}};

    commands::ProposalContext command;
    command.commandId = "cmd";
    command.generation = 1;
    command.noteId = "note-cmd";
    command.capturedAt = "2024-03-05T14:07:09+01:00";
    command.zone = "Europe/Berlin";
    command.birthdayReminderMinutes = 540;

    store::Database& db = fuzz::scratch_library();
    std::string before;
    {
        auto guard = db.lock();
        reset(guard.conn());
        before = dump(guard.conn());
    }
    auto outcome = commands::review_and_apply_proposal(db, command, proposal, forced);
    bool applied = outcome && std::holds_alternative<actions::Receipt>(*outcome);
    {
        auto guard = db.lock();
        if (!applied)
            fuzz::require(dump(guard.conn()) == before, "a proposal not applied changes nothing");
    }
    if (outcome) {
        if (auto* rejected = std::get_if<commands::Rejected>(&*outcome))
            fuzz::require(!rejected->reason.empty(), "a rejection has a reason");
        commands::CommandResult result;
        result.commandId = command.commandId;
        result.outcome = *outcome;
        result.proposal = proposal;
        result.displayChanges = commands::receipt_display_changes(db, *outcome);
        result.resolvedTargets = commands::resolve_action_targets(db, proposal);
        auto written = parse_json(commands::serialize_command_result(result));
        fuzz::require(written.has_value(), "the command's answer is JSON");
    }
    if (const Json* actions = find_member(proposal, "actions"))
        (void)commands::find_clarification_action(*actions);
    return 0;
}
