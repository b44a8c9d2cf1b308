// AppState: the one value through which every command reaches the program — the data folder,
// the library, the device key path, the server client, the sync engine, the recording slot,
// the reminder service and the portable flag — plus the application handle (events and shell
// hooks) and the task runtime that the shell hands to every call.
//
// Built once by build_app_state (the part of the start-up that needs no GUI) and never
// reassigned afterwards; commands read it from any thread. The shared objects protect
// themselves (the Database lock, the recording slot's mutex, the engine's mutexes). The runtime
// is the last member so that it is destroyed first: its shutdown lets every accepted task end
// while the rest of the state is still alive.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/event_sink.hpp"
#include "app/kept_saves.hpp"
#include "app/shell_hooks.hpp"
#include "app/task_runtime.hpp"
#include "audio/recording_control.hpp"
#include "reminders/reminder_service.hpp"
#include "store/database.hpp"
#include "store/library_lock.hpp"
#include "sync/sync_engine.hpp"
#include "util/error.hpp"

namespace kesa::net {
class ServerClient;
}

namespace kesa::app {

// The application handle: copyable, outlives any command that takes it, usable from any thread.
struct AppHandle {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<ShellHooks> shell;
};

// One recording at a time: the slot holds the running one, if any.
using RecorderSlot = audio::RecorderSlot;

struct AppState {
    std::filesystem::path data_dir;
    store::LibraryLock library_lock;  // held for the program's life; released after the library
    std::shared_ptr<store::Database> db;
    std::shared_ptr<const std::filesystem::path> key_path;
    std::shared_ptr<net::ServerClient> net;
    std::shared_ptr<sync::SyncEngine> sync;
    std::shared_ptr<audio::RecorderSlot> recorder;
    std::shared_ptr<reminders::ReminderService> reminders;
    bool portable = false;

    AppHandle app;
    audio::RecorderEnv recorder_env;  // the audio host the recordings capture through
    std::shared_ptr<TaskRuntime> runtime;

    // The two wake signals; waking never blocks and never fails.
    void wake_reminders() const;
    void wake_sync() const;
};

struct SetupOptions {
    std::filesystem::path data_dir;  // chosen by the shell (portable, local or fallback folder)
    bool portable = false;
    AppHandle app;  // missing parts are replaced by the Null implementations
    std::shared_ptr<audio::AudioHost> audio_host;  // null: the system's (PulseAudio)
    size_t task_threads = 4;
    size_t blocking_threads = 2;
    size_t network_threads = 8;  // commands and jobs that wait on a server (task_runtime.hpp)
    bool start_loops = true;     // false in tests that drive the loops' objects themselves
};

struct SetupResult {
    std::shared_ptr<AppState> state;
    std::string tray_language;  // uiLanguage of the stored settings, "ru" when unreadable
    // Set when the program runs without the library's lock because none could be made at all
    // (a file system without locks): why, for the warning the user is shown.
    std::optional<std::string> lock_unavailable;
    // What became of the saves kept when the program last ended before it could store them.
    KeptSavesOutcome kept;
};

// The headless part of the start-up: opens the library, builds the server client, the recording
// slot, the reminder service and the sync engine with their event bridges, and starts the
// background loops. A library that another process holds, a lock file that is not a regular
// file or cannot be opened, a library that cannot be opened (or a server client that cannot be
// built) writes its "Kesa startup failed: " line to standard error and is returned as the error;
// the held library and the refused lock leave every file of the data folder as it was.
struct SetupError : Error {
    // The line standard error got, without its line feed: what the user is shown.
    std::string sentence;
    bool library_in_use = false;
    bool lock_not_a_file = false;
    bool lock_not_opened = false;
};
std::expected<SetupResult, SetupError> build_app_state(SetupOptions options);

}  // namespace kesa::app
