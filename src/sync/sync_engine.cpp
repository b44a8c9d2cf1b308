/*
 * Holds the engine's current status and passes news of a sync on to the callbacks. Status is both
 * stored and forwarded, so it can be read later through a snapshot, while library and settings
 * news is only forwarded and is dropped if no callback is set.
 */
#include "sync/sync_engine.hpp"

#include "sync/sync_meta.hpp"

namespace kesa::sync {

Json library_changed_to_json(const LibraryChangedPayload& payload) {
    Json out = Json::object();
    out["changedNotes"] = payload.changed_notes;
    out["eventsChanged"] = payload.events_changed;
    return out;
}

SyncEngine::SyncEngine(std::shared_ptr<store::Database> db, std::shared_ptr<net::ServerClient> net,
                       LibraryChangedCallback on_library_changed, StatusCallback on_status,
                       SyncStatus initial)
    : db_(std::move(db)),
      net_(std::move(net)),
      on_library_changed_(std::move(on_library_changed)),
      on_status_(std::move(on_status)),
      status_(std::move(initial)) {}

void SyncEngine::publish_status(SyncStatus status) {
    {
        // The inner block releases the mutex before the callback runs, so a callback may call
        // status_snapshot without deadlocking.
        std::lock_guard lock(status_mutex_);
        // Copied rather than moved, because the callback below still needs the value.
        status_ = status;
    }
    if (on_status_)
        on_status_(std::move(status));
}

SyncStatus SyncEngine::status_snapshot() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void SyncEngine::report_library_changed(const LibraryChangedPayload& payload) const {
    if (on_library_changed_)
        on_library_changed_(payload);
}

void SyncEngine::set_settings_callback(SettingsCallback callback) {
    std::lock_guard lock(settings_mutex_);
    on_settings_changed_ = std::move(callback);
}

void SyncEngine::report_settings_changed(const store::LocalSettings& settings) {
    // A callback that calls this method or set_settings_callback would lock the same non-recursive
    // mutex twice.
    std::lock_guard lock(settings_mutex_);
    // The slot may be unset or hold an empty std::function, and calling the latter would throw.
    if (on_settings_changed_ && *on_settings_changed_)
        (*on_settings_changed_)(settings);
}

std::shared_ptr<SyncEngine> new_sync_engine(std::shared_ptr<store::Database> db,
                                            std::shared_ptr<net::ServerClient> net,
                                            LibraryChangedCallback on_library_changed,
                                            StatusCallback on_status) {
    SyncStatus initial;
    // This must come before db is moved from below; a null db just leaves last_synced_at at its
    // default.
    if (db) {
        auto stored = get_sync_meta(*db, kMetaLastSyncAt);
        if (stored && *stored)
            initial.last_synced_at = parse_i64_text(**stored);
    }
    return std::make_shared<SyncEngine>(std::move(db), std::move(net),
                                        std::move(on_library_changed), std::move(on_status),
                                        std::move(initial));
}

}  // namespace kesa::sync
