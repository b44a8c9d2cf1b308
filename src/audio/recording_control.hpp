// Recording control: the process-wide slot that holds at most one active recording, starting a
// recorder thread and waiting for its stream, stopping and cancelling it, the microphone list,
// and the bodies of the recording commands.
//
// The slot's mutex guards its content. start_recorder and cancel_recording hold it for their
// whole run; stop_recorder only while it takes the recording out, so a new recording may start
// while the previous thread still writes its file. The level and limit callbacks run on the
// recorder thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_input.hpp"
#include "audio/recorder.hpp"
#include "audio/recorder_clock.hpp"
#include "store/database.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::audio {

inline constexpr std::chrono::milliseconds kReadyTimeout{5000};

// What start_recorder needs besides the recording's own values.
struct RecorderEnv {
    std::shared_ptr<AudioHost> host;
    std::shared_ptr<RecorderClock> clock = steady_recorder_clock();
    std::chrono::milliseconds ready_timeout = kReadyTimeout;
};

// The running recording. Destroying it stops the recorder and waits for its thread.
class ActiveRecording {
  public:
    struct Outcome {
        std::optional<std::expected<RecordingResult, Error>> result;  // none: the thread faulted
    };

    ActiveRecording(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::jthread thread, std::shared_ptr<Outcome> outcome)
        : path(std::move(path)),
          stop(std::move(stop)),
          thread(std::move(thread)),
          outcome(std::move(outcome)) {}
    ~ActiveRecording() {
        if (stop)
            stop->store(true);
    }

    std::filesystem::path path;
    std::shared_ptr<std::atomic<bool>> stop;
    std::jthread thread;
    std::shared_ptr<Outcome> outcome;
};

struct RecorderSlot {
    std::mutex mutex;
    std::shared_ptr<ActiveRecording> active;
};

std::expected<void, Error> start_recorder(RecorderSlot& slot, const std::filesystem::path& path,
                                          std::optional<std::string> selected_mic,
                                          LevelCallback on_level, LimitCallback on_limit,
                                          const RecorderEnv& env);
// The result with the full path.
std::expected<RecordingResult, Error> stop_recorder(RecorderSlot& slot);
void cancel_recording(RecorderSlot& slot);

// An event to the page: name and payload. Failures are the emitter's to drop.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;

// {"level": level or null when not finite, "elapsedMs": elapsed_ms}.
Json recording_level_payload(float level, uint64_t elapsed_ms);
void emit_recording_level(const EmitEvent& emit, float level, uint64_t elapsed_ms);
void emit_recording_limit_reached(const EmitEvent& emit, std::string_view kind);

// Deletes the microphone tests of the audio folder: every test-*.wav but `held`, the file of the
// recording in the slot, and but the files that a memo or a note's own audio names. Takes the
// Database lock (after the slot's, when the caller holds that); every failure is ignored, and
// when the library's names cannot be read nothing is deleted.
void delete_test_recordings(store::Database& db, const std::filesystem::path& held);

// The path relative to files_dir with "/" separators, or the full path's text when it lies
// outside (compared by components).
std::string relative_recording_path(const std::filesystem::path& files_dir,
                                    const std::filesystem::path& path);

// The start_recording command: answers the new file's relative path.
std::expected<std::string, Error> start_recording(store::Database& db, RecorderSlot& slot,
                                                  const std::string& kind, EmitEvent emit,
                                                  const RecorderEnv& env);
// The stop_mic_test command: the result with the relative path.
std::expected<RecordingResult, Error> stop_mic_test(RecorderSlot& slot,
                                                    const std::filesystem::path& files_dir);

struct AudioInput {
    std::string id;
    std::string name;
    bool is_default = false;
};
std::vector<AudioInput> list_audio_inputs(AudioHost& host);
// [{"id", "name", "isDefault"}, ...]
Json audio_inputs_json(const std::vector<AudioInput>& inputs);

}  // namespace kesa::audio
