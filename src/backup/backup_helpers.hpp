// The small rules that the backup, the restore and the notes export share: canonical UUID texts,
// the non-blank filter, archive names of audio files, how library audio paths are resolved, and the mappers that turn I/O, ZIP, JSON and
// cipher failures into the one text a command answers with.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backup/backup_cipher.hpp"
#include "backup/zip_archive.hpp"
#include "util/files.hpp"  // the export names, written and renamed into place
#include "util/json.hpp"

namespace kesa::backup {

// True only for the 36-character lower-case hyphenated form of a UUID.
bool is_canonical_uuid(std::string_view text);

// The text unchanged when it holds a character that is not Unicode white space, else none.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

// "wav", "ogg" or "m4a", chosen by the extension of the stored path's file name.
std::string backup_audio_extension(std::string_view stored_audio_path);

// "audio/" and one file name (store::audio_folder_file_name) with the extension ogg, m4a or wav
// (any case). A ".." is refused only as the whole name: backups of the earlier version hold
// names such as "audio/..wav".
bool is_valid_backup_audio_entry(std::string_view name);

// A stored audio path ("audio/<id>.wav") joined to the files folder, or none when the stored
// text is not a plain relative path inside it (empty, absolute, "..", NUL).
std::optional<std::filesystem::path> resolve_library_audio_path(
    const std::filesystem::path& files_dir, std::string_view stored);

// Whether the path names an existing regular file, links followed.
bool is_regular_file_followed(const std::filesystem::path& path);

// The error-text mappers.
std::string io_error_text(const std::error_code& ec);
std::string io_error_text_errno(int errno_value);
std::string zip_error_text(const ZipError& error);
std::string crypto_error_text(const CryptoError& error);
std::string json_error_text(const JsonError& error);
std::string missing_library_json_error();

// A temporary file that is removed when the work writing it ends without release(): every
// early return of a failed export leaves nothing behind. Arm it only once the file was created,
// so that a name that was something else before is never removed.
class TempFileGuard {
  public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFileGuard();
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { path_.clear(); }

  private:
    std::filesystem::path path_;
};

}  // namespace kesa::backup
