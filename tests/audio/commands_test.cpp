// The recording and audio-file commands as the page calls them: through the dispatcher, with
// their JSON arguments and answers, on a scripted microphone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/app_fixture.hpp"
#include "fake_audio.hpp"

namespace kesa::test {
namespace {

namespace fs = std::filesystem;

// Runs the recording commands against a fake host and clock placed in the state's recorder
// environment, so a test decides which samples arrive and how time passes.
class AudioCommandsTest : public AppFixture {
  protected:
    void SetUp() override {
        // The base set-up has to come first, since the lines after it write into state.
        AppFixture::SetUp();
        mic->one_device("k", "Desk Mic", audio::InputFormat{1, 16000, audio::SampleFormat::F32});
        state->recorder_env.host = mic;
        // With time standing still, a stopped recording reports a durationMs of exactly 0.
        state->recorder_env.clock = std::make_shared<FakeClock>(/*frozen=*/true);
    }
    // Ends a recording that a test left running, for instance after a failed assertion. With none
    // active the command still answers null, so it can be called every time.
    void TearDown() override { call("cancel_recording"); }

    // Shared with the recorder environment, so a test can deliver samples through the same host
    // the recorder uses.
    std::shared_ptr<FakeAudioHost> mic = std::make_shared<FakeAudioHost>();
};

TEST_F(AudioCommandsTest, MicrophoneTestFromStartToPreview) {
    EXPECT_EQ(call("list_audio_inputs"),
              ok(R"([{"id":"Desk Mic","name":"Desk Mic","isDefault":true}])"));

    auto started = call("start_recording", {{"kind", "test"}});
    ASSERT_TRUE(started.ok) << started.text;
    std::smatch m;
    // The answer is a JSON string, so its quotes are part of the match and the group takes the
    // bare path for the later calls.
    ASSERT_TRUE(
        std::regex_match(started.text, m, std::regex(R"re("(audio/test-[0-9a-f-]{36}\.wav)")re")))
        << started.text;
    const std::string relative = m[1];
    // Only one recording can run at a time, whatever its kind: a microphone test blocks a memo
    // too.
    EXPECT_EQ(call("start_recording", {{"kind", "memo"}}), err("Recording already in progress"));

    auto stopped = call("stop_mic_test");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    // This test delivers no samples, which is why the result is quiet.
    EXPECT_TRUE(std::regex_match(
        stopped.text, std::regex(R"(\{"path":")" + relative +
                                 R"(","durationMs":0,"waveform":\[.*\],"quiet":true\})")))
        << stopped.text;
    EXPECT_EQ(call("stop_mic_test"), err("No active recording"));

    // The finished test recording is readable without a library row: the bare header.
    auto url = call("read_audio_data_url", {{"relativePath", relative}});
    ASSERT_TRUE(url.ok) << url.text;
    // Base64 turns "RIF" into "UklG", and the top six bits of the next "F" give "R". The character
    // after that also depends on the byte following "RIFF", so the check stops here.
    EXPECT_TRUE(url.text.starts_with(R"("data:audio/wav;base64,UklGR)")) << url.text;
    EXPECT_EQ(call("read_audio_data_url", {{"relativePath", "audio/x.wav"}}),
              err("Unknown audio attachment"));
}

TEST_F(AudioCommandsTest, CancelAnswersNullAndRemovesTheFile) {
    EXPECT_EQ(call("cancel_recording"), ok("null"));
    auto started = call("start_recording", {{"kind", "memo"}});
    ASSERT_TRUE(started.ok) << started.text;
    // Parsing removes the JSON quotes, leaving a path that can be joined to the files folder.
    const std::string relative = Json::parse(started.text).get<std::string>();
    EXPECT_EQ(call("cancel_recording"), ok("null"));
    // The answer is null with or without a recording, so the missing file is what shows that the
    // cancel did its work.
    EXPECT_FALSE(fs::exists(state->db->files_dir() / relative));
}

TEST_F(AudioCommandsTest, RecorderEventsReachThePage) {
    auto clock = std::make_shared<FakeClock>();
    // Each tick of the fake clock feeds one sample, so the recording advances without a real
    // microphone.
    clock->on_tick = [&](int) { mic->deliver_samples<float>({0.25f}); };
    // Replaces the frozen clock from SetUp, under which the time limit could not be reached. It
    // must be in place before the recording starts.
    state->recorder_env.clock = clock;
    ASSERT_TRUE(call("start_recording", {{"kind", "command"}}).ok);
    // The time limit ends the recording on its own; its event comes after the file.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The test sends no stop command, so it polls the recorded events, with a deadline in real
    // time in case the limit event never comes.
    auto limit_seen = [&] {
        for (const auto& e : events->events())
            if (e.name == "kesa:recording-limit-reached")
                return true;
        return false;
    };
    while (!limit_seen()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Copied only after the limit event was seen, so the list holds the whole run from the first
    // level to the end.
    auto all = events->events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front().name, "kesa:recording-level");
    EXPECT_EQ(all.front().payload, R"({"level":0.5,"elapsedMs":33})");
    EXPECT_EQ(all.back().name, "kesa:recording-limit-reached");
    EXPECT_EQ(all.back().payload, R"({"kind":"command"})");
}

TEST_F(AudioCommandsTest, ArgumentsAreDecodedFirst) {
    // A missing, a wrongly typed and a null argument must each fail; the error texts are left
    // open.
    EXPECT_FALSE(call("start_recording").ok);
    EXPECT_FALSE(call("start_recording", {{"kind", 3}}).ok);
    EXPECT_FALSE(call("read_audio_data_url", {{"relativePath", nullptr}}).ok);
    // This argument is a proper string, so it passes decoding and is refused by the path check
    // instead.
    EXPECT_EQ(call("read_audio_data_url", {{"relativePath", "audio/../kesa.db"}}),
              err("Invalid audio path"));
}

}  // namespace
}  // namespace kesa::test
