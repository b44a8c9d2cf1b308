// The sync engine's commands.

#include "app/commands.hpp"
#include "sync/kept_items.hpp"
#include "sync/sync_run.hpp"
#include "sync/sync_status.hpp"

namespace kesa::app {
namespace {

// A full run (after one in progress), then the status after it: the run's error shows only in
// the published status. Triggers that come while one runs share the next run and hold no
// worker while they wait.
CommandOutcome trigger_sync(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        std::shared_ptr<sync::SyncEngine> engine = c.state.sync;
        // Sync now offers what the server refused at once, not after the refusal's delay.
        sync::offer_refused_at_once(*engine);
        sync::run_triggered_sync(*engine, [engine, finish = c.defer()] {
            finish(sync::serialize_sync_status(engine->status_snapshot()));
        });
        return answer_null();
    });
}

// A snapshot only: never starts a synchronisation and never waits for the run lock.
CommandOutcome get_sync_status(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        return sync::serialize_sync_status(c.state.sync->status_snapshot());
    });
}

constexpr CommandDef kCommands[] = {
    {"trigger_sync", RunMode::Network, Wakes{}, trigger_sync},
    {"get_sync_status", RunMode::Task, Wakes{}, get_sync_status},
};

}  // namespace

std::span<const CommandDef> sync_commands() {
    return kCommands;
}

}  // namespace kesa::app
