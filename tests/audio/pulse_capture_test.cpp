// Capture through a real PulseAudio server (scripts/session starts one): a sine source of known
// amplitude gives a recording with a predictable level; skipped when no server is configured.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/pulse_input.hpp"
#include "audio/recording_control.hpp"
#include "audio/wav_file.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace kesa::audio {
namespace {

namespace fs = std::filesystem;

// Records from sine sources loaded into a running sound server and checks levels, waveform and
// file against the known amplitude. A test loads a source with pactl, looks up its display name,
// starts a recorder on that name, waits for level calls and then stops the recorder. The source
// must be loaded before the lookup, and the tick counter must outlive the recording, because the
// level callback keeps its address. Waiting on counted ticks instead of fixed sleeps makes the
// tests tolerate a slow machine. Changes to the server's modules and default source are undone by
// destructors.
std::string run(const std::string& command) {
    return kesa::test::shell_output(command);
}

// A sine source loaded for one test and unloaded after it.
class SineSource {
  public:
    // On success pactl prints the index of the new module, which unloading needs later. Its error
    // text is discarded, so a failed load leaves the string empty and loaded() reports false.
    SineSource(const std::string& name, int rate) {
        module_ = run("pactl load-module module-sine-source source_name=" + name +
                      " rate=" + std::to_string(rate) + " frequency=440 2>/dev/null");
    }
    ~SineSource() {
        if (!module_.empty())
            run("pactl unload-module " + module_);
    }
    bool loaded() const { return !module_.empty(); }

  private:
    std::string module_;
};

// Counts the recorder's level calls so a test can wait for ticks instead of guessing times.
class Ticks {
  public:
    // The lock covers the counters because the test thread reads them while a recording is
    // running. A sine at half scale has a level of about 0.71 and silence has 0, so 0.5 separates
    // them clearly.
    LevelCallback callback() {
        return [this](float level, uint64_t) {
            std::lock_guard lock(mutex_);
            ++count_;
            if (level > 0.5f)
                ++loud_;
            max_level_ = std::max(max_level_, level);
            changed_.notify_all();
        };
    }
    // Waits (generously) until n ticks, or n loud ones, have come.
    bool wait(int n, bool loud = false) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock before waiting, so ticks that came earlier count
        // too. n is a total since construction, not a number of further ticks. After 30 seconds
        // without success the result is false.
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return (loud ? loud_ : count_) >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    float max_level() {
        std::lock_guard lock(mutex_);
        return max_level_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    int loud_ = 0;
    float max_level_ = 0;
};

class PulseCaptureTest : public ::testing::Test {
  protected:
    // Skipping here keeps the test body from running at all.
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set";
    }
    // Members are constructed before SetUp, so the host is created even for a test that is then
    // skipped.
    std::shared_ptr<AudioHost> host = make_pulse_audio_host();
    test::TempDir dir;
};

// Returns the full name of the first device whose name contains the text, in the form the recorder
// is asked for. A failed listing and a missing match both give an empty string, which callers must
// check.
std::string find_name(AudioHost& host, const std::string& description) {
    auto devices = host.input_devices();
    if (!devices)
        return {};
    for (auto& d : *devices)
        if (d.name && d.name->find(description) != std::string::npos)
            return *d.name;
    return {};
}

TEST_F(PulseCaptureTest, ListsSourcesWithoutMonitorsAndKnowsTheDefault) {
    SineSource sine("kesa_test_sine_list", 48000);
    ASSERT_TRUE(sine.loaded());
    auto inputs = list_audio_inputs(*host);
    bool found = false;
    for (auto& input : inputs) {
        EXPECT_EQ(input.id, input.name);
        // The server describes the monitor of an output as "Monitor of" followed by the output's
        // description.
        EXPECT_EQ(input.name.find("Monitor of"), std::string::npos) << input.name;
        if (input.name.find("Sine source") != std::string::npos)
            found = true;
    }
    EXPECT_TRUE(found);
    auto device = host->default_input_device();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->name);

    auto sine_name = find_name(*host, "Sine source");
    ASSERT_FALSE(sine_name.empty());
    auto devices = host->input_devices();
    ASSERT_TRUE(devices);
    for (auto& d : *devices) {
        // A device without a name compares unequal to any string and is passed over as well.
        if (d.name != sine_name)
            continue;
        auto format = host->default_input_format(d);
        ASSERT_TRUE(format) << format.error().text;
        // The rate is the one the module was loaded with, so the format comes from the source
        // itself and not from a fixed default.
        EXPECT_EQ(format->sample_rate, 48000u);
        EXPECT_EQ(format->channels, 1);
        EXPECT_EQ(format->sample_format, SampleFormat::F32);
    }
}

