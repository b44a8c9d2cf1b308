// Voice commands and memos as the page runs them: through the dispatcher, recording a real WAV
// from a PulseAudio sine source (scripts/session starts the server), against the fake server.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/app_fixture.hpp"
#include "audio/pulse_input.hpp"
#include "fake_server/command_jobs.hpp"
#include "net/net_fixture.hpp"
#include "store/settings.hpp"
#include "support/shell_command.hpp"

namespace kesa::test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    return kesa::test::shell_output(command);
}

// Each test gets its own sine source, a signed-in device with consent and a database whose
// settings name that source as the microphone. Without a PulseAudio server the tests are skipped.
class VoiceTest : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        // The skip returns from SetUp before a module is loaded, so module_ stays empty and
        // TearDown has nothing to unload.
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "no PulseAudio server in this session";
        // On success pactl prints the index of the new module, which TearDown needs to unload it;
        // empty output means that loading failed.
        module_ = run("pactl load-module module-sine-source source_name=kesa_voice_sine "
                      "rate=48000 frequency=440 2>/dev/null");
        ASSERT_FALSE(module_.empty());
        state->recorder_env.host = audio::system_audio_host();
        auto inputs = parse_json(call("list_audio_inputs").text).value();
        // The id is looked up through the page's own call by matching the description, because the
        // settings store an id and not a name.
        for (const auto& input : inputs)
            if (input["name"].get<std::string>().find("Sine source") != std::string::npos)
                mic_ = input["id"].get<std::string>();
        ASSERT_FALSE(mic_.empty());
        auto settings = store::load_local_settings(*state->db).value();
        settings.server_url = net.server.origin();
        // The fixture's client keeps its wrapping key in a file: no Secret Service is asked.
        state->net = net.client;
        // Signing in must come before the save, since the saved settings carry the device id that
        // the commands read.
        settings.device_id = net.sign_in_device(*state->net);
        settings.processing_consent = true;
        settings.selected_mic = mic_;
        ASSERT_TRUE(store::save_local_settings(*state->db, settings));
        // Drops the sign-in traffic, so that a test starts with an empty request log.
        net.server.clear_requests();
    }
    // The recording is cancelled first, so a test that stopped at a failed assertion does not
    // still hold the source when its module is unloaded.
    void TearDown() override {
        if (state)
            call("cancel_recording");
        if (!module_.empty())
            run("pactl unload-module " + module_);
    }

    // Records for a moment; the relative path of the WAV being written.
    std::string record(const std::string& kind) {
        // The start is checked with EXPECT because ASSERT cannot be used in a function that
        // returns a value. A reply that is not JSON gives an empty path.
        auto started = call("start_recording", {{"kind", kind}});
        EXPECT_TRUE(started.ok) << started.text;
        // Real time has to pass here, as the audio comes from a live source; 400 ms leaves ample
        // room above the minimum size checked later.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return parse_json(started.text).value_or(Json("")).get<std::string>();
    }
    // Gives the first column of the first row. A failed statement, no row and an SQL NULL all read
    // as nullopt, and joining with || turns NULL if one part is NULL, hence the COALESCE calls in
    // the queries.
    std::optional<std::string> text(const std::string& sql) {
        auto guard = state->db->lock();
        auto stmt = guard->prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::nullopt;
        return stmt->opt_text(0);
    }

    NetFixture net;
    std::string module_;
    std::string mic_;
};

