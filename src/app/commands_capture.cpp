// Capture and commands: the command history, review and undo, recording and audio files.

#include "actions/undo.hpp"
#include "app/commands.hpp"
#include "audio/audio_file_access.hpp"
#include "commands/command_history.hpp"
#include "commands/text_commands.hpp"
#include "commands/voice_commands.hpp"
#include "commands/voice_memos.hpp"
#include "audio/pulse_input.hpp"
#include "audio/recording_control.hpp"

namespace kesa::app {
namespace {

// The recorder's events go to the page through the application handle; failures are dropped.
audio::EmitEvent recording_events(const AppState& state) {
    // The sink handle is captured by value, so the callback does not depend on the AppState
    // reference after this function has returned. A null sink makes it do nothing.
    return [events = state.app.events](std::string_view name, const Json& payload) {
        if (events)
            (void)events->emit(name, payload);
    };
}

// The command operations reach the program through these handles; a memo's transcription
// keeps them after the command has answered.
commands::CommandServices services(const AppState& state) {
    commands::CommandServices out;
    out.db = state.db;
    out.net = state.net;
    out.recorder = state.recorder;
    // Captures the service handle and not the state, so the function stays usable after the
    // command has ended. Without a reminder service it does nothing; wake_sync follows the same
    // pattern.
    out.wake_reminders = [reminders = state.reminders] {
        if (reminders)
            reminders->wake.notify();
    };
    out.wake_sync = [sync = state.sync] {
        if (sync)
            sync->wake.notify();
    };
    out.emit = recording_events(state);
    // Weak: a task that still holds the handles must not keep the runtime alive. The detached
    // work (a memo's transcription) waits on the server, so it runs on the network pool.
    out.spawn_detached = [runtime = std::weak_ptr<TaskRuntime>(state.runtime)](
                             std::function<void()> task) {
        // lock() gives null once the runtime is gone. The task is then dropped and the result is
        // false, so the caller can tell that nothing was queued; otherwise the result is what
        // spawn_network reports.
        auto pool = runtime.lock();
        return pool && pool->spawn_network(std::move(task));
    };
    return out;
}

// The common ending of the commands that produce a CommandResult. An error is moved into the
// outcome unchanged, and a success is serialized straight to JSON text, so it must not pass
// through answer_json again.
CommandOutcome command_result(commands::CommandResultOr<commands::CommandResult> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    return commands::serialize_command_result(*result);
}

CommandOutcome list_commands(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        // The history is capped at kHistoryLimit records, and the answer does not say whether more
        // exist.
        auto records = TRY(commands::list_commands(*c.state.db, commands::kHistoryLimit));
        return commands::serialize_command_records(records);
    });
}

CommandOutcome undo_command(CommandContext& c) {
    auto command_id = TRY(c.args.text("commandId"));
    auto generation = TRY(c.args.i32("generation"));
    return c.body([&]() -> CommandOutcome {
        // False is an answer and not an error: WakeWhen::True in the entry then gives no wakes,
        // while true gives both. A database failure leaves through TRY as an error instead.
        return answer_bool(TRY(db(actions::undo_command(*c.state.db, command_id, generation))));
    });
}

CommandOutcome resume_command(CommandContext& c) {
    auto command_id = TRY(c.args.text("commandId"));
    return c.body([&]() -> CommandOutcome {
        // services builds a temporary that is gone when this statement ends, so work that goes on
        // afterwards needs its own copy of the handles.
        return command_result(commands::resume_command(services(c.state), command_id));
    });
}

CommandOutcome cancel_command(CommandContext& c) {
    auto command_id = TRY(c.args.text("commandId"));
    return c.body([&]() -> CommandOutcome {
        return answer_bool(TRY(commands::cancel_command(services(c.state), command_id)));
    });
}

CommandOutcome apply_reviewed_command(CommandContext& c) {
    auto command_id = TRY(c.args.text("commandId"));
    return c.body([&]() -> CommandOutcome {
        // There is no wake call here although the entry is marked by_body: the operation gets
        // wake_reminders and wake_sync inside services. The same holds for retry_command,
        // answer_command, submit_text_command and stop_command_recording.
        return command_result(commands::apply_reviewed_command(services(c.state), command_id));
    });
}

CommandOutcome retry_command(CommandContext& c) {
    auto command_id = TRY(c.args.text("commandId"));
    return c.body([&]() -> CommandOutcome {
        return command_result(commands::retry_command(services(c.state), command_id));
    });
}

CommandOutcome answer_command(CommandContext& c) {
    auto command_id = TRY(c.args.text("commandId"));
    auto answer = TRY(c.args.text("answer"));
    return c.body([&]() -> CommandOutcome {
        return command_result(commands::answer_command(services(c.state), command_id, answer));
    });
}

