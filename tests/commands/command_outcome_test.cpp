// The review policy, the outcome in the command's row, display changes and resolved targets,
// and the history with its review actions, on a real library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/command_context.hpp"
#include "commands/command_history.hpp"
#include "commands/command_outcome.hpp"
#include "commands/recording_files.hpp"
#include "commands/voice_commands.hpp"
#include "pipeline_fixture.hpp"

namespace kesa::commands::test {
namespace {

// Adds command rows in a chosen state to the pipeline fixture, and a short text form of an
// outcome, so that whole tables of cases can be compared as strings.
class OutcomeTest : public PipelineTest {
  protected:
    // A command row in state "processing" at generation 1 with its hidden note.
    void command(const std::string& id, int64_t updated_at = 1,
                 const std::optional<std::string>& proposal = std::nullopt,
                 const std::string& state = "processing") {
        run("INSERT INTO notes(id,title,pinned,duration_ms,revision,updated_at,kind) "
            "VALUES(?1,'',0,0,1,1,'COMMAND')",
            "note-" + id);
        run("INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,generation,"
            "cancelled,state,proposal_json,updated_at) VALUES(?1,?2,'COMMAND',"
            "'2024-05-31T23:30:00-05:00','UTC','ru','words',1,0,?3,?4,?5)",
            id, "note-" + id, state, proposal, updated_at);
    }
    // Names generation 1 and the note "note-" plus id, the same as command() writes, so the two
    // helpers must be changed together.
    ProposalContext context(const std::string& id) {
        return ProposalContext{id, 1, "note-" + id, "2024-05-31T23:30:00-05:00", "UTC", 540};
    }
    // Puts the kind and its reason or question into one string. The last line takes what is left
    // to be Rejected; std::get would throw if the variant gained another alternative.
    static std::string kind(const CommandOutcome& o) {
        if (std::holds_alternative<actions::Receipt>(o))
            return "applied";
        if (auto* r = std::get_if<NeedsReview>(&o))
            return "review " + r->reason;
        if (auto* c = std::get_if<NeedsClarification>(&o))
            return "ask " + c->question;
        if (std::holds_alternative<NoAction>(o))
            return "noAction";
        return "rejected " + std::get<Rejected>(o).reason;
    }
};

TEST_F(OutcomeTest, PolicyTable) {
    Json six_reviewed = proposal_of(6);
    // Only the boolean true asks for a review. The text "true" used below does not, so that batch
    // of six is applied at once.
    six_reviewed["requiresReview"] = true;
    Json review_as_text = proposal_of(6);
    review_as_text["requiresReview"] = "true";
    Json mixed = proposal_of(1);
    // One update among creates is enough to hold the whole batch for review. It also lacks
    // targetId, which comes to light only when the review is skipped by force.
    mixed["actions"].push_back(Json{{"type", "update_note"}, {"noteId", "n"}});
    Json number_status = proposal_of(1);
    // A status that is not text counts as ready, whereas the text "Ready" with a capital is some
    // other status and leads to no action.
    number_status["status"] = 5;
    struct Case {
        const char* name;
        Json proposal;
        const char* unforced;
        const char* forced;
    };
    // Up to 6 creates are applied at once, 7 to 20 wait for a review, and 21 are refused. Forcing
    // skips the review alone: the upper limit and the checks of each action still hold, and an
    // empty proposal or a question stays what it was.
    const Case cases[] = {
        {"empty object", Json::object(), "noAction", "noAction"},
        {"array", Json::array({1}), "noAction", "noAction"},
        {"other status", Json{{"status", "Ready"}, {"actions", {1}}}, "noAction", "noAction"},
        {"number status counts as ready", number_status, "applied", "applied"},
        {"no actions", Json{{"status", "ready"}, {"actions", Json::array()}}, "noAction",
         "noAction"},
        {"6 creates", proposal_of(6), "applied", "applied"},
        {"6 with review asked", six_reviewed, "review requires_review", "applied"},
        {"review as a string", review_as_text, "applied", "applied"},
        {"7 creates", proposal_of(7), "review large_batch", "applied"},
        {"20 creates", proposal_of(20), "review large_batch", "applied"},
        {"21 creates", proposal_of(21), "rejected Excessive proposal",
         "rejected Excessive proposal"},
        {"an update", mixed, "review existing_data_mutation", "rejected Missing targetId"},
        {"clarification", Json{{"status", "needs_clarification"}, {"question", "   "}},
         "ask Уточните, пожалуйста", "ask Уточните, пожалуйста"},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool forced : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (forced ? " forced" : ""));
            // Each run gets a row of its own, so that a receipt stored by one run cannot answer
            // for the next.
            const std::string id = "c" + std::to_string(++n);
            command(id);
            auto outcome = review_and_apply_proposal(*db, context(id), c.proposal, forced);
            // A refused proposal is still a value here. The error side is for failures of the call
            // itself, which no case expects.
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(kind(*outcome), forced ? c.forced : c.unforced);
        }
    }
}

