// The recorder thread's body, run on the test thread with a scripted device and clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/recorder.hpp"
#include "audio/wav_file.hpp"
#include "fake_audio.hpp"
#include "support/temp_dir.hpp"

namespace kesa::audio {
namespace {

using test::FakeAudioHost;
using test::FakeClock;

// Runs the recorder's whole body synchronously and checks the levels, file, result and ready
// message it produces. The fake clock drives everything: each sleep moves time on by one tick and
// calls on_tick, where a test delivers samples, raises a stream error or sets the stop flag. The
// recorder then handles what arrived and reports a level, so a run needs no real time and gives
// the same outcome each time. The fixture shares host, clock and stop flag with the recorder and
// collects the callbacks. A run without a stop goes on to the time limit.
constexpr InputFormat kMono16k{1, 16000, SampleFormat::F32};

struct Level {
    float level;
    // Milliseconds since the recording began, not the clock's own reading, which starts at 1000.
    uint64_t elapsed;
};

class RecorderTest : public ::testing::Test {
  protected:
    // The member initialisers have already created host when this body runs.
    RecorderTest() { host->one_device("mic-key", "Mic", kMono16k); }

    // Runs a recording to its end; the ready message lands in `ready`.
    std::expected<RecordingResult, Error> run(std::optional<std::string> mic = std::nullopt) {
        auto [sender, receiver] = ReadyChannel::make();
        RecorderInputs in{path,
                          std::move(mic),
                          stop,
                          std::move(sender),
                          [this](float l, uint64_t e) {
                              levels.push_back({l, e});
                          },
                          [this] {
                              ++limit_calls;
                              // The size is taken at the moment of the call, so a test can tell
                              // whether the file was complete before the limit was announced. A
                              // missing file counts as 0.
                              limit_saw_file_size = std::filesystem::exists(path)
                                                        ? std::filesystem::file_size(path)
                                                        : 0;
                          },
                          host,
                          clock};
        // Blocks until the stop flag or the time limit ends the recording. The flag is not reset
        // here, so a test that runs twice has to clear it itself.
        auto result = run_recorder_thread(std::move(in));
        // No waiting is needed: the body has returned, so its message is either there already or
        // will not come.
        ready = receiver.wait_for(std::chrono::milliseconds(0));
        return result;
    }