CommandOutcome submit_text_command(CommandContext& c) {
    auto text = TRY(c.args.text("text"));
    return c.body([&]() -> CommandOutcome {
        return command_result(commands::submit_text_command(services(c.state), text));
    });
}

CommandOutcome stop_command_recording(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        return command_result(commands::stop_command_recording(services(c.state)));
    });
}

CommandOutcome start_recording(CommandContext& c) {
    // Only checked to be text at this point; which kinds exist is left to audio::start_recording.
    auto kind = TRY(c.args.text("kind"));
    return c.body([&]() -> CommandOutcome {
        auto path =
            TRY(plain(audio::start_recording(*c.state.db, *c.state.recorder, kind,
                                             recording_events(c.state), c.state.recorder_env)));
        return answer_json(Json(path));
    });
}

CommandOutcome stop_mic_test(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        // Only the files directory is passed and not the database, so the test result goes back to
        // the page without a handle for storing a record.
        auto result = TRY(plain(audio::stop_mic_test(*c.state.recorder, c.state.db->files_dir())));
        return answer_json(audio::recording_result_json(result));
    });
}

CommandOutcome cancel_recording(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        // The call gives no result to inspect, so the command answers null without telling whether
        // a recording was running.
        audio::cancel_recording(*c.state.recorder);
        return answer_null();
    });
}

CommandOutcome stop_memo_recording(CommandContext& c) {
    // Both arguments are kept as results instead of being opened with TRY, because an early return
    // here would skip the cancel below.
    auto note_id = c.args.text("noteId");
    auto after_block_id = c.args.optional_text("afterBlockId");
    if (!note_id || !after_block_id) {
        // A stop that cannot run still ends the recording, or the microphone stays taken.
        audio::cancel_recording(*c.state.recorder);
        // Reports the first bad argument: if both failed to decode, the error is the one for
        // noteId.
        return std::unexpected(!note_id ? note_id.error() : after_block_id.error());
    }
    return c.body([&]() -> CommandOutcome {
        // The star on after_block_id opens the decoding result and not the optional inside it, so
        // an absent block id is passed on as absent.
        auto attachment = TRY(commands::stop_memo_recording(services(c.state), *note_id,
                                                            *after_block_id));
        return answer_json(store::audio_attachment_to_json(attachment));
    });
}

CommandOutcome list_audio_inputs(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        // The devices come from the environment's host and not from the recorder, so listing them
        // needs no recording in progress.
        return answer_json(
            audio::audio_inputs_json(audio::list_audio_inputs(*c.state.recorder_env.host)));
    });
}

CommandOutcome read_audio_data_url(CommandContext& c) {
    auto relative_path = TRY(c.args.text("relativePath"));
    return c.body([&]() -> CommandOutcome {
        // Wrapping the text in Json makes the answer a quoted JSON string; the bare text would not
        // be valid JSON.
        return answer_json(
            Json(TRY(plain(audio::read_audio_data_url(*c.state.db, relative_path)))));
    });
}

constexpr Wakes kNone{};
constexpr Wakes kBothWhenTrue{.reminder = true, .sync = true, .when = WakeWhen::True};
constexpr Wakes kBothByBody{.reminder = true, .sync = true, .by_body = true};
// Sync only: a finished memo adds an attachment and no event, so the reminder service is left
// asleep.
constexpr Wakes kSyncByBody{.sync = true, .by_body = true};

// The Network entries can wait on the server inside their bodies. stop_memo_recording is a Task
// instead, because its transcription is handed to the network pool through spawn_detached and the
// command answers without it.
constexpr CommandDef kCommands[] = {
    {"list_commands", RunMode::Call, kNone, list_commands},
    {"undo_command", RunMode::Call, kBothWhenTrue, undo_command},
    {"resume_command", RunMode::Call, kNone, resume_command},
    {"cancel_command", RunMode::Call, kNone, cancel_command},
    {"apply_reviewed_command", RunMode::Call, kBothByBody, apply_reviewed_command},
    {"retry_command", RunMode::Network, kBothByBody, retry_command},
    {"answer_command", RunMode::Network, kBothByBody, answer_command},
    {"submit_text_command", RunMode::Network, kBothByBody, submit_text_command},
    {"stop_command_recording", RunMode::Network, kBothByBody, stop_command_recording},
    {"start_recording", RunMode::Call, kNone, start_recording},
    {"stop_mic_test", RunMode::Call, kNone, stop_mic_test},
    {"cancel_recording", RunMode::Call, kNone, cancel_recording},
    {"stop_memo_recording", RunMode::Task, kSyncByBody, stop_memo_recording},
    {"list_audio_inputs", RunMode::Call, kNone, list_audio_inputs},
    {"read_audio_data_url", RunMode::Call, kNone, read_audio_data_url},
};

}  // namespace

std::span<const CommandDef> capture_commands() {
    return kCommands;
}

}  // namespace kesa::app
