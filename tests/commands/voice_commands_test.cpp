// Voice commands recorded on a scripted microphone against the fake server: what each way out
// of the pipeline leaves in the command row and of the recording, cancellation while the
// server works, and retries with the recording or, once it is gone, with the transcript.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_history.hpp"
#include "commands/voice_commands.hpp"
#include "pipeline_fixture.hpp"

namespace kesa::commands::test {
namespace {

namespace fs = std::filesystem;
using kesa::test::FakeReply;
using kesa::test::FakeRequest;
using kesa::test::job_after_polls;
using kesa::test::job_completed;
using kesa::test::job_failing;

// The recording is followed by the relative path that record() returns. The same string is
// expected in the row's audio_path, so one value serves for both the file and the database check.
class VoiceCommandTest : public PipelineTest {
  protected:
    bool exists(const std::string& relative) { return fs::exists(db->files_dir() / relative); }
};

// Six scripted jobs that end without a stored note. For each, the text returned to the caller must
// also be the error kept in the row, and the state tells a final failure from a wait for the
// connection.
TEST_F(VoiceCommandTest, WaysOutOfThePipeline) {
    JobStep failed;
    failed.state = "failed";
    JobStep no_result;
    // The state says completed but the body has no result, so the pipeline has to report the
    // missing result although the job itself did not fail.
    no_result.raw_body = Json{{"state", "completed"}};
    JobStep queued;
    queued.state = "queued";
    struct Case {
        const char* name;
        JobScript script;
        const char* answer;
        const char* state;
        bool keeps_recording;  // the file and the row's audio_path stay for a retry
        size_t acks;
    };
    // Only the case without words is acknowledged and loses its recording, because the server did
    // answer it in full. The other five keep the file and send no acknowledgement. A refused
    // upload and a timeout leave waiting_connection, the rest failed.
    const Case cases[] = {
        {"no speech", job_completed(result_with(proposal_of(1), " \n ")), "No speech recognized",
         "failed", false, 1},
        {"no result", JobScript{{no_result}, std::nullopt}, "Missing result in response", "failed",
         true, 0},
        {"no proposal", job_completed(Json{{"transcript", "hello"}}),
         "Missing proposal in response", "failed", true, 0},
        {"job failed", JobScript{{failed}, std::nullopt}, "Speech recognition failed", "failed",
         true, 0},
        {"upload refused", job_failing(503, "busy"), "server returned 503: busy",
         "waiting_connection", true, 0},
        {"timed out", JobScript{{queued}, std::nullopt}, "Command timed out", "waiting_connection",
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // only_command_id() and the SELECT further down name no row, so the table must hold just
        // the command of this case.
        run("DELETE FROM commands");
        net.server.clear_requests();
        queue(c.script);
        const std::string wav = record("command");
        auto r = stop_command_recording(services);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.answer);
        const std::string id = only_command_id();
        EXPECT_EQ(state_of(id), c.state);
        EXPECT_EQ(error_of(id), c.answer);
        EXPECT_EQ(exists(wav), c.keeps_recording);
        // When the recording is dropped, the column must be NULL and not an empty or stale path,
        // or a later retry would look for a file that is gone.
        EXPECT_EQ(text("SELECT audio_path FROM commands"),
                  c.keeps_recording ? std::optional<std::string>(wav) : std::nullopt);
        EXPECT_EQ(acks(), c.acks);
        // The job is found even in the refused case: the fake server keeps what was uploaded
        // although it answers 503.
        auto job = kesa::test::command_job(net.server, id);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->file_name, "command.wav");
    }
    // These totals are not reset inside the loop, so zero here covers all six cases: no visible
    // note, no reminder wake and no sync wake.
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes WHERE kind='NOTE'"), 0);
    EXPECT_EQ(reminder_wakes + sync_wakes, 0);
}

// With neither a recording nor words there is nothing a retry could send, so it must fail locally.
TEST_F(VoiceCommandTest, NoSpeechLeavesNothingToRetry) {
    // The result carries a proposal, but an empty transcript decides first and the proposal is not
    // applied.
    queue(job_completed(result_with(proposal_of(1), "")));
    record("command");
    EXPECT_EQ(stop_command_recording(services).error(), "No speech recognized");
    const std::string id = only_command_id();
    // The hidden note keeps its empty title and body.
    EXPECT_EQ(text("SELECT title||'|'||body FROM notes JOIN note_text ON note_id=id"), "|");
    // Emptying the log here lets the check after the retry show that the refusal was made without
    // asking the server.
    net.server.clear_requests();
    EXPECT_EQ(retry_command(services, id).error(), "Command audio file is no longer available");
    EXPECT_TRUE(net.server.requests().empty());
    // The refused retry must not move the row to another state.
    EXPECT_EQ(state_of(id), "failed");
}

// The first attempt is refused with 503 and keeps the file. The retry must send the same bytes
// under the next generation and only then delete the recording.
TEST_F(VoiceCommandTest, FailedUploadIsRetriedWithTheSameRecording) {
    queue(job_failing(503, "overloaded"));
    const std::string wav = record("command");
    ASSERT_FALSE(stop_command_recording(services));
    const std::string id = only_command_id();
    // Copied out now, because the lookup after the retry returns the job of the second generation
    // and the two uploads are compared.
    const std::string first = kesa::test::command_job(net.server, id)->audio;
    ASSERT_TRUE(first.starts_with("RIFF"));

    queue(job_completed(result_with(proposal_of(1), " buy milk ")));
    auto retried = retry_command(services, id);
    ASSERT_TRUE(retried) << retried.error();
    auto job = kesa::test::command_job(net.server, id);
    EXPECT_EQ(job->generation, 2);
    EXPECT_EQ(job->audio, first);
    // One acknowledgement, and it names generation 2. The refused first attempt had no result to
    // acknowledge.
    EXPECT_EQ(job->acks, (std::vector<int64_t>{2}));
    EXPECT_FALSE(exists(wav));
    // In SQLite, joining with NULL makes the whole text NULL, so COALESCE turns the cleared
    // audio_path into a dash. The transcript " buy milk " is stored without its outer spaces.
    EXPECT_EQ(text("SELECT state||'|'||transcript||'|'||COALESCE(audio_path,'-') FROM commands"),
              "completed|buy milk|-");
    // The hidden note of kind COMMAND takes the trimmed words as title, body and original
    // transcript.
    EXPECT_EQ(text("SELECT title||'|'||body||'|'||original_transcript FROM notes JOIN note_text "
                   "ON note_id=id WHERE kind='COMMAND'"),
              "buy milk|buy milk|buy milk");
}

TEST_F(VoiceCommandTest, CancelledWhileTheServerWorks) {
    // The job is queued, and the user cancels while the server holds the first poll, so the
    // next attempt sees it, whatever the timing.
    JobStep queued;
    queued.state = "queued";
    queue(JobScript{{queued}, std::nullopt});
    // The pattern has one group, so capture 0 is the command's id. Cancelling inside the handler
    // puts the change in the database before the poll is answered.
    net.server.route("GET", "/v1/commands/([^/]+)", [this](const FakeRequest& request) {
        EXPECT_EQ(cancel_command(services, request.captures.at(0)), true);
        // The answer still says queued, so the pipeline can learn of the cancellation only from
        // its own side and not from the job's state.
        return FakeReply::json(200, Json{{"state", "queued"}});
    });
    const std::string wav = record("command");
    auto r = stop_command_recording(services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command cancelled");
    const std::string id = only_command_id();
    EXPECT_EQ(state_of(id), "cancelled");
    EXPECT_EQ(number("SELECT cancelled FROM commands"), 1);
    EXPECT_EQ(text("SELECT audio_path FROM commands"), std::nullopt);
    EXPECT_FALSE(exists(wav));
    // One poll and no acknowledgement: after the cancellation the pipeline neither asks again nor
    // confirms a result.
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(acks(), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes WHERE kind='NOTE'"), 0);
}

// A completed command has lost its recording but kept its words. Retrying it must go through the
// same row with the transcript in the job's metadata and no audio upload.
TEST_F(VoiceCommandTest, CompletedCommandIsRetriedAsATextJob) {
    // The job answers one poll before it completes, so this attempt passes through the polling
    // path as well.
    queue(job_after_polls(1, result_with(proposal_of(1), "  call mom ")));
    const std::string wav = record("command");
    auto first = stop_command_recording(services);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->transcript, "call mom");
    const std::string id = first->commandId;
    EXPECT_EQ(state_of(id), "completed");
    EXPECT_FALSE(exists(wav));
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes WHERE kind='NOTE'"), 1);

    // The recording is gone and the transcript stored: a text job with it, one generation on.
    net.server.clear_requests();
    queue(job_completed(result_with(proposal_of(1))));
    auto again = retry_command(services, id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->generation, 2);
    EXPECT_EQ(count_path("PUT", "/v1/commands/"), 1u);
    // A text job is complete with its PUT. An audio request here would mean that the retry still
    // took the path for recordings.
    EXPECT_EQ(count_path("POST", "/v1/commands/" + id + "/audio"), 0u);
    auto job = kesa::test::command_job(net.server, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->generation, 2);
    EXPECT_TRUE(job->audio.empty());
    auto metadata = parse_json(job->metadata).value();
    // The words come from the row, already trimmed: "  call mom " was recorded and "call mom" is
    // sent.
    EXPECT_EQ(metadata["transcript"], "call mom");
    EXPECT_EQ(metadata["mode"], "COMMAND");
    // The transcript a text job was run with is kept in edited_transcript of the hidden note.
    EXPECT_EQ(text("SELECT edited_transcript FROM note_text JOIN notes ON note_id=id WHERE "
                   "kind='COMMAND'"),
              "call mom");
    EXPECT_EQ(state_of(id), "completed");
    EXPECT_EQ(number("SELECT generation FROM commands"), 2);
}

// Sign-in and consent are checked when the recording stops. A refusal there must delete the file
// and leave neither a row nor a request behind.
TEST_F(VoiceCommandTest, RefusedBeforeAnyRowIsWritten) {
    struct Case {
        const char* name;
        bool signed_in;
        bool consent;
        const char* answer;
    };
    for (const auto& c :
         {Case{"signed out", false, true, "Sign in to process voice commands"},
          Case{"no consent", true, false, "Enable processing consent in Settings"}}) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy of the fixture's settings, so the missing device id of
        // the first case does not carry over into the consent case.
        auto changed = settings;
        if (!c.signed_in)
            changed.device_id.clear();
        changed.processing_consent = c.consent;
        ASSERT_TRUE(store::save_local_settings(*db, changed));
        const std::string wav = record("command");
        EXPECT_EQ(stop_command_recording(services).error(), c.answer);
        EXPECT_FALSE(exists(wav));
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM commands"), 0);
    EXPECT_TRUE(net.server.requests().empty());
    // The refusal also ended the recording, so another stop finds none active.
    EXPECT_EQ(stop_command_recording(services).error(), "No active recording");
}

}  // namespace
}  // namespace kesa::commands::test
