// The command catalogue: the 59 commands the page calls, each with how it runs, which wake
// signals follow its success, and its handler (decoders and body), plus the one list of the
// commands whose subsystem is not in this build.
//
// Everything here is constant after start-up and safe to read from any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kesa::app {

struct AppState;
class CommandContext;

enum class RunMode {
    Call,      // to the end on the thread that delivered the call
    Task,      // as a task on the task pool (local work only)
    TaskPool,  // as a task whose file work runs on the blocking pool
    Network,   // as a task on the network pool: it waits on a server (see task_runtime.hpp)
};

enum class WakeWhen {
    Always,   // after every success
    NotNull,  // only when the answer is not null (restore_event)
    True,     // only when the answer is true (undo_command)
};

// The wakes a success owes: the reminder wake first, then the sync wake. by_body marks wakes
// the body gives itself (the dispatcher then gives none).
struct Wakes {
    bool reminder = false;
    bool sync = false;
    bool by_body = false;
    WakeWhen when = WakeWhen::Always;
};

// A success is compact JSON text; a failure is the text the page receives.
using CommandOutcome = std::expected<std::string, std::string>;
using CommandHandler = CommandOutcome (*)(CommandContext&);

struct CommandDef {
    std::string_view name;
    RunMode runs;
    Wakes wakes;
    CommandHandler handler;
};

// All commands, in the order of the subsystems that own them.
std::span<const CommandDef> catalogue();
// Exact, case-sensitive match; nullptr when the name is not a command.
const CommandDef* find_command(std::string_view name);

}  // namespace kesa::app
