/*
 * Turns a stored audio path into a file path and reads or deletes that file through the audio
 * helpers, which get the folder and the file name separately along with the size limit. Callers
 * resolve the path first, as only that step checks its form.
 */
#include "commands/recording_files.hpp"

#include <utility>

namespace kesa::commands {

namespace fs = std::filesystem;

std::optional<fs::path> stored_recording_path(const fs::path& files_dir,
                                              std::string_view audio_path) {
    if (!audio::is_audio_folder_path(audio_path))
        return std::nullopt;
    return files_dir / fs::path(std::string(audio_path));
}

CommandResultOr<std::optional<std::string>> read_recording(const fs::path& path) {
    auto bytes =
        audio::read_audio_file(path.parent_path(), path.filename().native(), kMaxRecordingBytes);
    if (bytes)
        return std::move(*bytes);
    // An absent recording is an empty success, so callers can tell it from a failed read, which
    // carries an error text.
    switch (bytes.error().fault) {
        case audio::AudioFileFault::FolderUnavailable:
        case audio::AudioFileFault::Missing:
        case audio::AudioFileFault::NotAFile:
            return std::nullopt;
        case audio::AudioFileFault::TooLarge:
            return std::unexpected(std::string("Command audio file is too large"));
        case audio::AudioFileFault::Io:
            break;
    }
    return std::unexpected(std::move(bytes.error().text));
}

void delete_recording(const fs::path& path) {
    audio::delete_audio_file(path.parent_path(), path.filename().native(), kMaxRecordingBytes);
}

}  // namespace kesa::commands