TEST_F(VoiceTest, VoiceCommandFromTheMicrophoneToAnAppliedNote) {
    // The first step answers the upload with "queued" and the default step completes the job at
    // the first poll, which is why one poll is expected below.
    JobScript script;
    JobStep queued;
    queued.state = "queued";
    script.steps = {queued, JobStep{}};
    script.result = Json{{"transcript", "  Create a note about milk "},
                         {"proposal", Json{{"status", "ready"},
                                           {"actions", {Json{{"type", "create_note"},
                                                             {"title", "Milk"}}}}}}};
    queue_command_job(net.server, script);
    const std::string wav = record("command");
    auto answer = call("stop_command_recording");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto result = parse_json(answer.text).value();
    // The spaces around the server's transcript are stripped before it is returned and stored.
    EXPECT_EQ(result["transcript"], "Create a note about milk");
    EXPECT_TRUE(result["outcome"].contains("applied"));
    ASSERT_EQ(result["displayChanges"].size(), 1u);
    EXPECT_EQ(result["displayChanges"][0]["title"], "Milk");

    const std::string id = result["commandId"].get<std::string>();
    auto job = command_job(net.server, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->file_name, "command.wav");
    EXPECT_EQ(job->polls, 1u);
    // The acknowledgement carries the generation of the command, 1 for a first attempt.
    EXPECT_EQ(job->acks, (std::vector<int64_t>{1}));
    // The uploaded file is the recording: a 16 kHz mono PCM WAV with audio in it.
    ASSERT_GT(job->audio.size(), 44u + 16000u / 10);
    // The size check above asks for more than the 44-byte header plus 1600 bytes, so a header
    // without sound would fail.
    EXPECT_EQ(job->audio.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(job->audio[22]), 1u);  // channels
    // The sample rate is little-endian from byte 24 on: 16000 is stored as 128 and 62, and 128 +
    // 62 * 256 = 16000. The two higher bytes are not looked at.
    EXPECT_EQ(static_cast<unsigned char>(job->audio[24]) |
                  static_cast<unsigned char>(job->audio[25]) << 8,
              16000);
    auto metadata = parse_json(job->metadata).value();
    // The words are not known when a recording is uploaded, so the metadata sends an empty
    // transcript.
    EXPECT_EQ(metadata["transcript"], "");
    EXPECT_EQ(metadata["mode"], "COMMAND");
    // Transcript stored, recording gone, the command applied.
    EXPECT_FALSE(fs::exists(state->db->files_dir() / wav));
    EXPECT_EQ(text("SELECT transcript||'|'||state||'|'||COALESCE(audio_path,'-') FROM commands"),
              "Create a note about milk|completed|-");
    // The hidden note of the command takes the transcript as its title, while the note that the
    // proposal created is a separate row of kind NOTE.
    EXPECT_EQ(text("SELECT title FROM notes WHERE kind='COMMAND'"), "Create a note about milk");
    EXPECT_EQ(text("SELECT title FROM notes WHERE kind='NOTE'"), "Milk");
    EXPECT_TRUE(reminder_woken());
    EXPECT_TRUE(sync_woken());
}

TEST_F(VoiceTest, FailedUploadKeepsTheRecordingForARetry) {
    queue_command_job(net.server, job_failing(503, "overloaded"));
    const std::string wav = record("command");
    // A 503 counts as a passing condition: the command waits for the connection, and its row keeps
    // the path that a retry reads from.
    EXPECT_EQ(call("stop_command_recording"), err("server returned 503: overloaded"));
    const std::string id = text("SELECT id FROM commands").value();
    EXPECT_EQ(text("SELECT state||'|'||audio_path FROM commands"), "waiting_connection|" + wav);
    ASSERT_TRUE(fs::exists(state->db->files_dir() / wav));
    // The fake server keeps the upload even when it answers with an error, so these bytes can be
    // compared with those of the retry.
    const auto first = command_job(net.server, id)->audio;

    queue_command_job(net.server,
                      job_completed(Json{{"transcript", "hello"},
                                         {"proposal", Json{{"status", "ready"},
                                                           {"actions", Json::array()}}}}));
    auto retried = call("retry_command", {{"commandId", id}});
    ASSERT_TRUE(retried.ok) << retried.text;
    auto job = command_job(net.server, id);
    // A retry raises the generation from 1 to 2 under the same command id and sends the same
    // bytes. The file goes only after the job has succeeded.
    EXPECT_EQ(job->generation, 2);
    EXPECT_EQ(job->audio, first);
    EXPECT_FALSE(fs::exists(state->db->files_dir() / wav));
    // Nothing left to send: no recording and the transcript... is there, so a text job.
    EXPECT_EQ(text("SELECT transcript||'|'||COALESCE(audio_path,'-') FROM commands"), "hello|-");
}

