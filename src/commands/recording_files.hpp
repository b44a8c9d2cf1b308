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
// Whether the path names a regular file (not a link).
bool is_recording_file(const std::filesystem::path& path);
// The whole file; refused when it is not a regular file or larger than a recording.
CommandResultOr<std::string> read_recording(const std::filesystem::path& path);
// Removes a regular file no larger than a recording; every failure is ignored.
void delete_recording(const std::filesystem::path& path);

}  // namespace kesa::commands
