// Reading a recording for the page's preview: a relative path such as "audio/{id}.wav" that the
// library knows (or a microphone test) becomes a "data:" URL with the file in Base64.
//
// Only is_known_audio_path takes the Database lock, for its two queries; the file work runs
// without it. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "util/error.hpp"

namespace kesa::audio {

inline constexpr uint64_t kPreviewLimitBytes = 26214400;

// The MIME type of a file name the page may preview (previewable_audio_mime).
std::optional<std::string_view> audio_mime_type(std::string_view file_name);

// Whether a path has the form the library stores recordings under: "audio/" and one plain file
// name (no "..", separators, ":" or NUL).
bool is_audio_folder_path(std::string_view path);

// Whether a live attachment or a live note uses exactly this path.
store::DbResult<bool> is_known_audio_path(store::Database& db, std::string_view relative_path);

std::expected<std::string, Error> read_audio_data_url(store::Database& db,
                                                      std::string_view relative_path);

}  // namespace kesa::audio
