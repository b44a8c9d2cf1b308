// run_sync_now: one full synchronisation under the engine's run lock — the settings decide
// whether there is anything to sync, the account binding is checked, "syncing" is published,
// the pass runs, and its outcome becomes the final status.
//
// Blocks the calling thread for the whole run, waiting first while another full run or a
// long-poll application holds the run lock. Callers: the sync loop, trigger_sync and the two
// sign-in commands.
#pragma once

#include "net/api_error.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::sync {

net::ApiResult<void> run_sync_now(SyncEngine& engine);

// A full run for trigger_sync: `done` is called once a full run that started after this call
// has ended. Triggers that arrive while one of them runs share the next run and return at once,
// so they wait without holding a thread each; the caller that found nobody running runs them
// all, on its own thread, before it returns.
void run_triggered_sync(SyncEngine& engine, std::function<void()> done);

// The phase shown without a pass, or nullopt when there is an account to sync: idle without
// an account or device, paused with sync switched off, idle without a server.
std::optional<SyncPhase> run_target_phase(const store::LocalSettings& settings);

// The server client's chosen origin, whatever the age of the choice.
std::optional<std::string> chosen_origin(SyncEngine& engine);

// Publishes "synced" now and stores last_sync_at (a failed write is ignored).
void publish_synced(SyncEngine& engine);

}  // namespace kesa::sync
