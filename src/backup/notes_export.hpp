// The notes export: a plain ZIP that other programs can open, with one Markdown file per active
// note under notes/ and the audio of its voice memos under audio/, streamed into a temporary
// file beside the target ("<name>.zip.tmp") and renamed over it at the end.
//
// Blocking; each library read takes and releases the lock, the archive is written without it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/database.hpp"
#include "store/notes.hpp"

namespace kesa::backup {

// Letters, numbers, space, "-" and "_" of the title, at most 48 of them, trimmed of spaces.
std::string note_title_slug(std::string_view title);

// "notes/<slug>-<first 8 characters of the id>.md", or "notes/<id>.md" for an empty slug. A
// name already in taken takes as many more characters of the id as make it unique, and past
// the whole id a number.
std::string note_markdown_entry_name(const store::Note& note,
                                     const std::unordered_set<std::string>& taken = {});

// store::audio_file_path of the attachment id with "wav", "ogg" or "m4a".
std::string note_audio_entry_name(const store::AudioAttachment& attachment);

// A relative link to an entry as a Markdown link target: every byte that a reader would take
// as an escape, a space or the link's end (a '%' of an escaped file name among them) written
// as %XX, so the link names exactly that entry.
std::string markdown_link_target(std::string_view name);

std::string note_markdown(const store::Note& note,
                          const std::unordered_map<std::string, std::string>& folder_names);

// The number of notes listed for the export (also those whose row vanished meanwhile).
std::expected<uint64_t, std::string> export_notes_zip(store::Database& db,
                                                      const std::filesystem::path& path);

}  // namespace kesa::backup
