// The shell's own command bodies.

#include "app/commands.hpp"
#include "calendar/time_zones.hpp"

namespace kesa::app {
namespace {

// The lambda captures nothing because the command reads neither arguments nor state, and the empty
// Wakes in its entry suits a call that changes nothing.
CommandOutcome get_local_timezone(CommandContext& c) {
    return c.body([]() -> CommandOutcome { return answer_json(calendar::local_time_zone_name()); });
}

constexpr CommandDef kCommands[] = {
    {"get_local_timezone", RunMode::Call, Wakes{}, get_local_timezone},
};

}  // namespace

std::span<const CommandDef> app_commands() {
    return kCommands;
}

}  // namespace kesa::app
