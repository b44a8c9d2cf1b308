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

// "audio/<attachment id>.<wav|ogg|m4a>".
std::string note_audio_entry_name(const store::AudioAttachment& attachment);

std::string note_markdown(const store::Note& note,
                          const std::unordered_map<std::string, std::string>& folder_names);

// The number of notes listed for the export (also those whose row vanished meanwhile).
std::expected<uint64_t, std::string> export_notes_zip(store::Database& db,
                                                      const std::filesystem::path& path);

}  // namespace kesa::backup
