// The sync engine's commands.
//
// To wire trigger_sync: replace not_built() with the full run and delete its name from
// kNotAvailable in catalogue.cpp.

#include "app/commands.hpp"
#include "sync/sync_status.hpp"

namespace kesa::app {
namespace {

CommandOutcome trigger_sync(CommandContext& c) {
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

// A snapshot only: never starts a synchronisation and never waits for the run lock.
CommandOutcome get_sync_status(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        return sync::serialize_sync_status(c.state.sync->status_snapshot());
    });
}

constexpr CommandDef kCommands[] = {
    {"trigger_sync", RunMode::Task, Wakes{}, trigger_sync},
    {"get_sync_status", RunMode::Task, Wakes{}, get_sync_status},
};

}  // namespace

std::span<const CommandDef> sync_commands() {
    return kCommands;
}

}  // namespace kesa::app