TEST_F(OutcomeTest, ClarificationQuestionAndOptions) {
    struct Case {
        Json proposal;
        std::string question;
        std::vector<std::string> options;
    };
    const Json action_without_question{{"type", "request_clarification"}};
    // An action that has no question leaves the top one standing, but one whose question is a
    // number takes its place and, not being text, ends in the default wording. Options keep only
    // their text entries, so 2 is dropped, and a bare string in place of a list gives none.
    const Case cases[] = {
        {Json{{"status", "needs_clarification"},
              {"question", "Top?"},
              {"options", {"a", 2, "b"}},
              {"actions", {action_without_question}}},
         "Top?",
         {"a", "b"}},
        {Json{{"status", "needs_clarification"},
              {"question", "Top?"},
              {"actions", {Json{{"type", "request_clarification"}, {"question", 7}}}}},
         "Уточните, пожалуйста",
         {}},
        {Json{{"status", "needs_clarification"}, {"options", "single"}}, "Уточните, пожалуйста", {}},
    };
    for (const auto& c : cases) {
        // No row exists for "x": a question is given back without the command having to be stored.
        auto outcome = review_and_apply_proposal(*db, context("x"), c.proposal, false);
        ASSERT_TRUE(outcome);
        auto* ask = std::get_if<NeedsClarification>(&*outcome);
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->question, c.question);
        EXPECT_EQ(ask->options, c.options);
    }
}

TEST_F(OutcomeTest, OutcomeRecordsStatesAndWakesOnlyWhenApplied) {
    struct Case {
        CommandOutcome outcome;
        const char* state;
        std::optional<std::string> error;
        int64_t cancelled;
    };
    // A rejection normally fails the command and stores its reason as the error. The reason
    // "Command was cancelled" is the exception: it sets the state and the flag to cancelled and
    // leaves no error.
    const Case cases[] = {
        {NeedsReview{"large_batch"}, "needs_review", std::nullopt, 0},
        {NeedsClarification{"q", {}}, "needs_answer", std::nullopt, 0},
        {NoAction{}, "completed", std::nullopt, 0},
        {Rejected{"Note not found"}, "failed", "Note not found", 0},
        {Rejected{"Command was cancelled"}, "cancelled", std::nullopt, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "r" + std::to_string(++n);
        command(id);
        record_command_outcome(services, id, c.outcome);
        EXPECT_EQ(state_of(id), c.state);
        EXPECT_EQ(error_of(id), c.error);
        EXPECT_EQ(number("SELECT cancelled FROM commands WHERE id='" + id + "'"), c.cancelled);
        // The row was made with updated_at 1, so a greater value shows that recording the outcome
        // also renewed the time.
        EXPECT_GT(number("SELECT updated_at FROM commands WHERE id='" + id + "'"), 1);
    }
    // None of the outcomes above changed any data, so there is nothing to remind of or to sync.
    // The sum is zero only while both counters are.
    EXPECT_EQ(reminder_wakes + sync_wakes, 0);
    // A cancelled row keeps its state whatever the outcome says.
    command("gone");
    run("UPDATE commands SET cancelled=1, state='cancelled' WHERE id='gone'");
    record_command_outcome(services, "gone", NoAction{});
    EXPECT_EQ(state_of("gone"), "cancelled");
}

TEST_F(OutcomeTest, DisplayChangesAndResolvedTargets) {
    // Blank title, deleted, and with a text of 60 letters: the name shown is then the first 48
    // characters of the text, and being deleted does not prevent it.
    run("INSERT INTO notes(id,title,pinned,duration_ms,revision,updated_at,kind,deleted_at) "
        "VALUES('n1','   ',0,0,2,1,'NOTE',5)");
    run("INSERT INTO note_text(note_id,body,original_transcript,waveform) VALUES('n1',?1,'','[]')",
        std::string(60, 'b'));
    run("INSERT INTO events(id,title,date,duration_minutes,kind,revision,updated_at) "
        "VALUES('e1','Dentist','2025-01-01',60,'EVENT',2,1)");
    run("INSERT INTO folders(id,name,revision,updated_at) VALUES('f1','Work',1,1)");
    std::vector<DisplayChange> changes;
    {
        // The lock is held only for this block, as the function works on a bare connection. It is
        // free again before resolve_action_targets, which is given the database itself.
        auto guard = db->lock();
        changes = describe_receipt_changes(
        guard.conn(),
        R"({"commandId":"c","generation":1,"changes":[)"
        R"({"table":"note","id":"n1","before":null,"afterRevision":1},)"
        R"({"table":"event","id":"e1","before":"{\"title\":\"Old\"}","afterRevision":2},)"
        R"({"id":"x"},{"table":"folder","id":""},7,)"
        R"({"table":"folder","id":"gone","before":{"name":"Was here"}},)"
        R"({"table":"note","id":"n9","action":"delete","title":"Legacy title"}]})");
    }
    // Three of the seven entries are skipped: the one without a table, the one with an empty id
    // and the number 7.
    ASSERT_EQ(changes.size(), 4u);
    // With no action named, a null "before" means create and any other "before" means update.
    EXPECT_EQ(changes[0], (DisplayChange{"note", "n1", "create", std::string(48, 'b')}));
    // The title in the current row wins over the "Old" of the earlier state, which here is JSON
    // held inside a string.
    EXPECT_EQ(changes[1], (DisplayChange{"event", "e1", "update", "Dentist"}));
    // The folder no longer has a row, so its name comes from the earlier state, this time given as
    // an object.
    EXPECT_EQ(changes[2], (DisplayChange{"folder", "gone", "update", "Was here"}));
    // An action and a title written in the entry itself are used when neither a row nor an earlier
    // state can supply them.
    EXPECT_EQ(changes[3], (DisplayChange{"note", "n9", "delete", "Legacy title"}));

    const Json proposal{{"actions",
                         {Json{{"type", "update_note"}, {"targetId", "  n1 "}},
                          Json{{"type", "assign_folder"}, {"eventId", "e1"}, {"folderId", "f1"}},
                          Json{{"type", "update_note"}, {"noteId", "n1"}},
                          Json{{"type", "x"}, {"targetId", "nothing"}}}}};
    auto targets = resolve_action_targets(*db, proposal);
    // Ids are gathered from targetId, noteId, eventId and folderId alike and trimmed, so "  n1 "
    // and "n1" share one entry. An id that matches no row, such as "nothing", is left out.
    EXPECT_EQ(targets, (std::map<std::string, std::string>{
                           {"n1", std::string(48, 'b')}, {"e1", "Dentist"}, {"f1", "Work"}}));
}