TEST_F(VoiceTest, SignedOutStopRemovesTheRecordingAndWritesNothing) {
    auto settings = store::load_local_settings(*state->db).value();
    // An empty device id means signed out. Recording can still start; the refusal comes at the
    // stop, which must then clean up the file.
    settings.device_id.clear();
    ASSERT_TRUE(store::save_local_settings(*state->db, settings));
    const std::string wav = record("command");
    EXPECT_EQ(call("stop_command_recording"), err("Sign in to process voice commands"));
    EXPECT_FALSE(fs::exists(state->db->files_dir() / wav));
    EXPECT_FALSE(text("SELECT id FROM commands"));
}

TEST_F(VoiceTest, MemoTranscriptReachesTheNoteAndItsSearchRow) {
    auto note = parse_json(call("create_note", {{"title", "Shopping"}}).text).value();
    const std::string note_id = note["id"].get<std::string>();
    // A memo job carries a null proposal: only its transcript is used, and that is expected to be
    // trimmed.
    queue_command_job(net.server,
                      job_after_polls(1, Json{{"transcript", "\n  buy oat milk  "},
                                              {"proposal", nullptr}}));
    const std::string wav = record("memo");
    // Forgets the wakes caused so far, so that the sync wake checked at the end belongs to the
    // memo.
    clear_wakes();
    auto stored = call("stop_memo_recording", {{"noteId", note_id}, {"afterBlockId", nullptr}});
    ASSERT_TRUE(stored.ok) << stored.text;
    auto attachment = parse_json(stored.text).value();
    EXPECT_EQ(attachment["audioPath"], wav);
    // The stop answers before the transcript exists; the words arrive later and are announced by
    // the event awaited below. The digest is 64 hex digits, the length of a SHA-256.
    EXPECT_TRUE(attachment["transcript"].is_null());
    EXPECT_EQ(attachment["audioSha256"].get<std::string>().size(), 64u);

    // One deadline of 20 seconds covers both the event and the acknowledgement.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events->events().empty() ||
           events->events().back().name != "kesa:library-changed") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no kesa:library-changed";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(events->events().back().payload,
              R"({"changedNotes":[")" + note_id + R"("],"eventsChanged":false})");
    EXPECT_EQ(text("SELECT transcript||'|'||revision FROM audio_attachments"), "buy oat milk|2");
    // A missing search row becomes an empty string, in which the words are not found, so the check
    // fails instead of reading an empty optional.
    EXPECT_NE(text("SELECT transcript FROM note_search WHERE note_id='" + note_id + "'")
                  .value_or("")
                  .find("buy oat milk"),
              std::string::npos);
    auto found = call("list_notes", {{"query", "oat"}, {"trash", false}});
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_NE(found.text.find(note_id), std::string::npos);
    // No command row and no history entry for a memo; the job was acknowledged.
    EXPECT_FALSE(text("SELECT id FROM commands"));
    // The acknowledgement follows the event.
    std::vector<CommandJob> jobs;
    // The loop goes on only while there is exactly one job without an acknowledgement. Any other
    // number of jobs ends it at once and is caught by the size check that follows.
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no acknowledgement";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        jobs = command_jobs(net.server);
    } while (jobs.size() == 1 && jobs[0].acks.empty());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].mode, "VOICE_NOTE");
    EXPECT_EQ(jobs[0].file_name, "memo.wav");
    EXPECT_EQ(jobs[0].acks, (std::vector<int64_t>{1}));
    EXPECT_TRUE(sync_woken());
}

TEST_F(VoiceTest, FailedStopFreesTheMicrophone) {
    const std::string wav = record("memo");
    // A stop whose arguments do not decode still ends the recording and leaves no file.
    auto failed = call("stop_memo_recording", {{"afterBlockId", nullptr}});
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(fs::exists(state->db->files_dir() / wav));
    // A second recording can start only if the failed stop has released the recorder. The sine
    // tone then has to register as sound, so "quiet" must be false.
    record("test");
    auto tested = call("stop_mic_test");
    ASSERT_TRUE(tested.ok) << tested.text;
    EXPECT_FALSE(parse_json(tested.text).value()["quiet"].get<bool>());
}

}  // namespace
}  // namespace kesa::test
