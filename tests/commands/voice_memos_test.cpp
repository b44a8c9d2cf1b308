// Voice memos on a scripted microphone against the fake server: the attachment is the answer
// whatever the transcription does later, and only a transcript with words is stored.
#include <gtest/gtest.h>

#include <thread>

#include "audio/fake_audio.hpp"
#include "commands/voice_memos.hpp"
#include "pipeline_fixture.hpp"
#include "store/notes.hpp"

namespace kesa::commands::test {
namespace {

class MemoTest : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        mic->one_device("k", "Desk Mic", audio::InputFormat{1, 16000, audio::SampleFormat::F32});
        env.host = mic;
        env.clock = std::make_shared<kesa::test::FakeClock>(/*frozen=*/true);
        services.spawn_detached = [this](std::function<void()> task) {
            tasks.emplace_back(std::move(task));
            return true;
        };
        auto note = store::insert_new_note(*db, "Memo note", std::nullopt);
        ASSERT_TRUE(note);
        note_id = note->id;
    }
    void TearDown() override { join(); }
    void join() {
        for (auto& t : tasks) t.join();
        tasks.clear();
    }
    std::string stop_memo() {
        EXPECT_TRUE(audio::start_recorder(*services.recorder,
                                          db->files_dir() / "audio" / "memo-1.wav", std::nullopt,
                                          nullptr, nullptr, env));
        auto stored = stop_memo_recording(services, note_id, std::nullopt);
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
        join();
        return stored ? stored->id : "";
    }

    std::shared_ptr<kesa::test::FakeAudioHost> mic = std::make_shared<kesa::test::FakeAudioHost>();
    audio::RecorderEnv env;
    std::vector<std::thread> tasks;
    std::string note_id;
};

TEST_F(MemoTest, TranscriptionOutcomes) {
    struct Case {
        const char* name;
        JobScript script;
        std::optional<std::string> transcript;
        size_t acks;
        size_t events;
    };
    const Case cases[] = {
        {"completed at once", kesa::test::job_completed(result_with(nullptr, " hello \n")), "hello",
         1, 1},
        {"silence", kesa::test::job_completed(result_with(nullptr, "   ")), std::nullopt, 1, 0},
        {"upload refused", kesa::test::job_failing(503, "busy"), std::nullopt, 0, 0},
        {"job failed", JobScript{{JobStep{.state = "failed", .status = 200, .detail = "",
                                          .delay_ms = 0, .raw_body = std::nullopt}},
                                 std::nullopt},
         std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net.server.clear_requests();
        events.clear();
        sync_wakes = 0;
        queue(c.script);
        const std::string id = stop_memo();
        EXPECT_EQ(text("SELECT transcript FROM audio_attachments WHERE id='" + id + "'"),
                  c.transcript);
        EXPECT_EQ(acks(), c.acks);
        EXPECT_EQ(events.size(), c.events);
        EXPECT_EQ(sync_wakes, 1 + static_cast<int>(c.events));
        EXPECT_EQ(polls(), 0u);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM commands"), 0);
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