TEST_F(OutcomeTest, CommandResultJson) {
    CommandResult result;
    result.commandId = "c";
    result.generation = 2;
    result.transcript = "t";
    result.outcome = NeedsClarification{"Q?", {"a"}};
    result.proposal = Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}};
    result.resolvedTargets = {{"n", "Note"}};
    // The outer fields keep a fixed order, while the keys inside the proposal come out sorted at
    // each level, whatever order they were given in.
    EXPECT_EQ(serialize_command_result(result),
              R"({"commandId":"c","generation":2,"transcript":"t",)"
              R"("outcome":{"needsClarification":{"question":"Q?","options":["a"]}},)"
              R"("proposal":{"a":{"b":3,"y":2},"z":1},"displayChanges":[],)"
              R"("resolvedTargets":{"n":"Note"}})");
    result.outcome = NoAction{};
    result.proposal = nullptr;
    result.resolvedTargets.clear();
    result.displayChanges = {{"note", "n", "create", "T"}};
    // An outcome without data is a bare string, and one with data is an object with a single key.
    // Empty parts stay in the text as null, [] or {}.
    EXPECT_EQ(serialize_command_result(result),
              R"({"commandId":"c","generation":2,"transcript":"t","outcome":"noAction",)"
              R"("proposal":null,"displayChanges":[{"table":"note","id":"n","action":"create",)"
              R"("title":"T"}],"resolvedTargets":{}})");
}

