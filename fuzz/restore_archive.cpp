// The restore of a decrypted backup archive: the ZIP and its limits, library.json, the audio
// entries, and every snapshot record written into a scratch library (emptied after each input).
// Staging on disk is left out: it only writes the entries this reader has already checked.
//
// An input that starts with "PK" is the archive itself. Any other input is the archive's
// contents, so that mutations reach the snapshot past the archive's checksums: library.json up
// to the first NUL byte, then NUL-separated entries of a name, a line feed and the bytes.

#include <filesystem>

#include "backup/backup_helpers.hpp"
#include "backup/backup_restore.hpp"
#include "backup/snapshot_restore.hpp"
#include "backup/zip_archive.hpp"
#include "fuzz_support.hpp"
#include "scratch_library.hpp"

using namespace kesa;
namespace fs = std::filesystem;

namespace {

void empty_library(store::Database& db) {
    auto guard = db.lock();
    // Children before their parents: the foreign keys are enforced.
    for (const char* table : {"sync_state", "delivered_reminders", "snoozed_reminders", "receipts",
                              "commands", "event_exceptions", "audio_attachments", "note_search",
                              "note_text", "notes", "events", "folders"}) {
        fuzz::exec_or_abort(guard.conn(), std::string("DELETE FROM ") + table);
    }
}

std::optional<std::string> composed_archive(std::string_view input) {
    auto zip = backup::ZipWriter::in_memory();
    fuzz::require(zip.has_value(), "an archive can be written");
    size_t end = input.find('\0');
    if (!zip->start_entry("library.json") || !zip->write(input.substr(0, end)))
        return std::nullopt;
    while (end != std::string_view::npos) {
        input.remove_prefix(end + 1);
        end = input.find('\0');
        std::string_view entry = input.substr(0, end);
        size_t line = entry.find('\n');
        if (line == std::string_view::npos)
            continue;
        // A repeated name is refused by the writer; the reader never sees one.
        if (!zip->start_entry(entry.substr(0, line)) || !zip->write(entry.substr(line + 1)))
            return std::nullopt;
    }
    if (!zip->finish())
        return std::nullopt;
    return zip->take_bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::optional<std::string> composed;
    if (!input.starts_with("PK")) {
        composed = composed_archive(input);
        if (!composed)
            return 0;
        input = *composed;
    }
    auto contents = backup::read_backup_archive(input);
    if (!contents) {
        fuzz::require(!contents.error().empty(), "a failure has a text");
        return 0;
    }
    const fs::path staging = "/staging";
    for (const auto& [name, bytes] : contents->audio_entries) {
        fuzz::require(backup::is_valid_backup_audio_entry(name), "audio entries are checked");
        fs::path staged = (staging / name).lexically_normal();
        fuzz::require(staged.parent_path() == staging / "audio", "staging stays in its folder");
        fuzz::require(bytes.size() <= backup::kMaxAudioEntryBytes, "entries keep their limit");
    }

    store::Database& db = fuzz::scratch_library();
    auto empty = backup::library_is_empty(db);
    fuzz::require(empty && *empty, "the scratch library starts empty");
    uint64_t count = 0;
    auto written = backup::restore_snapshot_locked(db, contents->snapshot, contents->audio_entries,
                                                   contents->memo_transcripts, count);
    if (written)
        empty_library(db);
    else
        fuzz::require(backup::library_is_empty(db).value_or(false),
                      "a failed restore writes nothing");
    return 0;
}
