// The recordings a command or memo keeps under the library's files folder: the path a row
// stores, and reading and deleting such a file only where the stored path names a plain file
// of the audio folder no larger than a recording can be. A path from the database is never
// followed outside that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_file_access.hpp"
#include "commands/command_services.hpp"

namespace kesa::commands {

inline constexpr uint64_t kMaxRecordingBytes = audio::kPreviewLimitBytes;

// files_dir joined with a stored "audio/{name}" path; none for any other form.
std::optional<std::filesystem::path> stored_recording_path(const std::filesystem::path& files_dir,
                                                           std::string_view audio_path);
// The whole file, opened once without following a link; none when no regular file lies there,
// refused when it is larger than a recording.
CommandResultOr<std::optional<std::string>> read_recording(const std::filesystem::path& path);
// Removes a regular file (not a link) no larger than a recording; every failure is ignored.
void delete_recording(const std::filesystem::path& path);

}  // namespace kesa::commands