TEST_F(OutcomeTest, HistoryShowsTheNewestFiftyWithTheirCurrentReceipts) {
    for (int i = 0; i < 60; ++i) command("h" + std::to_string(i), 1000 + i);
    // Takes the newest row out of the history, which is for commands and not memos. What remains
    // runs from h58 down, and fifty rows end at h9.
    run("UPDATE commands SET mode='MEMO' WHERE id='h59'");
    run("INSERT INTO receipts(command_id,generation,payload) VALUES('h58',1,?1)",
        std::string(R"({"commandId":"h58","generation":1,"changes":[{"table":"note","id":"zz",)"
                    R"("before":null,"afterRevision":1}],"eventIds":[],"noteIds":["zz"],)"
                    R"("undone":false})"));
    run("INSERT INTO receipts(command_id,generation,payload) VALUES('h57',1,'{}')");
    // The receipt was stored for generation 1, so raising the row to 2 makes it outdated.
    run("UPDATE commands SET generation=2 WHERE id='h57'");
    auto list = list_commands(*db, kHistoryLimit);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 50u);
    EXPECT_EQ((*list)[0].id, "h58");
    EXPECT_EQ((*list)[49].id, "h9");
    ASSERT_TRUE((*list)[0].receiptJson);
    ASSERT_EQ((*list)[0].displayChanges.size(), 1u);
    // The note "zz" does not exist and the entry has no title, so the name of the action stands in
    // for one.
    EXPECT_EQ((*list)[0].displayChanges[0].title, "create");
    EXPECT_FALSE((*list)[1].receiptJson);  // its receipt belongs to an earlier generation
    const std::string json = serialize_command_records({(*list)[2]});
    // The third row is h56, updated at 1000 + 56. Fields without a value are written as null and
    // not left out.
    EXPECT_EQ(json, R"([{"id":"h56","noteId":"note-h56","mode":"COMMAND",)"
                    R"("capturedAt":"2024-05-31T23:30:00-05:00","zone":"UTC","locale":"ru",)"
                    R"("transcript":"words","generation":1,"cancelled":false,)"
                    R"("state":"processing","proposalJson":null,"error":null,"updatedAt":1056,)"
                    R"("receiptJson":null,"audioPath":null,"displayChanges":[]}])");
}

TEST_F(OutcomeTest, ResumeApplyAndCancel) {
    // Seven creates are just above the limit for applying at once, so this proposal needs a review
    // unless forced.
    const std::string review = to_json_text(proposal_of(7));
    command("review", 1, review, "needs_review");
    command("ask", 1,
            std::string(R"({"status":"needs_clarification","question":"","options":["x"]})"),
            "needs_answer");
    command("bare", 1, std::nullopt, "processing");
    command("failed", 1, review, "failed");
    command("broken", 1, std::string("{nope"), "needs_review");

    auto resumed = resume_command(services, "review");
    ASSERT_TRUE(resumed) << resumed.error();
    // The reason is a fixed sentence, since the row keeps the proposal but not why it was held.
    EXPECT_EQ(kind(resumed->outcome), "review Review changes before applying");
    auto asked = resume_command(services, "ask");
    ASSERT_TRUE(asked);
    EXPECT_EQ(std::get<NeedsClarification>(asked->outcome),
              (NeedsClarification{"", {"x"}}));  // an empty stored question stays empty
    // The proposal is looked for before the state: "bare" is told that it has none, while "failed"
    // has one but is in a state with nothing to resume.
    EXPECT_EQ(resume_command(services, "bare").error(), "No proposal available for this command");
    EXPECT_EQ(resume_command(services, "failed").error(), "Command does not require action");
    EXPECT_EQ(resume_command(services, "missing").error(), "Query returned no rows");
    // Only the part about the position is compared, so the parser is free to word the rest. A
    // broken stored proposal must give an error, not an exception.
    EXPECT_TRUE(resume_command(services, "broken").error().find(" at line 1 column ") !=
                std::string::npos);
    // Resuming only reads; the command goes on waiting for its answer.
    EXPECT_EQ(state_of("review"), "needs_review");

    auto applied = apply_reviewed_command(services, "review");
    ASSERT_TRUE(applied) << applied.error();
    // Applying after a review acts as a forced run, which is why the same seven creates now go
    // through.
    EXPECT_EQ(kind(applied->outcome), "applied");
    EXPECT_EQ(applied->displayChanges.size(), 7u);
    EXPECT_EQ(state_of("review"), "completed");
    // One wake of each kind for the whole batch, not one for each of the seven changes.
    EXPECT_EQ(reminder_wakes, 1);
    EXPECT_EQ(sync_wakes, 1);
    // Applying again answers the stored receipt and changes nothing.
    const int64_t notes = number("SELECT COUNT(*) FROM notes WHERE kind='NOTE'");
    auto again = apply_reviewed_command(services, "review");
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<actions::Receipt>(again->outcome),
              std::get<actions::Receipt>(applied->outcome));
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes WHERE kind='NOTE'"), notes);
    EXPECT_EQ(apply_reviewed_command(services, "bare").error(), "No proposal to apply");

    // False means that there was no such command, which is not an error.
    EXPECT_EQ(cancel_command(services, "missing"), false);
    EXPECT_EQ(cancel_command(services, "review"), true);  // completed commands too
    EXPECT_EQ(state_of("review"), "cancelled");
    // A failed command can be applied again as long as its proposal is still stored, although it
    // cannot be resumed.
    EXPECT_EQ(kind(apply_reviewed_command(services, "failed").value().outcome), "applied");
    EXPECT_EQ(cancel_command(services, "failed"), true);
    command("late", 1, review, "needs_review");
    ASSERT_EQ(cancel_command(services, "late"), true);
    // The review being over does not override a cancel: the proposal is valid and forced, and is
    // still refused.
    EXPECT_EQ(kind(apply_reviewed_command(services, "late").value().outcome),
              "rejected Command was cancelled");
    EXPECT_EQ(state_of("late"), "cancelled");
}

