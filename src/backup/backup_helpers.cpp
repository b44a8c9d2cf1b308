/*
 * Small rules for backups: which ids, texts and audio names are accepted, which extension an audio
 * file gets, and how errors are worded. Two of them belong together: backup_audio_extension yields
 * only ogg, m4a or wav, and is_valid_backup_audio_entry accepts exactly those, so a new format has
 * to be added to both. The functions keep no state; TempFileGuard alone acts on the disk, deleting
 * its file when it goes out of scope.
 */
#include "backup/backup_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "store/attachments.hpp"
#include "util/audio_types.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace kesa::backup {

namespace fs = std::filesystem;

namespace {

bool is_hex_lower(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, so the bytes are taken as unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Checks the shape only: 32 lowercase hex digits with hyphens at the four fixed places. Uppercase
// digits are refused, and the version digits are not examined.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_slot ? text[i] != '-' : !is_hex_lower(text[i]))
            return false;
    }
    return true;
}

// Blank text becomes none, but other text comes back untrimmed: " a " keeps its spaces.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
    if (!text || unicode::trim_white_space(*text).empty())
        return std::nullopt;
    return text;
}

std::string backup_audio_extension(std::string_view stored_audio_path) {
    std::string_view file_name = stored_audio_path;
    // Cutting at the last slash keeps a dot in a folder name from being taken for the start of the
    // extension.
    if (size_t slash = file_name.rfind('/'); slash != std::string_view::npos)
        file_name = file_name.substr(slash + 1);
    auto ext = file_name_extension(file_name);
    if (!ext || !unicode::is_valid_utf8(*ext))
        return "wav";
    std::string lower = unicode::to_lower(*ext);
    if (lower == "opus" || lower == "ogg")
        return "ogg";
    if (lower == "m4a" || lower == "mp4")
        return "m4a";
    // Other extensions also end up as wav: "x.OPUS" gives ogg, "x.mp4" gives m4a and "x.flac"
    // gives wav.
    return "wav";
}

// The name must first pass the store's rule for audio folder names. The extension is compared
// without regard to case, so "OGG" passes.
bool is_valid_backup_audio_entry(std::string_view name) {
    auto file_name = store::audio_folder_file_name(name);
    if (!file_name)
        return false;
    auto ext = file_name_extension(*file_name);
    if (!ext)
        return false;
    std::string lower = ascii_lower(*ext);
    return lower == "ogg" || lower == "m4a" || lower == "wav";
}

std::optional<fs::path> resolve_library_audio_path(const fs::path& files_dir,
                                                   std::string_view stored) {
    return store::resolve_audio_path(files_dir, stored);
}

bool is_regular_file_followed(const fs::path& path) {
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file counts. With the error code given
    // it does not throw, and a path that cannot be examined yields false.
    return fs::is_regular_file(fs::status(path, ec));
}

std::string io_error_text(const std::error_code& ec) {
    return os_error_text(ec);
}

std::string io_error_text_errno(int errno_value) {
    return os_error_text(errno_value);
}

std::string zip_error_text(const ZipError& error) {
    switch (error.kind) {
        case ZipError::Kind::Io:
            // An os_error of 0 means there is no system code to describe, so the general text is
            // used.
            return error.os_error ? os_error_text(error.os_error) : "i/o error";
        case ZipError::Kind::InvalidArchive:
            return "invalid Zip archive: " + error.detail;
        case ZipError::Kind::UnsupportedArchive:
            return "unsupported Zip archive: " + error.detail;
        case ZipError::Kind::FileNotFound:
            return "specified file not found in archive";
        case ZipError::Kind::InvalidPassword:
            return "provided password is incorrect";
    }
    // Reached only for a value outside the cases above. Without a default label, compilers can
    // warn when a new kind is not handled.
    return "i/o error";
}

std::string crypto_error_text(const CryptoError& error) {
    return format_crypto_error(error);
}

std::string json_error_text(const JsonError& error) {
    return error.text();
}

std::string missing_library_json_error() {
    return "Backup archive missing library.json";
}

// An empty path means there is nothing to delete. The result of unlink is ignored, so a file that
// is already gone does no harm.
TempFileGuard::~TempFileGuard() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

}  // namespace kesa::backup
