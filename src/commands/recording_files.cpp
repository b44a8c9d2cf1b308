#include "commands/recording_files.hpp"

#include <system_error>

#include "util/files.hpp"

namespace kesa::commands {

namespace fs = std::filesystem;

std::optional<fs::path> stored_recording_path(const fs::path& files_dir,
                                              std::string_view audio_path) {
    if (!audio::is_audio_folder_path(audio_path))
        return std::nullopt;
    return files_dir / fs::path(std::string(audio_path));
}

bool is_recording_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

CommandResultOr<std::string> read_recording(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    if (status.type() != fs::file_type::regular)
        return std::unexpected(std::string("Command audio file is not a recording"));
    const auto size = fs::file_size(path, ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    if (size > kMaxRecordingBytes)
        return std::unexpected(std::string("Command audio file is too large"));
    auto bytes = read_file(path);
    if (!bytes)
        return std::unexpected(std::move(bytes.error().text));
    return std::move(*bytes);
}

void delete_recording(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular)
        return;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxRecordingBytes)
        return;
    fs::remove(path, ec);
}

}  // namespace kesa::commands