TEST_F(OutcomeTest, StoredAudioPathsAreCheckedBeforeUse) {
    namespace fs = std::filesystem;
    const fs::path audio = db->files_dir() / "audio";
    fs::create_directories(audio);
    // Lies beside the audio folder, not in it, so the paths that climb out and the outer link all
    // lead to this file.
    std::ofstream(db->files_dir() / "outside.wav") << "keep";
    std::ofstream(audio / "mine.wav") << "RIFF";
    std::ofstream(audio / "big.wav").close();
    // Makes the file one byte too long without having to write that much data.
    fs::resize_file(audio / "big.wav", kMaxRecordingBytes + 1);
    fs::create_symlink(db->files_dir() / "outside.wav", audio / "link.wav");
    fs::create_symlink(audio / "mine.wav", audio / "inner-link.wav");
    ASSERT_EQ(::mkfifo((audio / "fifo.wav").c_str(), 0600), 0);
    struct Case {
        const char* path;
        const char* file;  // what must still exist after the cancel
        bool removed;
    };
    // Only the regular file of allowed size inside the folder is removed. "audio/../outside.wav"
    // shows why looking at the start of a path is not enough: it begins with the folder and still
    // leaves it.
    const Case cases[] = {
        {"audio/mine.wav", "audio/mine.wav", true},
        {"audio/../outside.wav", "outside.wav", false},
        {"../outside.wav", "outside.wav", false},
        {"audio/link.wav", "outside.wav", false},
        {"audio/big.wav", "audio/big.wav", false},
        {"audio/fifo.wav", "audio/fifo.wav", false},
        {"audio/inner-link.wav", "audio/inner-link.wav", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string id = "a" + std::to_string(++n);
        command(id);
        run("UPDATE commands SET audio_path=?1 WHERE id=?2", std::string(c.path), id);
        // Cancelling succeeds in each case; a file that may not be removed is left alone and does
        // not fail the command.
        ASSERT_EQ(cancel_command(services, id), true);
        // symlink_status looks at the link itself. Following it would go wrong for inner-link.wav:
        // the first case has removed its target, so the link would seem gone while it is still
        // there.
        EXPECT_EQ(!fs::exists(fs::symlink_status(db->files_dir() / c.file)), c.removed);
        EXPECT_TRUE(fs::is_symlink(audio / "link.wav"));
    }
    // A retry reads only a recording of the audio folder, and only one of a recording's size.
    command("big");
    // With the transcript emptied, the recording is the only source of the words left.
    run("UPDATE commands SET audio_path='audio/big.wav', transcript='' WHERE id='big'");
    EXPECT_EQ(retry_command(services, "big").error(), "Command audio file is too large");
    // The size is refused before the row is changed, so the state stays as it was.
    EXPECT_EQ(state_of("big"), "processing");
    // A link, even to a recording beside it, and a FIFO (which would hold the reader) are no
    // recordings: the retry goes on as if the file were gone.
    std::ofstream(audio / "mine.wav") << "RIFF";
    // The first cancel deleted mine.wav, so it was written again above. The inner link now leads
    // to a real recording and is turned down for being a link, not for leading nowhere.
    for (const std::string path : {"audio/fifo.wav", "audio/inner-link.wav"}) {
        SCOPED_TRACE(path);
        const std::string id = "special-" + path;
        command(id);
        run("UPDATE commands SET audio_path=?1, transcript='' WHERE id=?2", path, id);
        EXPECT_EQ(retry_command(services, id).error(), "Command audio file is no longer available");
    }
    command("escape");
    run("UPDATE commands SET audio_path='../outside.wav', transcript='' WHERE id='escape'");
    // A path outside the folder gets the same answer as a missing file, although outside.wav does
    // exist.
    EXPECT_EQ(retry_command(services, "escape").error(), "Command audio file is no longer available");
    // Each retry stopped at its file check, so nothing was sent to the server.
    EXPECT_TRUE(net.server.requests().empty());
}

}  // namespace
}  // namespace kesa::commands::test
