// Reading a recording for the page's preview: a relative path such as "audio/{id}.wav" that the
// library knows (or a microphone test) becomes a "data:" URL with the file in Base64.
//
// Only is_known_audio_path takes the Database lock, for its two queries; the file work runs
// without it and opens each file once, so what is checked is what is read. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "util/error.hpp"

namespace kesa::audio {

inline constexpr uint64_t kPreviewLimitBytes = 26214400;

// The MIME type of a file name the page may preview (previewable_audio_mime).
std::optional<std::string_view> audio_mime_type(std::string_view file_name);

// Whether a path has the form the library stores recordings under: "audio/" and one file name
// (store::audio_folder_file_name; a ".." only as the whole name is refused).
bool is_audio_folder_path(std::string_view path);

// How reading a file of the audio folder failed.
enum class AudioFileFault {
    FolderUnavailable,  // the folder cannot be opened
    Missing,            // no entry of that name
    NotAFile,           // a link, a folder, a FIFO or another special file
    TooLarge,           // more than the limit
    Io,                 // text holds the system's error
};
struct AudioFileError {
    AudioFileFault fault;
    std::string text;
};

// The file `name` (one plain file name) of `folder`, opened once without following a link; its
// type and size are those of the opened file, and no more than `limit` bytes are read (a file
// that grows past the limit while it is read is TooLarge).
std::expected<std::string, AudioFileError> read_audio_file(const std::filesystem::path& folder,
                                                           std::string_view name, uint64_t limit);
// Removes the file `name` of `folder` when that entry, not followed if it is a link, is a
// regular file no larger than `limit`; every failure is ignored.
void delete_audio_file(const std::filesystem::path& folder, std::string_view name, uint64_t limit);

// Whether a live attachment or a live note uses exactly this path.
store::DbResult<bool> is_known_audio_path(store::Database& db, std::string_view relative_path);

std::expected<std::string, Error> read_audio_data_url(store::Database& db,
                                                      std::string_view relative_path);

}  // namespace kesa::audio
