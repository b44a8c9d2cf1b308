// The program's one table of audio file types: the extension of a recording's file name, its
// MIME type, and whether the page may preview it. The sync engine labels every type in the
// table; the preview takes only the ones marked for it.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesa {

// The text after the last dot of a file name, a dot in first position not counting; none when
// there is no such dot or the name is "..". The text is returned as it stands (any case).
std::optional<std::string_view> file_name_extension(std::string_view file_name);

// The extension of a file name, lower-cased, when it is valid UTF-8; else none.
std::optional<std::string> audio_file_extension(std::string_view file_name);

// "audio/ogg" (ogg, opus), "audio/mp4" (m4a, mp4), "audio/wav" (wav), any case;
// "application/octet-stream" for every other extension, the empty one included.
std::string_view audio_mime_for_extension(std::string_view extension);

// The MIME type of a file name the page may preview (wav, m4a, ogg, opus); none otherwise.
std::optional<std::string_view> previewable_audio_mime(std::string_view file_name);

}  // namespace kesa
