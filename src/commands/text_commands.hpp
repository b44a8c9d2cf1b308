// Typed commands and answers to a server's clarification question: both run one pipeline that
// checks the device may send commands, writes the command's rows, sends the job with its
// context and waits for it, stores and acknowledges the proposal and finishes the command.
// retry_command uses the same pipeline for a command retried on its stored transcript.
//
// Each call blocks its task for the whole exchange; no lock is held across a request.
#pragma once

#include <optional>
#include <string>

#include "commands/command_outcome.hpp"
#include "commands/command_services.hpp"
#include "store/settings.hpp"

namespace kesa::commands {

struct TextCommandInput {
    std::string transcript;
    std::optional<std::string> commandId;
    std::optional<std::string> noteId;
    std::optional<std::string> capturedAt;
    std::optional<std::string> zone;
    // The clarification object and the date clocks of an answer.
    std::optional<std::pair<Json, Json>> clarification;
    int32_t generation = 1;
};

CommandResultOr<CommandResult> process_text_command(const CommandServices& services,
                                                    TextCommandInput input);
CommandResultOr<CommandResult> submit_text_command(const CommandServices& services,
                                                   std::string_view text);
CommandResultOr<CommandResult> answer_command(const CommandServices& services,
                                              std::string_view command_id,
                                              std::string_view answer);

// The settings of a command pipeline, refused with its answer text when the device is not
// signed in or has no processing consent.
CommandResultOr<store::LocalSettings> command_settings(store::Database& db);

}  // namespace kesa::commands
