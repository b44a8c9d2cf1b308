// The command dispatcher: one entry for every call of the page.
//
// invoke_handler matches the name against the catalogue (exactly, case-sensitively), and
// either runs the command on the calling thread and answers before it returns (call commands)
// or hands the call to the task runtime and returns at once (task commands); the reply is then
// given from the task. Every accepted call is answered exactly once. After a successful body the
// wakes of the catalogue are given, the reminder wake before the sync wake, and before the
// answer; a failure wakes nothing.
//
// The state must outlive every task it started; its runtime, destroyed first, waits for them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "util/json.hpp"

namespace kesa::app {

// ok: text is the success's compact JSON. Otherwise text is the failure text, which reaches the
// page as a JSON string.
struct Answer {
    bool ok = false;
    std::string text;

    bool operator==(const Answer&) const = default;
};

using Reply = std::function<void(Answer)>;

// "Command {name} not found", the shell's answer to a name the dispatcher declines.
std::string not_found_text(std::string_view name);

struct CommandDef;

// Runs one command of the catalogue (or one built like them) by its run mode and answers it.
void invoke_command(AppState& state, const CommandDef& def, Json args, Reply reply);

// false, with nothing answered, when the name is not a command.
bool invoke_handler(AppState& state, std::string_view name, Json args, Reply reply);

// invoke_handler that waits for the answer; an unknown name answers not_found_text.
Answer dispatch(AppState& state, std::string_view name, Json args);

}  // namespace kesa::app
