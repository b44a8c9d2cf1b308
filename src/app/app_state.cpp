/*
 * Brings the program up in dependency order: the lock, the database, the leftovers of earlier
 * runs, the server client, then the reminder service and the sync engine, with the loops last. An
 * early return drops the half-built state, and with it whatever was already opened. The engine's
 * callbacks hold copies of the application handle and the reminder service, not the AppState: the
 * state owns the engine, so capturing it would form a cycle that never frees either.
 */
#include "app/app_state.hpp"
#include "reminders/reminder_loop.hpp"

#include <cstdio>
#include <string>

#include "app/bridges.hpp"
#include "audio/pulse_input.hpp"
#include "backup/backup_restore.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "sync/sync_loop.hpp"

#ifdef KESA_HAVE_NET
#include "net/server_client.hpp"
#endif

namespace kesa::app {

void AppState::wake_reminders() const {
    // The pointer is null until build_app_state has made the service; a wake before that is
    // dropped.
    if (reminders)
        reminders->wake.notify();
}

void AppState::wake_sync() const {
    if (sync)
        sync->wake.notify();
}

namespace {

// The failure as the user is told it: the "Kesa startup failed: " line, written to standard
// error and kept for the dialog.
SetupError startup_failure(const std::string& what, const std::string& error) {
    // With what = "could not open SQLite library: " and error = "disk full", the sentence is "Kesa
    // startup failed: could not open SQLite library: disk full", while text keeps only "disk
    // full".
    std::string line = "Kesa startup failed: " + what + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    line.pop_back();
    SetupError failure;
    failure.text = error;
    failure.sentence = std::move(line);
    return failure;
}

// Both services are dereferenced unchecked, so they must exist before this runs.
void start_background_loops(AppState& state) {
    sync::start_sync_loop(*state.sync);
    reminders::start_reminder_loop(*state.reminders);
}

}  // namespace

std::expected<SetupResult, SetupError> build_app_state(SetupOptions options) {
    // Filled in before the handle is copied into the state and the callbacks below, so that every
    // copy shares the same sink and hooks.
    if (!options.app.events)
        options.app.events = std::make_shared<NullEventSink>();
    if (!options.app.shell)
        options.app.shell = std::make_shared<NullShellHooks>();

    auto state = std::make_shared<AppState>();
    state->portable = options.portable;
    state->data_dir = options.data_dir;
    state->app = options.app;

    // Before anything reads or writes the folder. Where no lock can be made at all, the program
    // runs as it did before there was one, and the user is told.
    std::optional<std::string> lock_unavailable;
    if (auto lock = store::lock_library(options.data_dir)) {
        // Owned by the state from here on: if a later step fails, the members go in reverse order,
        // so the state lets go of the database before the lock.
        state->library_lock = std::move(*lock);
    } else if (lock.error().in_use || lock.error().not_a_file || lock.error().not_opened) {
        // The empty first part lets the lock's own text follow the prefix directly. The three
        // flags are copied so that the caller can tell the refusals apart without reading the
        // text.
        SetupError failure = startup_failure("", lock.error().text);
        failure.library_in_use = lock.error().in_use;
        failure.lock_not_a_file = lock.error().not_a_file;
        failure.lock_not_opened = lock.error().not_opened;
        return std::unexpected(std::move(failure));
    } else {
        std::string line = "Kesa warning: library lock unavailable: " + lock.error().text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        lock_unavailable = lock.error().text;
    }

    auto db = store::open_library_database(options.data_dir);
    if (!db) {
        return std::unexpected(startup_failure("could not open SQLite library: ", db.error().text));
    }
    state->db = std::move(*db);
    // A restore killed on an earlier run may still have audio to move; no command runs yet.
    backup::finish_interrupted_restores(*state->db);
    // Before any command or pull: each save merges against the version it grew from.
    KeptSavesOutcome kept = store_kept_saves(*state->db, options.data_dir);
    // Not fatal: the library is open and usable, so the start goes on and the error also travels
    // to the caller in result.kept.
    if (kept.error) {
        std::string line = "Kesa warning: the unsaved changes kept in " +
                           (options.data_dir / kKeptSavesFileName).string() +
                           " were not stored: " + *kept.error + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    state->key_path =
        std::make_shared<const std::filesystem::path>(options.data_dir / "device-p256.key");
#ifdef KESA_HAVE_NET
    // Needs key_path, set just above. In a build without KESA_HAVE_NET this block is absent and
    // the engine below is given a null client.
    auto client = net::build_server_client(*state->key_path);
    if (!client) {
        return std::unexpected(
            startup_failure("could not initialize TLS client: ", client.error()));
    }
    state->net = std::move(*client);
#endif
    state->recorder = std::make_shared<audio::RecorderSlot>();
    state->recorder_env.host = options.audio_host ? options.audio_host : audio::system_audio_host();

    SetupResult result;
    result.lock_unavailable = std::move(lock_unavailable);
    // kept is moved from here; later steps must read result.kept.
    result.kept = std::move(kept);
    auto settings = store::load_local_settings(*state->db);
    result.tray_language = settings ? settings->ui_language : "ru";

    // The callbacks capture this local copy by value because they run long after this function has
    // returned and options is gone.
    AppHandle app = options.app;
    state->reminders = reminders::make_reminder_service(
        state->db, [app](const reminders::ReminderFired& fired) { on_reminder_fired(app, fired); });

    // The reminder service is made before the engine because two of the engine's callbacks wake it
    // through this pointer.
    auto service = state->reminders;
    state->sync = sync::new_sync_engine(
        state->db, state->net,
        [app, service](const sync::LibraryChangedPayload& payload) {
            on_library_changed(app, *service, payload);
        },
        [app](sync::SyncStatus status) { on_sync_status(app, status); });
    // Set before the loops start, so no settings change they bring in can arrive without a
    // listener.
    state->sync->set_settings_callback([app, service](const store::LocalSettings& settings) {
        on_settings_changed(app, *service, settings);
    });

    state->runtime = std::make_shared<TaskRuntime>(options.task_threads, options.blocking_threads,
                                                   options.network_threads);
    // Kept saves that were just stored are local changes no command will announce, so the sync
    // wake is given here; with none stored there is nothing new to send.
    if (result.kept.stored > 0)
        state->wake_sync();
    // After everything the loops' callbacks use has been built, since those may run as soon as the
    // threads do.
    if (options.start_loops)
        start_background_loops(*state);

    result.state = std::move(state);
    return result;
}

}  // namespace kesa::app
