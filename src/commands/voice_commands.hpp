// Spoken commands: stop_command_recording stores the command's rows with its recording and
// runs the voice pipeline (upload with the metadata, job wait, transcript and proposal stored,
// acknowledgement, outcome); retry_command starts a failed or interrupted command again with
// its recording when that still exists, else with its stored transcript as a text job.
//
// The recording is kept while the server may still need it: after a failed request, and after
// a failed store of the transcript, so that a retry can send it again.
#pragma once

#include <filesystem>
#include <string>

#include "commands/command_outcome.hpp"
#include "commands/command_services.hpp"
#include "store/settings.hpp"

namespace kesa::commands {

struct AudioCommandInput {
    std::string commandId;
    std::string noteId;
    std::string capturedAt;
    std::string zone;
    std::filesystem::path wavPath;
    std::string wav;
    int32_t generation = 1;
};

CommandResultOr<CommandResult> process_audio_command(const CommandServices& services,
                                                     const store::LocalSettings& settings,
                                                     AudioCommandInput input);
CommandResultOr<CommandResult> stop_command_recording(const CommandServices& services);
CommandResultOr<CommandResult> retry_command(const CommandServices& services,
                                             std::string_view command_id);

// The generation after `generation`; none at the end of the 32-bit range.
std::optional<int32_t> next_generation(int64_t generation);

}  // namespace kesa::commands