TEST_F(PulseCaptureTest, RecordsTheSelectedSourceAtItsRateAndWritesSixteenKilohertz) {
    SineSource sine("kesa_test_sine_rec", 48000);
    ASSERT_TRUE(sine.loaded());
    auto name = find_name(*host, "Sine source");
    ASSERT_FALSE(name.empty());

    Ticks ticks;
    RecorderSlot slot;
    auto path = dir / "sine.wav";
    auto started = start_recorder(slot, path, name, ticks.callback(), nullptr, {.host = host});
    ASSERT_TRUE(started) << started.error().text;
    // Stopping after loud ticks, not just any ticks, makes sure that sound has arrived before the
    // result is judged.
    ASSERT_TRUE(ticks.wait(2, /*loud=*/true));
    auto result = stop_recorder(slot);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(result->quiet);
    EXPECT_GT(result->duration_ms, 0u);
    // The source plays at half scale: level sqrt(0.5), waveform points near 16383.
    EXPECT_NEAR(ticks.max_level(), 0.7071f, 0.02f);
    ASSERT_FALSE(result->waveform.empty());
    // Half of 32767 is about 16383; the tolerance of 400 is roughly 1.2% of full scale.
    EXPECT_NEAR(*std::max_element(result->waveform.begin(), result->waveform.end()), 16383, 400);

    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(bytes.size(), kWavHeaderSize);
    // Building the header from the actual file size checks that the stored lengths agree with the
    // bytes that follow.
    auto header = wav_header(static_cast<uint32_t>(bytes.size() - kWavHeaderSize));
    EXPECT_EQ(bytes.substr(0, kWavHeaderSize), std::string(header.begin(), header.end()));
    int peak = 0;
    for (size_t i = kWavHeaderSize; i + 1 < bytes.size(); i += 2) {
        int v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                     (static_cast<uint8_t>(bytes[i + 1]) << 8));
        peak = std::max(peak, std::abs(v));
    }
    // The file holds resampled audio, so this also shows that going from 48 to 16 kHz leaves the
    // 440 Hz tone at its strength.
    EXPECT_NEAR(peak, 16383, 400);
}

// The system's default source set to the monitor of the session's silent output for one test.
class MonitorAsDefault {
  public:
    // The old default is read in the initialiser, before set() replaces it, so the destructor can
    // restore it.
    MonitorAsDefault() : saved_(run("pactl get-default-source 2>/dev/null")) { set(); }
    // Again after a source was added, in case the server moved the default to it.
    void set() { run("pactl set-default-source kesa_null.monitor 2>/dev/null"); }
    ~MonitorAsDefault() {
        if (!saved_.empty())
            run("pactl set-default-source " + saved_ + " 2>/dev/null");
    }
    // set() hides its errors, so the server is asked what the default really is.
    bool active() const { return run("pactl get-default-source 2>/dev/null") == "kesa_null.monitor"; }

  private:
    std::string saved_;
};

// A monitor (system audio) is never recorded as the microphone: with a monitor as the default,
// the first real input is used, and without one there is no microphone.
TEST_F(PulseCaptureTest, AMonitorAsDefaultIsNeverRecorded) {
    // Declared before the sine source so that it is destroyed after it: the source is unloaded
    // first, then the old default is restored.
    MonitorAsDefault monitor;
    ASSERT_TRUE(monitor.active());
    {
        EXPECT_FALSE(host->default_input_device().has_value());
        for (auto& input : list_audio_inputs(*host)) EXPECT_FALSE(input.is_default) << input.name;
        Ticks ticks;
        RecorderSlot slot;
        // The unknown name forces the fallback to the default device, which is the path under
        // test.
        auto started = start_recorder(slot, dir / "none.wav", "no such microphone",
                                      ticks.callback(), nullptr, {.host = host});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text, "No microphone input device found");
    }

    SineSource sine("kesa_test_sine_default", 16000);
    ASSERT_TRUE(sine.loaded());
    // Loading the source may have changed the default, which would let the next checks pass
    // without a monitor in place.
    monitor.set();
    ASSERT_TRUE(monitor.active());
    auto device = host->default_input_device();
    ASSERT_TRUE(device && device->name);
    EXPECT_EQ(*device->name, find_name(*host, "Sine source"));
    Ticks ticks;
    RecorderSlot slot;
    auto started = start_recorder(slot, dir / "default.wav", "no such microphone", ticks.callback(),
                                  nullptr, {.host = host});
    ASSERT_TRUE(started) << started.error().text;
    // The monitor of a silent output never gets loud, so recording it would end in a timeout here.
    // A failed expectation still lets the recorder be stopped below.
    EXPECT_TRUE(ticks.wait(2, /*loud=*/true)) << "recorded the silent monitor";
    auto result = stop_recorder(slot);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(result->quiet);
}

TEST_F(PulseCaptureTest, SourceRemovedDuringRecordingIsReportedAndTheRecordingGoesOn) {
    // Held by pointer so that the source can be unloaded in the middle of the recording.
    auto sine = std::make_unique<SineSource>("kesa_test_sine_gone", 16000);
    ASSERT_TRUE(sine->loaded());
    auto name = find_name(*host, "Sine source");
    ASSERT_FALSE(name.empty());
    Ticks ticks;
    RecorderSlot slot;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(
        start_recorder(slot, dir / "gone.wav", name, ticks.callback(), nullptr, {.host = host}));
    ASSERT_TRUE(ticks.wait(3));
    sine.reset();
    // The target is counted from the current total, so five more ticks must come after the source
    // is gone.
    ASSERT_TRUE(ticks.wait(ticks.count() + 5));
    auto result = stop_recorder(slot);
    // Read only after the recorder has stopped, so messages written up to its end are included.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_NE(err.find("Audio capture stream error: "), std::string::npos) << err;
}

}  // namespace
}  // namespace kesa::audio
