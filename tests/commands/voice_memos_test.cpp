// Voice memos on a scripted microphone against the fake server: the attachment is the answer
// whatever the transcription does later, only a transcript with words is stored, the poll loop
// pauses before each poll and gives up after thirty, and a memo removed meanwhile is no error.
#include <gtest/gtest.h>

#include <thread>

#include "commands/voice_memos.hpp"
#include "pipeline_fixture.hpp"
#include "store/notes.hpp"

namespace kesa::commands::test {
namespace {

class MemoTest : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // The transcription task is held until the test runs it.
        services.spawn_detached = [this](std::function<void()> task) {
            held.push_back(std::move(task));
            return true;
        };
        auto note = store::insert_new_note(*db, "Memo note", std::nullopt);
        ASSERT_TRUE(note);
        note_id = note->id;
    }
    void TearDown() override { transcribe(); }
    // Runs the held tasks, each on a thread of its own as the runtime would.
    void transcribe() {
        std::vector<std::thread> threads;
        for (auto& task : held) threads.emplace_back(std::move(task));
        held.clear();
        for (auto& t : threads) t.join();
    }
    // Records and stops a memo; its attachment id. The transcription is held.
    std::string stop_memo_held() {
        record("memo");
        auto stored = stop_memo_recording(services, note_id, std::nullopt);
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
        return stored ? stored->id : "";
    }
    std::string stop_memo() {
        std::string id = stop_memo_held();
        transcribe();
        return id;
    }
    std::optional<std::string> transcript_of(const std::string& id) {
        return text("SELECT transcript FROM audio_attachments WHERE id='" + id + "'");
    }

    std::vector<std::function<void()>> held;
    std::string note_id;
};

TEST_F(MemoTest, TranscriptionOutcomes) {
    JobStep queued;
    queued.state = "queued";
    JobStep poll_503;
    poll_503.status = 503;
    poll_503.detail = "busy";
    struct Case {
        const char* name;
        JobScript script;
        std::optional<std::string> transcript;
        size_t polls;
        size_t acks;
        size_t events;
    };
    const Case cases[] = {
        {"completed at once", kesa::test::job_completed(result_with(nullptr, " hello \n")), "hello",
         0, 1, 1},
        {"after two polls", kesa::test::job_after_polls(2, result_with(nullptr, "later")), "later",
         2, 1, 1},
        {"silence", kesa::test::job_completed(result_with(nullptr, "   ")), std::nullopt, 0, 1, 0},
        {"no transcript", kesa::test::job_completed(Json::object()), std::nullopt, 0, 1, 0},
        {"upload refused", kesa::test::job_failing(503, "busy"), std::nullopt, 0, 0, 0},
        {"job failed",
         JobScript{{JobStep{.state = "failed",
                            .status = 200,
                            .detail = "",
                            .delay_ms = 0,
                            .raw_body = std::nullopt}},
                   std::nullopt},
         std::nullopt, 0, 0, 0},
        {"poll refused", JobScript{{queued, poll_503}, std::nullopt}, std::nullopt, 1, 0, 0},
        // Thirty polls of a job that stays queued, then the task gives up unacknowledged.
        {"stays queued", JobScript{{queued}, std::nullopt}, std::nullopt, kMaxMemoPolls, 0, 0},
        // The thirtieth poll's answer is still read.
        {"completed at the last poll",
         kesa::test::job_after_polls(kMaxMemoPolls, result_with(nullptr, "just in time")),
         "just in time", kMaxMemoPolls, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net.server.clear_requests();
        events.clear();
        pauses.clear();
        sync_wakes = 0;
        queue(c.script);
        const std::string id = stop_memo();
        EXPECT_EQ(transcript_of(id), c.transcript);
        EXPECT_EQ(polls(), c.polls);
        EXPECT_EQ(acks(), c.acks);
        EXPECT_EQ(events.size(), c.events);
        EXPECT_EQ(sync_wakes, 1 + static_cast<int>(c.events));
        // One pause of 400 ms before each poll, none after the last.
        ASSERT_EQ(pauses.size(), c.polls);
        for (size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_EQ(pauses[i].length, kMemoPollPause);
            EXPECT_EQ(pauses[i].polls_before, i);
        }
    }
    // Memos have no command rows; each poll waited ten seconds at most on the server.
    EXPECT_EQ(number("SELECT COUNT(*) FROM commands"), 0);
    for (const auto& r : net.server.requests()) {
        if (r.method == "GET") {
            EXPECT_EQ(r.target.substr(r.target.find('?')), "?wait=10");
        }
    }
}

TEST_F(MemoTest, MemoRemovedOrNoteDeletedMeanwhile) {
    // The attachment row is gone when the transcript arrives: nothing is written, yet the page
    // is told and sync is woken as for a stored transcript.
    queue(kesa::test::job_completed(result_with(nullptr, "gone")));
    const std::string removed = stop_memo_held();
    run("DELETE FROM audio_attachments WHERE id=?1", removed);
    sync_wakes = 0;
    transcribe();
    EXPECT_EQ(number("SELECT COUNT(*) FROM audio_attachments"), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "kesa:library-changed");
    EXPECT_EQ(events[0].second, R"({"changedNotes":[")" + note_id + R"("],"eventsChanged":false})");
    EXPECT_EQ(sync_wakes, 1);
    EXPECT_EQ(acks(), 1u);

    // The note was moved to the trash: its memo still gets the transcript, and its search row.
    queue(kesa::test::job_completed(result_with(nullptr, "oat milk")));
    const std::string kept = stop_memo_held();
    run("UPDATE notes SET deleted_at=5 WHERE id=?1", note_id);
    transcribe();
    EXPECT_EQ(transcript_of(kept), "oat milk");
    EXPECT_EQ(number("SELECT revision FROM audio_attachments WHERE id='" + kept + "'"), 2);
    EXPECT_NE(text("SELECT transcript FROM note_search WHERE note_id='" + note_id + "'")
                  .value_or("")
                  .find("oat milk"),
              std::string::npos);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(MemoTest, StoredMemoAnswersWithoutTranscriptionWhenNotAllowed) {
    settings.processing_consent = false;
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    const std::string id = stop_memo();
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(net.server.requests().empty());
    EXPECT_EQ(sync_wakes, 1);
}

}  // namespace
}  // namespace kesa::commands::test
