// The recorder: one recording from one microphone, run on a thread of its own.
//
// run_recorder_thread opens a capture stream on the chosen input device, collects its samples in
// memory as mono floats at the device rate, reports a level about every 33 ms, stops when its
// stop flag is set or after 180000 ms, then converts the samples to 16 kHz and writes the WAV
// file. The stop flag is the only value it shares; chunks reach it from the driver's thread
// through a ChunkChannel. It takes no lock, and both callbacks run on its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_input.hpp"
#include "audio/chunk_channel.hpp"
#include "audio/ready_channel.hpp"
#include "audio/recorder_clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::audio {

inline constexpr std::chrono::milliseconds kTickSleep{33};
inline constexpr uint64_t kTimeLimitMs = 180000;

struct RecordingResult {
    std::string path;
    uint64_t duration_ms = 0;
    std::vector<uint16_t> waveform;
    bool quiet = true;
};

// {"path", "durationMs", "waveform", "quiet"} in this order.
Json recording_result_json(const RecordingResult& result);

using LevelCallback = std::function<void(float level, uint64_t elapsed_ms)>;
using LimitCallback = std::function<void()>;

struct RecorderInputs {
    std::filesystem::path path;               // the WAV file; its folder exists
    std::optional<std::string> selected_mic;  // a device name, or none for the default device
    std::shared_ptr<std::atomic<bool>> stop;
    ReadyChannel::Sender ready;
    LevelCallback on_level;
    LimitCallback on_limit;
    std::shared_ptr<AudioHost> host;
    std::shared_ptr<RecorderClock> clock;
};

// The thread's body. Sends exactly one ready message: success once the stream runs, or the
// start-up error text, which is then also the result.
std::expected<RecordingResult, Error> run_recorder_thread(RecorderInputs inputs);

// One chunk from the driver mixed to mono: frames averaged in single precision and clamped to
// [-1, 1] (NaN counts as 0). A partial frame at the end is ignored.
Chunk mix_to_mono(std::span<const std::byte> data, SampleFormat format, uint16_t channels);

// The stream's data callback: mixes the chunk and sends it unless it is empty.
void on_input_data(std::span<const std::byte> data, SampleFormat format, uint16_t channels,
                   const ChunkChannel::Sender& sender);

}  // namespace kesa::audio
