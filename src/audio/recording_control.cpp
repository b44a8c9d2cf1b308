/*
 * Keeps at most one recording in a slot guarded by a mutex, and shapes its events and the device
 * list as JSON. start_recording picks the file name, and start_recorder fills the slot only after
 * the new thread reports a running stream. A recording that ends at the time limit stays in the
 * slot until stop_recorder or cancel_recording takes it out and joins its thread. The stop flag
 * and the outcome are shared pointers, since a thread that was given up on can outlive the call
 * that started it.
 */
#include "audio/recording_control.hpp"

#include <cmath>
#include <set>
#include <system_error>
#include <variant>

#include "store/attachments.hpp"
#include "store/settings.hpp"
#include "util/files.hpp"
#include "util/uuid.hpp"

namespace kesa::audio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLevelEvent = "kesa:recording-level";
constexpr std::string_view kLimitEvent = "kesa:recording-limit-reached";

bool is_valid_utf8(std::string_view text) {
    return sanitize_utf8(text) == text;
}

}  // namespace

std::expected<void, Error> start_recorder(RecorderSlot& slot, const fs::path& path,
                                          std::optional<std::string> selected_mic,
                                          LevelCallback on_level, LimitCallback on_limit,
                                          const RecorderEnv& env) {
    // Held through the wait for the ready message, so another start, a stop or a cancel blocks
    // until this start has succeeded or failed.
    std::lock_guard lock(slot.mutex);
    if (slot.active)
        return fail("Recording already in progress");
    TRY_VOID(create_dirs(path.parent_path()));

    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Written by the thread and read by stop_recorder only after the join, which orders the two
    // without a lock.
    auto outcome = std::make_shared<ActiveRecording::Outcome>();
    auto [ready_sender, ready] = ReadyChannel::make();
    RecorderInputs inputs{path,
                          std::move(selected_mic),
                          stop,
                          std::move(ready_sender),
                          std::move(on_level),
                          std::move(on_limit),
                          env.host,
                          env.clock};
    std::jthread thread;
    try {
        thread = std::jthread([inputs = std::move(inputs), outcome]() mutable {
            // An exception that left the thread function would end the whole program.
            try {
                outcome->result = run_recorder_thread(std::move(inputs));
            } catch (...) {
                // Left empty: the stop reports the fault.
            }
        });
    } catch (const std::system_error& e) {
        return fail("Failed to start recording thread: " + os_error_text(e.code()));
    }

    auto answer = ready.wait_for(env.ready_timeout);
    if (auto* message = std::get_if<ReadyMessage>(&answer)) {
        if (*message) {
            slot.active = std::make_shared<ActiveRecording>(path, stop, std::move(thread), outcome);
            return {};
        }
        // The thread returns right after sending an error, so this join waits for little more than
        // its clean-up.
        thread.join();
        return fail(message->error());
    }
    // Reached on a time-out or when the thread ended without a message. The thread may still be
    // stuck opening the device, so it is detached: a join, which the jthread's destructor would
    // also do, could hang this call. The flag makes it skip the recording loop if the stream comes
    // up late.
    stop->store(true);
    thread.detach();
    return fail("Microphone stream failed to initialize");
}

// The slot is emptied under the lock but the join runs without it, so other callers need not wait
// for the resampling and writing. A second stop in the meantime finds no recording.
std::expected<RecordingResult, Error> stop_recorder(RecorderSlot& slot) {
    std::shared_ptr<ActiveRecording> active;
    {
        std::lock_guard lock(slot.mutex);
        active = std::move(slot.active);
    }
    if (!active)
        return fail("No active recording");
    active->stop->store(true);
    if (active->thread.joinable())
        active->thread.join();
    // A stop that fails leaves no file behind: nothing will ever refer to it.
    if (!active->outcome->result || !*active->outcome->result) {
        std::error_code ec;
        fs::remove(active->path, ec);
        // An empty result means that the run threw; an error the run reported itself goes to the
        // caller through the last return.
        if (!active->outcome->result)
            return fail("Recording thread panicked");
    }
    return std::move(*active->outcome->result);
}

// Joins while holding the lock, unlike stop_recorder, so no new start begins before the file is
// gone. The recorder's callbacks must therefore not wait for this mutex. A stopped run still
// writes its WAV file, so the removal has to follow the join.
void cancel_recording(RecorderSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.active)
        return;
    auto active = std::move(slot.active);
    active->stop->store(true);
    if (active->thread.joinable())
        active->thread.join();
    std::error_code ec;
    fs::remove(active->path, ec);
}

Json recording_level_payload(float level, uint64_t elapsed_ms) {
    Json payload = Json::object();
    // JSON has no NaN or infinity, so such a level is sent as null.
    if (std::isfinite(level)) {
        payload["level"] = static_cast<double>(level);
    } else {
        payload["level"] = nullptr;
    }
    payload["elapsedMs"] = elapsed_ms;
    return payload;
}

void emit_recording_level(const EmitEvent& emit, float level, uint64_t elapsed_ms) {
    if (emit)
        emit(kLevelEvent, recording_level_payload(level, elapsed_ms));
}

void emit_recording_limit_reached(const EmitEvent& emit, std::string_view kind) {
    if (!emit)
        return;
    Json payload = Json::object();
    payload["kind"] = std::string(kind);
    emit(kLimitEvent, payload);
}

