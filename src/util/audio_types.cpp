/*
 * Maps file names and extensions to audio MIME types through one constant table. Names go through
 * file_name_extension and are lower-cased before the search, so "A.WAV" and "a.wav" match the same
 * entry.
 */
#include "util/audio_types.hpp"

#include <array>

#include "util/unicode.hpp"

namespace kesa {

namespace {

struct AudioType {
    std::string_view extension;
    std::string_view mime;
    bool previewable;
};

// The views point at string literals, so a MIME type returned from here stays valid for the whole
// run.
constexpr std::array<AudioType, 5> kAudioTypes = {{
    {"wav", "audio/wav", true},
    {"m4a", "audio/mp4", true},
    {"mp4", "audio/mp4", false},
    {"ogg", "audio/ogg", true},
    {"opus", "audio/ogg", true},
}};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
        // through untouched.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const AudioType* find_type(std::string_view extension) {
    const std::string lower = lower_ascii(extension);
    for (const auto& type : kAudioTypes) {
        if (type.extension == lower)
            return &type;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string_view> file_name_extension(std::string_view file_name) {
    // Without this test the second dot would count as a separator and give an empty extension.
    if (file_name == "..")
        return std::nullopt;
    const size_t dot = file_name.rfind('.');
    // ".wav" has no extension, while "take." has an empty one, which is a value and not nullopt.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return file_name.substr(dot + 1);
}

std::optional<std::string> audio_file_extension(std::string_view file_name) {
    auto ext = file_name_extension(file_name);
    if (!ext || !unicode::is_valid_utf8(*ext))
        return std::nullopt;
    return lower_ascii(*ext);
}

std::string_view audio_mime_for_extension(std::string_view extension) {
    const AudioType* type = find_type(extension);
    return type != nullptr ? type->mime : std::string_view("application/octet-stream");
}

std::optional<std::string_view> previewable_audio_mime(std::string_view file_name) {
    auto ext = audio_file_extension(file_name);
    if (!ext)
        return std::nullopt;
    const AudioType* type = find_type(*ext);
    // "clip.mp4" is in the table but not marked for preview, so it gives nothing here although
    // audio_mime_for_extension labels it.
    if (type == nullptr || !type->previewable)
        return std::nullopt;
    return type->mime;
}

}  // namespace kesa
