// Audio attachments: voice memos attached to notes, their rows, their JSON record and the check
// whether a memo's file is present under the files folder.
//
// insert_audio_attachment and delete_attachment take the Database lock themselves. The row
// mapper runs under a lock its caller holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::store {

struct AudioAttachment {
    std::string id;
    std::string note_id;
    std::string audio_path;  // relative to the files folder, "audio/<id>.wav"
    std::optional<std::string> after_block_id;
    int64_t duration_ms = 0;
    std::string waveform = "[]";  // a JSON array as text, passed through unchanged
    std::string state = "ready";
    int64_t revision = 1;
    int64_t updated_at = 0;
    std::optional<int64_t> deleted_at;
    std::optional<std::string> transcript;
    std::optional<std::string> audio_sha256;
    bool audio_available = false;  // not stored: decided when the row is read

    bool operator==(const AudioAttachment&) const = default;
};

// A file name has at most 255 bytes, and the longest ending written after a stem is a
// download's ".sync.tmp".
inline constexpr size_t kMaxAudioFileStemBytes = 246;

// The one rule for how an attachment id (or an older note's own id) names its audio file, in
// the audio folder and in both archives. An id that already is a plain file name is the name
// itself, as before, so the files and archive entries named so far stay valid: not empty, at
// most kMaxAudioFileStemBytes, UTF-8, no control character, '/', '\\', ':' or "..", not
// ending in '.' and not starting with '%'. Any other id becomes "%" and the id with %XX for
// each control character, '/', '\\', ':', '%' and '.' (and each byte above 0x7F when the id
// is not UTF-8), or, when that is too long, "%." and the id's SHA-256. Plain names never start
// with '%' and escaped ones hold no '.', so distinct ids give distinct names. The id in the row
// stays as it is.
std::string audio_file_stem(std::string_view id);

// "audio/<audio_file_stem(id)>.<extension>", relative to the files folder; the entry name both
// exports write. Every such name is one plain file name directly inside the audio folder.
std::string audio_file_path(std::string_view id, std::string_view extension);

// The name of the id's file when audio_file_path is already taken by another file: a backup
// holding an older note's own audio and a memo of the same id. "audio/" and the escaped or
// hashed stem of the id followed by ".memo" and the extension: plain stems never start with
// '%', and no escaped or hashed stem ends in ".memo", so it is never the name of another id.
std::string second_audio_file_path(std::string_view id, std::string_view extension);

// Whether the name is one file name that stays inside its folder: not empty, not "." or "..",
// no '/', '\\', ':' or NUL. Dots inside a name are ordinary ("..wav" is the earlier name of
// the id ".").
bool is_audio_file_name(std::string_view name);

// The file name of a path "audio/<name>" (case-sensitive prefix) when is_audio_file_name holds
// for it; none otherwise. Such a path names a file directly inside the audio folder.
std::optional<std::string_view> audio_folder_file_name(std::string_view relative_path);

// files_dir/audio_path when audio_path is a plain relative path (not empty, not absolute, no
// "..", no NUL); none otherwise. Links are not looked at.
std::optional<std::filesystem::path> resolve_audio_path(const std::filesystem::path& files_dir,
                                                      std::string_view audio_path);

// Whether files_dir/audio_path is an existing file that is not a folder. A path that is not a
// plain relative path inside files_dir (absolute, "..", NUL) counts as missing.
bool audio_file_available(const std::filesystem::path& files_dir, std::string_view audio_path);

// The record's JSON object; "waveform" is written as a string.
Json audio_attachment_to_json(const AudioAttachment& attachment);

// Row of: id, note_id, audio_path, after_block_id, duration_ms, waveform, state, revision,
// updated_at, deleted_at, transcript, audio_sha256 (in this order), without the file lookup.
AudioAttachment map_attachment_columns(const Statement& row);
// The same, and looks up the file.
AudioAttachment map_note_attachment_row(const Statement& row,
                                        const std::filesystem::path& files_dir);

// Stores a finished memo with state "ready" and revision 1; the note itself is not changed.
// The answer has "audioAvailable" true (the file has just been written).
DbResult<AudioAttachment> insert_audio_attachment(Database& db, std::string_view note_id,
                                                  std::string_view audio_path,
                                                  const std::optional<std::string>& after_block_id,
                                                  int64_t duration_ms,
                                                  std::string_view waveform_json,
                                                  const std::optional<std::string>& audio_sha256);

// Soft-deletes a memo (revision +1, deleted_at set) and rewrites its note's search row. An id
// with no row changes nothing and is no error. The file is not touched.
DbResult<void> delete_attachment(Database& db, std::string_view attachment_id);

}  // namespace kesa::store
