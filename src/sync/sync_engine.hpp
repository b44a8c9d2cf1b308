// SyncEngine: the shared state of synchronisation — the status the page sees, the wake signal
// that changes of the library give, the run lock that keeps full runs apart, and the callbacks
// through which the engine's news reaches the page.
//
// Built once at start-up and held through shared_ptr by the application state, the sync loop
// and command tasks. Every member is safe to use from any thread: the status and the caches
// sit behind their own mutexes, which are never held across a callback or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/database.hpp"
#include "store/settings.hpp"
#include "sync/sync_status.hpp"
#include "util/wake_signal.hpp"

namespace kesa::net {
class ServerClient;
}

namespace kesa::sync {

// The payload of kesa:library-changed: notes changed from outside the page (each once) and
// whether any event changed.
struct LibraryChangedPayload {
    std::vector<std::string> changed_notes;
    bool events_changed = false;
};

Json library_changed_to_json(const LibraryChangedPayload& payload);

using LibraryChangedCallback = std::function<void(const LibraryChangedPayload&)>;
using StatusCallback = std::function<void(SyncStatus)>;
using SettingsCallback = std::function<void(const store::LocalSettings&)>;

struct FileHashEntry {
    uint64_t size = 0;
    int64_t modified = 0;
    std::string sha256;
};

// An item this library keeps to itself (kept_items.hpp): its entity, the hash it was kept with
// (the payload hash of a change, the audio hash of a memo), how the status names it and why.
// Unanswered: the server neither took nor refused it, so the pass that kept it did not finish.
struct KeptItem {
    std::string entity_type;
    std::string entity_id;
    std::string hash;
    std::string label;
    std::string reason;
    bool unanswered = false;
};

// An item the server refused: what is kept of it (once, shared with the pass's list), how many
// times in a row it was refused, when it is offered again and the pass that last offered it.
struct RefusedItem {
    std::shared_ptr<const KeptItem> kept;
    int refusals = 0;
    std::chrono::steady_clock::time_point next_offer;
    uint64_t offered_in_pass = 0;
};

using ItemKey = std::pair<std::string, std::string>;

// What the server refused and what the running (or last) pass kept on this device. Its rules
// live in kept_items.cpp and are reached only through the functions of kept_items.hpp, which
// take its mutex.
struct RefusalRecord {
    std::mutex mutex;
    std::vector<std::shared_ptr<const KeptItem>> kept;
    std::map<ItemKey, RefusedItem> refused;
    // Changes refused alone only in passes in which the server took nothing: a server that
    // refuses every push may have been refusing them for no fault of theirs.
    std::set<ItemKey> doubtful;
    // The server and account ("serverUrl|accountId") the refusals belong to.
    std::string binding;
    // The running pass (counted from 1); whether it offers every refused item at once; when the
    // first item it kept back is due again.
    uint64_t pass = 0;
    bool offer_all = false;
    std::optional<std::chrono::steady_clock::time_point> next_offer;
    // Asked by Sync now: the next pass offers every refused item at once.
    bool offer_all_next = false;
};

class SyncEngine {
  public:
    SyncEngine(std::shared_ptr<store::Database> db, std::shared_ptr<net::ServerClient> net,
               LibraryChangedCallback on_library_changed, StatusCallback on_status,
               SyncStatus initial);

    const std::shared_ptr<store::Database>& db() const { return db_; }
    const std::shared_ptr<net::ServerClient>& net() const { return net_; }

    // Stores the status, then calls the status callback with no lock held.
    void publish_status(SyncStatus status);
    SyncStatus status_snapshot() const;

    // Called by the engine after it applied a pulled batch that changed notes or events.
    void report_library_changed(const LibraryChangedPayload& payload) const;

    // The settings-callback slot: filled once by the setup, called with the slot's lock held.
    void set_settings_callback(SettingsCallback callback);
    void report_settings_changed(const store::LocalSettings& settings);

    // Notified by every change of the library; only the sync loop waits on it.
    WakeSignal wake;
    // Held for a whole full synchronisation and for applying a long-poll result.
    std::mutex run_lock;

    // Caches of the loop's parts; each behind its own mutex.
    std::mutex file_hash_mutex;
    std::map<std::filesystem::path, FileHashEntry> file_hash_cache;
    std::mutex registration_mutex;
    std::optional<std::string> registration_cache;
    // What the server refused and what the last pass kept (kept_items.hpp).
    RefusalRecord refusals;
    // The clock of the refusals' delays; tests put a clock of their own here before the engine
    // is used.
    std::function<std::chrono::steady_clock::time_point()> refusal_clock = [] {
        return std::chrono::steady_clock::now();
    };

    // The clock that bounds the time a pull may take; tests put a clock of their own here
    // before the engine is used.
    std::function<std::chrono::steady_clock::time_point()> pull_clock = [] {
        return std::chrono::steady_clock::now();
    };

    // Triggers waiting for the next full run, and whether a trigger's caller is running them
    // (run_triggered_sync).
    std::mutex trigger_mutex;
    std::vector<std::function<void()>> triggers_waiting;
    bool trigger_runner = false;

  private:
    std::shared_ptr<store::Database> db_;
    std::shared_ptr<net::ServerClient> net_;
    LibraryChangedCallback on_library_changed_;
    StatusCallback on_status_;
    mutable std::mutex status_mutex_;
    SyncStatus status_;
    std::mutex settings_mutex_;
    std::optional<SettingsCallback> on_settings_changed_;

  public:
    // The sync loop's thread (start_sync_loop); last, so that it is stopped and joined before
    // anything it uses goes away.
    std::jthread loop;
};

// Reads last_sync_at for the first status (phase idle, nothing pending); never fails.
std::shared_ptr<SyncEngine> new_sync_engine(std::shared_ptr<store::Database> db,
                                            std::shared_ptr<net::ServerClient> net,
                                            LibraryChangedCallback on_library_changed,
                                            StatusCallback on_status);

}  // namespace kesa::sync
