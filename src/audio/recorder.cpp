/*
 * Turns one run of a capture stream into a WAV file and a summary of it. The driver's callback
 * converts each block to mono and pushes it into a channel; the recording loop drains that channel
 * once per tick, so the sample buffer, the waveform points and the peaks belong to the recording
 * thread alone. The order at the end matters: the stream is closed, the channel is drained once
 * more, and only then are the samples resampled and written.
 */
#include "audio/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "audio/resample.hpp"
#include "audio/wav_file.hpp"
#include "audio/waveform.hpp"

namespace kesa::audio {

namespace {

class SteadyClock final : public RecorderClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

// Copies the bytes rather than casting the pointer: a byte span promises no alignment for T, and a
// cast would break the aliasing rules.
template <class T>
T load(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Integer formats are divided by the size of their negative half, so I16 -32768 gives -1.0 and
// 16384 gives 0.5. U16 has its silence at 32768, which is subtracted first, so 49152 also gives
// 0.5. Floats pass unchanged and may be out of range or NaN, which mix_frames handles.
template <SampleFormat F>
float sample_value(const std::byte* at) {
    if constexpr (F == SampleFormat::F32) {
        return load<float>(at);
    } else if constexpr (F == SampleFormat::I16) {
        return static_cast<float>(load<int16_t>(at)) * (1.0f / 32768.0f);
    } else if constexpr (F == SampleFormat::U16) {
        return (static_cast<float>(load<uint16_t>(at)) - 32768.0f) * (1.0f / 32768.0f);
    } else {
        static_assert(F == SampleFormat::I32);
        return static_cast<float>(load<int32_t>(at)) * (1.0f / 2147483648.0f);
    }
}

// channels must not be 0, as it divides both the block size and the sum; mix_to_mono checks that.
// Ten bytes of stereo I16 give 10 / 4 = 2 frames, and the last two bytes are not read.
template <SampleFormat F>
Chunk mix_frames(std::span<const std::byte> data, uint16_t channels) {
    constexpr size_t size = F == SampleFormat::F32 || F == SampleFormat::I32 ? 4 : 2;
    const size_t frame_bytes = size * channels;
    const size_t frames = data.size() / frame_bytes;
    Chunk out;
    out.reserve(frames);
    const std::byte* at = data.data();
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c, at += size) sum += sample_value<F>(at);
        const float mono = sum / static_cast<float>(channels);
        // NaN needs its own test because std::clamp would let it through. Clamping follows the
        // averaging, so a stereo frame of 1.5 and 0.5 gives 1.0, not 0.75.
        out.push_back(std::isnan(mono) ? 0.0f : std::clamp(mono, -1.0f, 1.0f));
    }
    return out;
}

// Must agree with the switch in mix_to_mono: a format accepted here but not converted there would
// yield only empty chunks.
bool accepted(SampleFormat format) {
    return format == SampleFormat::I16 || format == SampleFormat::I32 ||
           format == SampleFormat::U16 || format == SampleFormat::F32;
}

uint64_t elapsed_ms(RecorderClock& clock, std::chrono::steady_clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    // Without the check a clock that stepped back by 1 ms would wrap to a huge number and trip the
    // time limit.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

float chunk_peak(const Chunk& chunk) {
    float peak = 0.0f;
    for (float v : chunk) peak = std::max(peak, std::abs(v));
    return peak;
}

// Falls back to the default device when the wanted name is not listed or the listing fails, so an
// unplugged microphone does not by itself prevent a recording. Of several devices with the same
// name the first wins.
std::optional<InputDevice> choose_device(AudioHost& host,
                                         const std::optional<std::string>& wanted) {
    if (wanted && !wanted->empty()) {
        if (auto devices = host.input_devices()) {
            for (auto& device : *devices) {
                if (device.name && *device.name == *wanted)
                    return std::move(device);
            }
        }
    }
    return host.default_input_device();
}

void report_stream_error(std::string_view text) {
    std::string line = "Audio capture stream error: ";
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Started {
    std::unique_ptr<InputStream> stream;
    ChunkChannel::Receiver receiver;
    uint32_t rate;
};

std::expected<Started, Error> start_capture(const RecorderInputs& in) {
    auto device = choose_device(*in.host, in.selected_mic);
    if (!device)
        return fail("No microphone input device found");
    auto format = in.host->default_input_format(*device);
    if (!format)
        return fail("Audio config error: " + format.error().text);
    if (!accepted(format->sample_format)) {
        return fail("Unsupported sample format: " +
                    std::string(sample_format_name(format->sample_format)));
    }
    auto [sender, receiver] = ChunkChannel::make();
    const SampleFormat sample_format = format->sample_format;
    const uint16_t channels = format->channels;
    // Captures copies, not references to the locals, because the driver's thread calls it after
    // start_capture has returned.
    DataCallback on_data = [sender, sample_format, channels](std::span<const std::byte> data) {
        on_input_data(data, sample_format, channels, sender);
    };
    auto stream =
        in.host->open_input_stream(*device, *format, std::move(on_data), report_stream_error);
    if (!stream)
        return fail("Failed to open microphone stream: " + stream.error().text);
    if (auto started = (*stream)->start(); !started) {
        (*stream)->close();
        return fail("Failed to start microphone: " + started.error().text);
    }
    return Started{std::move(*stream), std::move(receiver), format->sample_rate};
}

}  // namespace

std::shared_ptr<RecorderClock> steady_recorder_clock() {
    static auto clock = std::make_shared<SteadyClock>();
    return clock;
}

Json recording_result_json(const RecordingResult& result) {
    Json waveform = Json::array();
    for (uint16_t point : result.waveform) waveform.push_back(point);
    Json out = Json::object();
    out["path"] = result.path;
    out["durationMs"] = result.duration_ms;
    out["waveform"] = std::move(waveform);
    out["quiet"] = result.quiet;
    return out;
}

Chunk mix_to_mono(std::span<const std::byte> data, SampleFormat format, uint16_t channels) {
    if (data.empty() || channels == 0)
        return {};
    switch (format) {
        case SampleFormat::I16:
            return mix_frames<SampleFormat::I16>(data, channels);
        case SampleFormat::U16:
            return mix_frames<SampleFormat::U16>(data, channels);
        case SampleFormat::I32:
            return mix_frames<SampleFormat::I32>(data, channels);
        case SampleFormat::F32:
            return mix_frames<SampleFormat::F32>(data, channels);
        default:
            return {};
    }
}

void on_input_data(std::span<const std::byte> data, SampleFormat format, uint16_t channels,
                   const ChunkChannel::Sender& sender) {
    Chunk chunk = mix_to_mono(data, format, channels);
    if (!chunk.empty())
        sender.send(std::move(chunk));
}

std::expected<RecordingResult, Error> run_recorder_thread(RecorderInputs in) {
    auto started = start_capture(in);
    if (!started) {
        in.ready.send(std::unexpected(started.error().text));
        return std::unexpected(started.error());
    }
    in.ready.send({});
    RecorderClock& clock = *in.clock;
    // Time counts from here, so a slow device start-up adds nothing to the duration or the limit.
    const auto start = clock.now();
    std::vector<float> samples;
    // Room for 15 seconds, which is 720000 floats at 48000 Hz; a longer recording makes the vector
    // grow.
    samples.reserve(static_cast<size_t>(started->rate) * 15);
    std::vector<uint16_t> points;
    float overall_peak = 0.0f;
    bool limit_reached = false;

    // The flag is read once per tick, so a stop takes effect after the current sleep and its
    // drain. If it is set before the first tick, the loop is skipped and no points are taken.
    while (!in.stop->load()) {
        clock.sleep_for(kTickSleep);
        float tick_peak = 0.0f;
        // Takes everything that arrived during the sleep. A tick without chunks keeps a peak of 0
        // and still adds a point and reports a level.
        while (auto chunk = started->receiver.try_receive()) {
            tick_peak = std::max(tick_peak, chunk_peak(*chunk));
            samples.insert(samples.end(), chunk->begin(), chunk->end());
        }
        const uint64_t elapsed = elapsed_ms(clock, start);
        // A full waveform stops growing, while samples and the overall peak are still collected.
        if (points.size() < kMaxWaveformPoints)
            points.push_back(waveform_point(tick_peak));
        overall_peak = std::max(overall_peak, tick_peak);
        if (in.on_level)
            in.on_level(level_from_peak(tick_peak), elapsed);
        if (elapsed >= kTimeLimitMs) {
            limit_reached = true;
            break;
        }
    }

    // Once closed, the driver sends nothing more, so what is queued now is final.
    started->stream->close();
    while (auto chunk = started->receiver.try_receive()) {
        samples.insert(samples.end(), chunk->begin(), chunk->end());
    }
    RecordingResult result;
    // Read before the conversion, so resampling and writing do not lengthen the reported duration.
    result.duration_ms = elapsed_ms(clock, start);
    TRY_VOID(write_wav_file(in.path, resample_to_16k(samples, started->rate)));
    // Comes after the write, and is skipped when the write fails because TRY_VOID has then
    // returned. It still runs on this thread, so a callback that joined the recorder would wait
    // for itself.
    if (limit_reached && in.on_limit)
        in.on_limit();
    result.path = sanitize_utf8(in.path.string());
    result.waveform = reduce_waveform(points);
    result.quiet = is_quiet(overall_peak);
    return result;
}

}  // namespace kesa::audio