namespace {

// The files that a memo row (live or deleted) or a note's own audio names, as full paths: an id
// from a restored backup or from the server may start with "test-" too.
store::DbResult<std::set<fs::path>> named_audio_files(store::Connection& conn,
                                                      const fs::path& files_dir) {
    auto stmt =
        TRY(conn.prepare("SELECT audio_path FROM audio_attachments UNION "
                         "SELECT audio_path FROM notes WHERE audio_path IS NOT NULL"));
    std::set<fs::path> named;
    // A failed step returns the error instead of a partial set, which would let the caller delete
    // files that rows still name.
    while (TRY(stmt.step())) {
        // A row whose path does not resolve is skipped. The normal form lets different spellings
        // of one path, such as a/./b and a/b, match the directory listing.
        if (auto path = store::resolve_audio_path(files_dir, stmt.text(0)))
            named.insert(path->lexically_normal());
    }
    return named;
}

}  // namespace

// An empty held path matches no entry. A non-empty one is compared as spelled, so it must be built
// from db.files_dir(), as start_recording does.
void delete_test_recordings(store::Database& db, const fs::path& held) {
    // Held through the removals: a pulled or restored memo's row is written before its file, so
    // a file that appears meanwhile belongs to a row this look-up has seen.
    auto guard = db.lock();
    auto named = named_audio_files(guard.conn(), db.files_dir());
    if (!named)
        return;  // without the names no file is known to be only a test
    std::error_code ec;
    fs::directory_iterator it(db.files_dir() / "audio", ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || !name.starts_with("test-") || !name.ends_with(".wav") ||
            it->path() == held || named->contains(it->path().lexically_normal()))
            continue;
        // A code of its own, so a file that cannot be removed is passed over and the walk goes on.
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
    }
}

// Compares whole components, so /data/files2/a.wav does not count as inside /data/files. With the
// folder /data/files/ the path /data/files/audio/a.wav gives audio/a.wav; a path outside the
// folder comes back in full.
std::string relative_recording_path(const fs::path& files_dir, const fs::path& path) {
    auto base = files_dir.begin();
    auto it = path.begin();
    for (; base != files_dir.end(); ++base, ++it) {
        // A trailing separator of the folder gives an empty last component.
        if (base->empty() && std::next(base) == files_dir.end())
            break;
        if (it == path.end() || *it != *base)
            return sanitize_utf8(path.string());
    }
    fs::path rest;
    for (; it != path.end(); ++it) rest /= *it;
    std::string text = sanitize_utf8(rest.generic_string());
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

std::expected<std::string, Error> start_recording(store::Database& db, RecorderSlot& slot,
                                                  const std::string& kind, EmitEvent emit,
                                                  const RecorderEnv& env) {
    auto settings = store::load_local_settings(db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    const std::string id = new_uuid_v7();
    std::string relative;
    if (kind == "test") {
        // A test that reached its limit has a finished file in the slot that the page has yet
        // to stop and play; the lock keeps the slot from changing while old tests are deleted.
        std::lock_guard lock(slot.mutex);
        // Takes the database lock while the slot's mutex is held, so code that needs both must
        // keep this order. The mutex is released at the end of this block, before start_recorder
        // locks it.
        delete_test_recordings(db, slot.active ? slot.active->path : fs::path());
        relative = "audio/test-" + id + ".wav";
    } else {
        relative = "audio/" + id + ".wav";
    }
    const fs::path full = db.files_dir() / relative;
    std::optional<std::string> mic;
    if (!settings->selected_mic.empty())
        mic = settings->selected_mic;
    // emit is copied into both callbacks because they run on the recorder's thread after this
    // function has returned.
    LevelCallback on_level = [emit](float level, uint64_t elapsed) {
        emit_recording_level(emit, level, elapsed);
    };
    LimitCallback on_limit = [emit, kind] { emit_recording_limit_reached(emit, kind); };
    TRY_VOID(
        start_recorder(slot, full, std::move(mic), std::move(on_level), std::move(on_limit), env));
    return relative;
}

// The recorder reports the full path; given the same folder, the caller gets back the relative
// form that start_recording returned.
std::expected<RecordingResult, Error> stop_mic_test(RecorderSlot& slot, const fs::path& files_dir) {
    auto result = TRY(stop_recorder(slot));
    result.path = relative_recording_path(files_dir, fs::path(result.path));
    return result;
}

std::vector<AudioInput> list_audio_inputs(AudioHost& host) {
    std::string default_name;
    if (auto device = host.default_input_device(); device && device->name)
        default_name = *device->name;
    std::vector<AudioInput> out;
    auto devices = host.input_devices();
    if (!devices)
        return out;
    for (const auto& device : *devices) {
        if (!device.name)
            continue;
        // The name doubles as the id because the recorder looks up its selected microphone by
        // name. Without a known default name no entry is marked, and devices that share the
        // default's name are all marked.
        out.push_back(
            {*device.name, *device.name, !default_name.empty() && default_name == *device.name});
    }
    return out;
}

Json audio_inputs_json(const std::vector<AudioInput>& inputs) {
    Json out = Json::array();
    for (const auto& input : inputs) {
        Json item = Json::object();
        item["id"] = input.id;
        item["name"] = input.name;
        item["isDefault"] = input.is_default;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace kesa::audio