    std::string file() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Decodes the little-endian samples after the header. A missing or header-only file gives an
    // empty list.
    std::vector<int16_t> file_samples() const {
        std::string bytes = file();
        std::vector<int16_t> out;
        for (size_t i = kWavHeaderSize; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                               (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        return out;
    }
    // Keeps three outcomes apart: no message at all, a successful start as an empty string, and a
    // failed start as its error text.
    std::string ready_error() const {
        auto* m = std::get_if<ReadyMessage>(&ready);
        if (!m)
            return "<no message>";
        return *m ? "" : m->error();
    }

    test::TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::filesystem::path path = dir / "rec.wav";
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<Level> levels;
    int limit_calls = 0;
    uintmax_t limit_saw_file_size = 0;
    ReadyChannel::Outcome ready = ReadyChannel::TimedOut{};
};

TEST_F(RecorderTest, ChoosesTheNamedDeviceElseTheDefault) {
    host->devices = std::vector<InputDevice>{
        {"k-unnamed", std::nullopt}, {"k-a", "Mic A"}, {"k-a2", "Mic A"}, {"k-b", "mic b"}};
    host->default_device = InputDevice{"k-default", "Default"};
    // The fake host refuses the format of a key it does not know, so even devices that must not be
    // chosen get one. A wrong choice then shows up as a wrong key instead of a start-up error.
    for (auto key : {"k-a", "k-a2", "k-b", "k-default", "k-unnamed"})
        host->formats.emplace(key, kMono16k);
    struct Case {
        std::optional<std::string> wanted;
        bool listing_fails;
        std::string opened;
    };
    // Names must match exactly, including case and trailing spaces, and the first of two equal
    // names wins. An empty name does not select the unnamed device. A failed listing falls back to
    // the default instead of ending the recording.
    for (const auto& c : std::vector<Case>{{"Mic A", false, "k-a"},
                                           {"mic a", false, "k-default"},
                                           {"Mic A ", false, "k-default"},
                                           {"mic b", false, "k-b"},
                                           {"Nope", false, "k-default"},
                                           {"", false, "k-default"},
                                           {std::nullopt, false, "k-default"},
                                           {"Mic A", true, "k-default"}}) {
        auto devices = host->devices;
        if (c.listing_fails)
            host->devices = std::unexpected(Error{"listing failed"});
        // With the flag already set the recorder still opens the device, which records the key,
        // and then ends without a tick.
        stop->store(true);
        auto r = run(c.wanted);
        host->devices = devices;
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(host->opened_key, c.opened) << c.wanted.value_or("<none>");
    }
}

TEST_F(RecorderTest, StartUpFailuresReachTheReadyMessageAndTheResult) {
    struct Case {
        const char* what;
        std::function<void(FakeAudioHost&)> setup;
        std::string text;
    };
    std::vector<Case> cases{
        {"no device",
         [](FakeAudioHost& h) {
             // The listed device has another name than the requested "Mic" and the default is
             // removed, so both ways to find a device fail.
             h.devices = std::vector<InputDevice>{{"other", "Other"}};
             h.default_device.reset();
         },
         "No microphone input device found"},
        {"format unreadable",
         [](FakeAudioHost& h) { h.formats["mic-key"] = std::unexpected(Error{"no format"}); },
         "Audio config error: no format"},
        {"i8",
         [](FakeAudioHost& h) {
             h.formats["mic-key"] = InputFormat{1, 16000, SampleFormat::I8};
         },
         "Unsupported sample format: I8"},
        {"u8",
         [](FakeAudioHost& h) {
             h.formats["mic-key"] = InputFormat{1, 16000, SampleFormat::U8};
         },
         "Unsupported sample format: U8"},
        {"f64",
         [](FakeAudioHost& h) {
             h.formats["mic-key"] = InputFormat{1, 16000, SampleFormat::F64};
         },
         "Unsupported sample format: F64"},
        {"open", [](FakeAudioHost& h) { h.open_error = "busy"; },
         "Failed to open microphone stream: busy"},
        {"start", [](FakeAudioHost& h) { h.start_error = "denied"; },
         "Failed to start microphone: denied"},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps one failure from leaking into the next. The check after
        // the loop looks at the last host, so the "start" case has to stay last.
        host = std::make_shared<FakeAudioHost>();
        host->one_device("mic-key", "Mic", kMono16k);
        c.setup(*host);
        auto r = run("Mic");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text, c.text) << c.what;
        EXPECT_EQ(ready_error(), c.text) << c.what;
        EXPECT_TRUE(levels.empty()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    // A stream that opened but would not start is closed again.
    EXPECT_EQ(host->closes.load(), 1);
}

TEST_F(RecorderTest, TicksReportLevelsAndTheFileHoldsTheSamples) {
    // Three ticks: loud, nothing, soft; the stop is seen at the top of the fourth.
    clock->on_tick = [&](int tick) {
        if (tick == 1)
            host->deliver_samples<float>({0.1f, -0.25f, 0.2f});
        if (tick == 3) {
            // Two chunks in one tick share one level. The largest magnitude is 0.04, so the level
            // is sqrt(0.04) = 0.2 and the waveform point is 0.04 * 32767 = 1310.68, cut to 1310.
            host->deliver_samples<float>({0.01f});
            host->deliver_samples<float>({-0.04f, 0.0f});
            // The flag is set during the third sleep, yet that tick's samples and level are still
            // expected.
            stop->store(true);
        }
    };
    auto r = run();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(ready_error(), "");
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_FLOAT_EQ(levels[0].level, 0.5f);
    EXPECT_EQ(levels[0].elapsed, 33u);
    EXPECT_FLOAT_EQ(levels[1].level, 0.0f);
    EXPECT_EQ(levels[1].elapsed, 66u);
    EXPECT_FLOAT_EQ(levels[2].level, 0.2f);
    EXPECT_EQ(levels[2].elapsed, 99u);
    EXPECT_EQ(r->duration_ms, 99u);
    EXPECT_EQ(r->waveform, (std::vector<uint16_t>{8191, 0, 1310}));
    EXPECT_FALSE(r->quiet);
    EXPECT_EQ(r->path, path.string());
    // The device already runs at 16 kHz, so samples are only scaled and truncated: 0.1 * 32767 =
    // 3276.7 becomes 3276. Delivery order is kept across chunks.
    EXPECT_EQ(file_samples(), (std::vector<int16_t>{3276, -8191, 6553, 327, -1310, 0}));
    EXPECT_EQ(limit_calls, 0);
    EXPECT_EQ(host->opened_format.sample_rate, 16000u);
}

TEST_F(RecorderTest, StopBeforeTheFirstTickRecordsNothing) {
    stop->store(true);
    auto r = run();
    ASSERT_TRUE(r);
    EXPECT_TRUE(levels.empty());
    EXPECT_EQ(r->duration_ms, 0u);
    EXPECT_TRUE(r->waveform.empty());
    // Without any tick the peak stays 0, which counts as quiet, and a valid file with no samples
    // is still written.
    EXPECT_TRUE(r->quiet);
    auto header = wav_header(0);
    EXPECT_EQ(file(), std::string(header.begin(), header.end()));
}

TEST_F(RecorderTest, SilentDeviceGivesZeroPointsAndAQuietEmptyFile) {
    clock->on_tick = [&](int tick) {
        if (tick == 10)
            stop->store(true);
    };
    auto r = run();
    ASSERT_TRUE(r);
    // Ticks without data add a zero point each, so the waveform keeps pace with time even when the
    // device sends nothing.
    EXPECT_EQ(r->waveform, std::vector<uint16_t>(10, 0));
    EXPECT_TRUE(r->quiet);
    EXPECT_EQ(file().size(), kWavHeaderSize);
    EXPECT_EQ(r->duration_ms, 330u);
}

TEST_F(RecorderTest, DurationIsClockTimeNotSampleCount) {
    // The device delivers far less than real time, and the clock jumps while the file closes.
    host->after_close = [&] { clock->advance(std::chrono::milliseconds(7)); };
    clock->on_tick = [&](int tick) {
        host->deliver_samples<float>({0.5f});
        if (tick == 4)
            stop->store(true);
    };
    auto r = run();
    ASSERT_TRUE(r);
    // The four ticks give 132 ms and the 7 ms added on closing make 139, so the end time is read
    // after the stream is closed. Four samples at 16 kHz would be only a quarter of a millisecond.
    EXPECT_EQ(r->duration_ms, 4 * 33u + 7);
    EXPECT_EQ(file_samples().size(), 4u);
}

TEST_F(RecorderTest, QuietThresholdUsesTheTickPeaks) {
    for (auto [peak, quiet] :
         std::vector<std::pair<float, bool>>{{0.015f, false}, {0.0149f, true}}) {
        *stop = false;
        levels.clear();
        clock->on_tick = [&, peak = peak](int) {
            // The sample is negative, so the peak has to be taken from the magnitude.
            host->deliver_samples<float>({-peak});
            stop->store(true);
        };
        auto r = run();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->quiet, quiet) << peak;
    }
}

TEST_F(RecorderTest, ChunksLeftAtTheEndAreKeptButDoNotCountAsPeak) {
    const float tail[] = {0.9f, -0.9f};
    auto tail_bytes = std::as_bytes(std::span(tail));
    // The fake stream hands these bytes over inside close(), while its data callback is still set
    // and after the last tick.
    host->deliver_on_close.assign(tail_bytes.begin(), tail_bytes.end());
    clock->on_tick = [&](int) {
        host->deliver_samples<float>({0.001f});
        stop->store(true);
    };
    auto r = run();
    ASSERT_TRUE(r);
    // Counting the tail's 0.9 would make the recording loud; only the 0.001 from the tick decides.
    EXPECT_TRUE(r->quiet);
    EXPECT_EQ(r->waveform, (std::vector<uint16_t>{32}));
    EXPECT_EQ(file_samples(), (std::vector<int16_t>{32, 29490, -29490}));
}

TEST_F(RecorderTest, TimeLimitEndsTheRecordingAfterTheFileIsWritten) {
    // Nothing sets the stop flag, so only the time limit can end this run.
    clock->on_tick = [&](int) { host->deliver_samples<float>({0.5f, -0.5f}); };
    auto r = run();
    ASSERT_TRUE(r);
    ASSERT_FALSE(levels.empty());
    // 5455 ticks of 33 ms reach 180015 ms; the one before is still below the limit.
    EXPECT_EQ(levels.size(), 5455u);
    EXPECT_EQ(levels.back().elapsed, 180015u);
    // The tick before ends at 5454 * 33 = 179982 ms, so the limit is noticed at the first tick
    // that reaches 180000.
    EXPECT_LT(levels[levels.size() - 2].elapsed, 180000u);
    EXPECT_EQ(limit_calls, 1);
    // Two samples of two bytes in each of the 5455 ticks, plus the header: the callback already
    // finds the full file.
    EXPECT_EQ(limit_saw_file_size, kWavHeaderSize + 2 * 2 * 5455);
    EXPECT_EQ(r->duration_ms, 180015u);
    // Only the first 4000 ticks are described, reduced to 120 points.
    EXPECT_EQ(r->waveform, std::vector<uint16_t>(120, 16383));
}

TEST_F(RecorderTest, TimeLimitWithAnUnwritableFileReportsTheWriteFailureOnly) {
    // The directory is missing, but this only matters when the file is written at the end, so the
    // start is still reported as a success.
    path = dir / "gone" / "rec.wav";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(ready_error(), "");
    // The limit was reached, but its callback is held back because there is no finished file to
    // announce.
    EXPECT_EQ(limit_calls, 0);
}

TEST_F(RecorderTest, StreamErrorIsWrittenToStandardErrorAndTheRecordingGoesOn) {
    clock->on_tick = [&](int tick) {
        if (tick == 1)
            host->deliver_samples<float>({0.3f});
        if (tick == 2)
            host->fail_stream("device unplugged");
        if (tick == 5)
            stop->store(true);
    };
    testing::internal::CaptureStderr();
    auto r = run();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    // The whole captured text is compared, so a repeated message or any other output would fail as
    // well.
    EXPECT_EQ(err, "Audio capture stream error: device unplugged\n");
    EXPECT_EQ(levels.size(), 5u);
    EXPECT_EQ(r->duration_ms, 165u);
}

TEST_F(RecorderTest, MultiChannelDeviceAtFortyEightKilohertz) {
    // Replaces the fixture's host. This works because run() passes on whichever host is set when
    // it is called.
    host = std::make_shared<FakeAudioHost>();
    host->one_device("k", "Stereo", InputFormat{2, 48000, SampleFormat::I16});
    clock->on_tick = [&](int tick) {
        // 4800 stereo frames are a tenth of a second at 48 kHz, more than the tick's 33 ms. Two
        // ticks give 9600 frames, which become 9600 / 3 = 3200 mono samples.
        host->deliver_samples<int16_t>(std::vector<int16_t>(2 * 4800, 16384));
        if (tick == 2)
            stop->store(true);
    };
    auto r = run();
    ASSERT_TRUE(r);
    EXPECT_EQ(host->opened_format.channels, 2);
    auto samples = file_samples();
    ASSERT_EQ(samples.size(), 3200u);
    // The index is halfway through, where the two deliveries meet, so a gap or a dip at the seam
    // would show.
    EXPECT_EQ(samples[1600], 16383);
}

TEST(RecordingResultJson, KeysInOrder) {
    RecordingResult r{"audio/x.wav", 1234, {0, 812, 4096}, true};
    // Comparing the text rather than parsed values fixes the key order, the spelling of the keys
    // and the absence of spaces.
    EXPECT_EQ(to_json_text(recording_result_json(r)),
              R"({"path":"audio/x.wav","durationMs":1234,"waveform":[0,812,4096],"quiet":true})");
    // An empty waveform must appear as an empty array and not be left out.
    RecordingResult empty{"p", 0, {}, false};
    EXPECT_EQ(to_json_text(recording_result_json(empty)),
              R"({"path":"p","durationMs":0,"waveform":[],"quiet":false})");
}

}  // namespace
}  // namespace kesa::audio
