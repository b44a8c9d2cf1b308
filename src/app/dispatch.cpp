/*
 * Takes a command to its answer on the thread its run mode calls for. invoke_command chooses that
 * thread, run_command calls the handler under run_guarded, and finish_command gives any wakes due
 * and turns the outcome into an Answer. A body that defers hands its outcome over later through
 * finish_later, which ends in the same finish_command.
 */
#include "app/dispatch.hpp"

#include <exception>
#include <future>
#include <memory>

#include "app/catalogue.hpp"
#include "app/commands.hpp"

namespace kesa::app {
namespace {

// A body must not take the process down: an escaped exception becomes the call's failure.
CommandOutcome run_guarded(CommandContext& ctx, const CommandDef& def) {
    try {
        return def.handler(ctx);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("background task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("background task failed"));
    }
}

// Compares the answer as JSON text: under NotNull an answer of false still wakes, under True it
// does not. by_body switches these wakes off whatever the answer.
bool wakes_due(const Wakes& wakes, const std::string& answer) {
    if (wakes.by_body)
        return false;
    switch (wakes.when) {
        case WakeWhen::Always:
            return true;
        case WakeWhen::NotNull:
            return answer != "null";
        case WakeWhen::True:
            return answer == "true";
    }
    return false;
}

Answer finish_command(AppState& state, const CommandDef& def, CommandOutcome outcome) {
    if (!outcome)
        return Answer{false, std::move(outcome.error())};
    if (wakes_due(def.wakes, *outcome)) {
        if (def.wakes.reminder)
            state.wake_reminders();
        if (def.wakes.sync)
            state.wake_sync();
    }
    return Answer{true, std::move(*outcome)};
}

void run_command(AppState& state, const CommandDef& def, const Json& args, const Reply& reply) {
    CommandContext ctx(state, def.name, args);
    // May run after run_command has returned, so it owns a copy of reply; state and def are only
    // referenced and must still exist then.
    ctx.finish_later = [&state, &def, reply](CommandOutcome outcome) {
        reply(finish_command(state, def, std::move(outcome)));
    };
    CommandOutcome outcome = run_guarded(ctx, def);
    // A deferred body's return value, such as trigger_sync's null, is dropped here; replying with
    // it as well would answer the call twice.
    if (ctx.deferred())
        return;
    reply(finish_command(state, def, std::move(outcome)));
}

const char kRuntimeClosed[] = "the task runtime has shut down";

// Shared by the stages of a task so that a refused hand-over can still answer.
struct PendingCall {
    // The task can start after invoke_command has returned, so the arguments and the reply are
    // owned here, while the state and the definition must outlive the task.
    AppState& state;
    const CommandDef& def;
    Json args;
    Reply reply;
};

void run_task(const std::shared_ptr<PendingCall>& call) {
    run_command(call->state, call->def, call->args, call->reply);
}

}  // namespace

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

void invoke_command(AppState& state, const CommandDef& def, Json args, Reply reply) {
    if (def.runs == RunMode::Call) {
        run_command(state, def, args, reply);
        return;
    }
    auto call =
        std::make_shared<PendingCall>(PendingCall{state, def, std::move(args), std::move(reply)});
    if (!state.runtime) {
        call->reply(Answer{false, kRuntimeClosed});
        return;
    }
    bool queued = false;
    if (def.runs == RunMode::Network) {
        queued = state.runtime->spawn_network([call] { run_task(call); });
    } else {
        queued = state.runtime->spawn([call] {
            if (call->def.runs == RunMode::Task) {
                run_task(call);
                return;
            }
            // The file work goes to the blocking pool so that it holds no task thread.
            if (!call->state.runtime->spawn_blocking([call] { run_task(call); })) {
                call->reply(Answer{false, kRuntimeClosed});
            }
        });
    }
    if (!queued)
        call->reply(Answer{false, kRuntimeClosed});
}

bool invoke_handler(AppState& state, std::string_view name, Json args, Reply reply) {
    const CommandDef* def = find_command(name);
    if (!def)
        return false;
    invoke_command(state, *def, std::move(args), std::move(reply));
    return true;
}

Answer dispatch(AppState& state, std::string_view name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    // The promise is shared because Reply is a std::function, which needs a copyable callable, and
    // std::promise can only be moved.
    bool handled = invoke_handler(state, name, std::move(args), [promise](Answer answer) {
        promise->set_value(std::move(answer));
    });
    // Nothing will set the promise for an unknown name, so waiting on the future would never end.
    if (!handled)
        return Answer{false, not_found_text(name)};
    return answered.get();
}

}  // namespace kesa::app
