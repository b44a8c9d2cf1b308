/*
 * Turns the library into a BackupSnapshot of JSON records and a list of audio files to archive.
 * Folders and events are loaded first, because their ids are needed while the other tables are
 * read under one lock. Inside that read the steps depend on each other: notes give the ids and
 * kinds that attachments and commands are checked against, attachments decide which "MEMO"
 * commands stay, and kept commands decide which receipts stay. A record that fails a check is
 * mostly left out quietly, but a database error or missing live audio ends the whole collection
 * without a snapshot.
 */
#include "backup/snapshot_collection.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_map>

#include "backup/backup_helpers.hpp"
#include "backup/library_values.hpp"
#include "calendar/event_input.hpp"
#include "calendar/events.hpp"
#include "calendar/time_zones.hpp"
#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/note_document.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::backup {

namespace fs = std::filesystem;

namespace {

// A stored duration is clamped into this range of minutes: 0 becomes 1, and 20000 becomes 10080,
// which is seven days.
constexpr int64_t kMinDuration = 1;
constexpr int64_t kMaxDuration = 10080;
constexpr size_t kMaxLocaleChars = 64;
// Applies to "MEMO" records only; the transcripts of other modes go in at full length.
constexpr size_t kMaxMemoTranscriptChars = 50000;
constexpr int64_t kBirthdayReminderMinutes = 540;

// An absent value becomes an explicit null, so the key stays in the record instead of
// disappearing.
Json opt_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json opt_int(const std::optional<int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json opt_int32(const std::optional<int32_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The keys in the first list are in every event record, null when there is no value, while
// location, notes and colorTone appear only when they have one. A birth year is written for a
// birthday and is null for any other kind.
Json event_record(const calendar::CalendarEvent& e) {
    bool birthday = e.kind == "BIRTHDAY";
    // Additional reminders travel as JSON text inside a string, not as an array, and the restore
    // puts that string into its column unchanged. A zone is written only beside a time: without a
    // time it is null even if one is stored, and with a time but no zone it is "UTC".
    std::vector<std::pair<std::string, Json>> m = {
        {"additionalReminderMinutesJson", to_json_text(Json(e.additionalReminders))},
        {"birthYear", birthday ? opt_int32(e.birthYear) : Json(nullptr)},
        {"date", e.date},
        {"deletedAt", opt_int(e.deletedAt)},
        {"durationMinutes",
         std::clamp(static_cast<int64_t>(e.durationMinutes), kMinDuration, kMaxDuration)},
        {"folderId", opt_text(e.folderId)},
        {"id", e.id},
        {"kind", e.kind},
        {"personKey", opt_text(e.personKey)},
        {"reminderMinutes", opt_int32(e.reminderMinutes)},
        {"revision", std::max<int64_t>(e.revision, 1)},
        {"rrule", opt_text(e.rrule)},
        {"sourceNoteId", opt_text(e.sourceNoteId)},
        {"time", opt_text(e.time)},
        {"title", e.title},
        {"updatedAt", std::max<int64_t>(e.updatedAt, 0)},
        {"zone", e.time ? Json(e.zone.value_or("UTC")) : Json(nullptr)},
    };
    // Blank text leaves the key out, which the restore reads as no value.
    if (auto location = non_blank_text(e.location))
        m.emplace_back("location", *location);
    if (auto notes = non_blank_text(e.notes))
        m.emplace_back("notes", *notes);
    // Birthdays carry no colour; the restore applies the same rule to the records it reads.
    if (!birthday) {
        if (auto tone = calendar::normalize_color_tone(e.colorTone))
            m.emplace_back("colorTone", *tone);
    }
    return sorted_record(std::move(m));
}

// Revision and update time go in as stored here, without the lower bounds that event records
// apply.
Json folder_record(const store::Folder& f) {
    return sorted_record({{"deletedAt", opt_int(f.deleted_at)},
                          {"id", f.id},
                          {"name", f.name},
                          {"revision", f.revision},
                          {"systemKind", opt_text(f.system_kind)},
                          {"updatedAt", f.updated_at}});
}

// The stored path as a file to archive: resolved inside the files folder and a regular file.
std::optional<fs::path> archivable_file(const fs::path& files_dir,
                                        const std::optional<std::string>& stored) {
    // No path, a path that does not resolve and a path without a regular file all give the same
    // empty result. The callers weigh it differently: a note just loses its audio path, while a
    // live attachment counts as missing.
    if (!stored)
        return std::nullopt;
    auto path = resolve_library_audio_path(files_dir, *stored);
    if (!path || !is_regular_file_followed(*path))
        return std::nullopt;
    return path;
}

// The transcript of an archived memo, held until the commands are read. Attachment records have no
// transcript key, so the text travels in a "MEMO" command instead.
struct MemoTranscript {
    std::string attachment_id;
    std::string transcript;
    std::string note_id;
    int64_t updated_at = 0;
};

// Used both for stored commands and for the records made up in step 7, so the two have the same
// keys. The proposal and the request are null in every record, whatever the command was.
Json command_record(const std::string& id, const std::string& note_id, const std::string& mode,
                    const std::string& captured_at, const std::string& zone,
                    const std::string& locale, const std::string& transcript, int64_t generation,
                    bool cancelled, const std::string& state,
                    const std::optional<std::string>& error, int64_t updated_at,
                    const std::optional<std::string>& attachment_id) {
    return sorted_record({{"attachmentId", opt_text(attachment_id)},
                          {"birthdayReminderMinutes", kBirthdayReminderMinutes},
                          {"cancelled", cancelled},
                          {"capturedAt", captured_at},
                          {"error", opt_text(error)},
                          {"generation", generation},
                          {"id", id},
                          {"locale", locale},
                          {"mode", mode},
                          {"noteId", note_id},
                          {"proposal", nullptr},
                          {"requestJson", nullptr},
                          {"state", state},
                          {"transcript", transcript},
                          {"updatedAt", updated_at},
                          {"zone", zone}});
}

// The limit counts Unicode scalars, not bytes, and the result is an own copy that does not depend
// on the lifetime of the text passed in.
std::string capped(std::string_view text, size_t max_chars) {
    return std::string(unicode::truncate_scalars(text, max_chars));
}

}  // namespace

// The caller must already hold the lock, since nothing here takes it. The audio list grows as the
// steps run, so after an error it may hold entries of a collection that failed;
// collect_backup_snapshot then discards it with the rest.
store::DbResult<SnapshotRows> collect_snapshot_rows(store::Connection& conn,
                                                    const fs::path& files_dir,
                                                    const IdSet& folder_ids, const IdSet& event_ids,
                                                    std::vector<BackupAudioFile>& audio) {
    SnapshotRows rows;
    // Holds the ids of deleted notes too, as the query has no filter, so their commands can still
    // be kept.
    IdSet note_ids;
    // The kind is kept apart from the ids because only attachments depend on it; a command needs
    // nothing more than an existing note.
    std::unordered_map<std::string, std::string> note_kinds;

    // 1. Notes, with their own (older, single) audio file when it is present.
    {
        auto stmt = TRY(conn.prepare(
            "SELECT id,title,folder_id,source_note_id,linked_date,pinned,audio_path,duration_ms,"
            "revision,updated_at,deleted_at,kind FROM notes"));
        while (TRY(stmt.step())) {
            std::string id = stmt.text(0);
            std::optional<std::string> audio_path = stmt.opt_text(6);
            // The archive name is built from the note's id and the extension, so the record does
            // not show the local path. A missing file is no error at this step: the record has a
            // null path and keeps its duration.
            Json archived = nullptr;
            if (auto file = archivable_file(files_dir, audio_path)) {
                std::string name = store::audio_file_path(id, backup_audio_extension(*audio_path));
                audio.push_back({name, *file});
                archived = name;
            }
            note_ids.insert(id);
            note_kinds[id] = stmt.text(11);
            rows.notes.push_back(sorted_record({{"audioPath", std::move(archived)},
                                                {"deletedAt", opt_int(stmt.opt_int64(10))},
                                                {"durationMs", stmt.int64(7)},
                                                {"folderId", opt_text(stmt.opt_text(2))},
                                                {"id", id},
                                                {"kind", stmt.text(11)},
                                                {"linkedDate", opt_text(stmt.opt_text(4))},
                                                {"pinned", stmt.int64(5) != 0},
                                                {"revision", stmt.int64(8)},
                                                {"sourceNoteId", opt_text(stmt.opt_text(3))},
                                                {"title", stmt.text(1)},
                                                {"updatedAt", stmt.int64(9)}}));
        }
    }

    // 2. Texts; a stored document travels only when it reads and matches the body exactly.
    {
        auto stmt = TRY(conn.prepare(
            "SELECT note_id,body,original_transcript,edited_transcript,waveform,document_json "
            "FROM note_text"));
        while (TRY(stmt.step())) {
            std::string body = stmt.text(1);
            std::optional<std::string> document = stmt.opt_text(5);
            // Dropping the document costs only its structure, since the body is written either
            // way. Keeping one that disagrees with the body would put two versions of the same
            // text into the backup.
            Json document_json = nullptr;
            if (document) {
                auto parsed = store::parse_note_document_json(*document);
                // One extra space at the end of the body is enough to make the texts differ and
                // leave the document out.
                if (parsed && store::join_block_texts(parsed->blocks) == body)
                    document_json = *document;
            }
            rows.texts.push_back(sorted_record({{"body", body},
                                                {"documentJson", std::move(document_json)},
                                                {"editedTranscript", opt_text(stmt.opt_text(3))},
                                                {"noteId", stmt.text(0)},
                                                {"originalTranscript", stmt.text(2)},
                                                {"waveform", stmt.text(4)}}));
        }
    }

    // 3-4. Voice memos of "NOTE" notes whose file is present. A memo shares an entry only with
    // its own file: an older note's own audio under the memo's id is another recording.
    std::unordered_map<std::string, fs::path> listed;
    // Maps each archive name to its source, starting with the notes' own files. Normalising is
    // lexical, so "a/./b" and "a/b" count as one file without a look at the disk.
    for (const auto& f : audio) listed.emplace(f.archiveName, f.sourcePath.lexically_normal());
    IdSet written_attachments;
    std::vector<MemoTranscript> transcripts;
    // Counted instead of failing at the first gap, so that the message can give the total.
    size_t missing = 0;
    {
        auto stmt = TRY(conn.prepare(
            "SELECT id,note_id,audio_path,after_block_id,duration_ms,waveform,state,revision,"
            "updated_at,deleted_at,transcript FROM audio_attachments"));
        while (TRY(stmt.step())) {
            std::string id = stmt.text(0);
            std::string note_id = stmt.text(1);
            // This check comes before the one for the file, so an attachment that would be left
            // out anyway cannot stop the backup.
            auto kind = note_kinds.find(note_id);
            if (kind == note_kinds.end() || kind->second != "NOTE")
                continue;
            std::string stored = stmt.text(2);
            std::optional<int64_t> deleted_at = stmt.opt_int64(9);
            auto file = archivable_file(files_dir, stored);
            if (!file) {
                // A deleted memo without its file is left out without complaint; only a live one
                // counts against the backup.
                if (!deleted_at)
                    ++missing;
                continue;
            }
            const std::string ext = backup_audio_extension(stored);
            std::string name = store::audio_file_path(id, ext);
            // Suppose a note's own recording already took the name that this memo's id gives. If
            // both point at the same file they share the entry, and if the memo has a different
            // file it moves to its second name.
            auto taken = listed.find(name);
            if (taken != listed.end() && taken->second != file->lexically_normal())
                name = store::second_audio_file_path(id, ext);
            // The insertion succeeds only for a name not listed yet, so a shared file is queued
            // once and archive names stay unique.
            if (listed.emplace(name, file->lexically_normal()).second)
                audio.push_back({name, *file});
            // A "MEMO" command is kept only if its attachment is in this set, so no such command
            // can point at a record the backup lacks.
            written_attachments.insert(id);
            int64_t updated_at = std::max<int64_t>(stmt.int64(8), 0);
            // Values are brought into range on the way out: any state but "interrupted" becomes
            // "ready", a revision below 1 becomes 1, and a negative duration or time becomes 0.
            rows.attachments.push_back(
                sorted_record({{"afterBlockId", opt_text(stmt.opt_text(3))},
                               {"audioPath", name},
                               {"deletedAt", opt_int(deleted_at)},
                               {"durationMs", std::max<int64_t>(stmt.int64(4), 0)},
                               {"id", id},
                               {"noteId", note_id},
                               {"revision", std::max<int64_t>(stmt.int64(7), 1)},
                               {"state", stmt.text(6) == "interrupted" ? "interrupted" : "ready"},
                               {"updatedAt", updated_at},
                               {"waveform", stmt.text(5)}}));
            // A memo with a blank transcript is not remembered, so step 7 makes no command for it.
            if (auto transcript = non_blank_text(stmt.opt_text(10)))
                transcripts.push_back({id, *transcript, note_id, updated_at});
        }
    }

    // 5.
    if (missing > 0)
        return store::db_failure(fmt::format(
            "Missing local audio for {} voice attachment(s). Sync your library before creating "
            "a backup.",
            missing));

    // 6. Commands.
    std::unordered_map<std::string, const MemoTranscript*> transcript_of;
    // The pointers stay valid because the vector of transcripts no longer changes after this
    // point.
    for (const auto& t : transcripts) transcript_of.emplace(t.attachment_id, &t);
    // Attachments that already have their "MEMO" command. It allows one command for each memo and
    // tells step 7 which transcripts are still without one.
    IdSet claimed;
    // Only commands that reach the snapshot are entered, so the receipts of a dropped command find
    // nothing here and are dropped as well.
    std::unordered_map<std::string, int64_t> command_generations;
    {
        auto stmt = TRY(conn.prepare(
            "SELECT id,note_id,mode,captured_at,zone,locale,transcript,generation,cancelled,state,"
            "proposal_json,error,updated_at,attachment_id FROM commands"));
        while (TRY(stmt.step())) {
            std::string id = stmt.text(0);
            std::string note_id = stmt.text(1);
            if (!is_canonical_uuid(id) || !note_ids.contains(note_id))
                continue;
            std::string mode = stmt.text(2);
            std::optional<std::string> attachment;
            std::string transcript = stmt.text(6);
            if (mode == "MEMO") {
                std::optional<std::string> stored = stmt.opt_text(13);
                // When two commands name the same attachment, the first row read keeps it and the
                // second is skipped.
                if (!stored || !written_attachments.contains(*stored) || claimed.contains(*stored))
                    continue;
                claimed.insert(*stored);
                attachment = stored;
                // The attachment's transcript wins over the command's own text, which stays only
                // when the attachment has none. The cut comes after this choice, so it limits
                // either one.
                if (auto it = transcript_of.find(*stored); it != transcript_of.end())
                    transcript = it->second->transcript;
                transcript = capped(transcript, kMaxMemoTranscriptChars);
            } else if (mode != "ANSWER" && mode != "COMMAND" && mode != "VOICE_NOTE") {
                // An unknown mode is treated as a plain command. Outside the "MEMO" branch the
                // attachment stays empty, even if the row names one.
                mode = "COMMAND";
            }
            std::string captured = stmt.text(3);
            // A capture time that does not parse is replaced by the current time, so two backups
            // of the same row can differ in this key.
            if (!is_rfc3339_timestamp(captured))
                captured = rfc3339_now_utc();
            std::string zone = stmt.text(4);
            if (!calendar::is_known_zone(zone))
                zone = "UTC";
            std::string locale = stmt.text(5);
            // The restore falls back to the same locale when the key is missing.
            locale = non_blank_text(locale) ? capped(locale, kMaxLocaleChars) : "ru";
            // Receipts are compared with this raised value, not the stored one: a command stored
            // with generation 0 is written as 1 and accepts a receipt of generation 1.
            int64_t generation = std::max<int64_t>(stmt.int64(7), 1);
            command_generations[id] = generation;
            rows.commands.push_back(command_record(
                id, note_id, mode, captured, zone, locale, transcript, generation,
                stmt.int64(8) != 0, normalize_command_state(stmt.text(9)), stmt.opt_text(11),
                std::max<int64_t>(stmt.int64(12), 0), attachment));
        }
    }

    // 7. A "MEMO" record for every archived transcript that no command carries.
    for (const auto& t : transcripts) {
        if (claimed.contains(t.attachment_id))
            continue;
        // The id is new on each run and is not entered among the command generations, so no
        // receipt is matched to this record. Its update time is the attachment's, while the
        // capture time is the moment of the backup.
        rows.commands.push_back(
            command_record(new_uuid_v7(), t.note_id, "MEMO", rfc3339_now_utc(), "UTC", "ru",
                           capped(t.transcript, kMaxMemoTranscriptChars), 1, false, "completed",
                           std::nullopt, t.updated_at, t.attachment_id));
    }

    // 8. Receipts of kept commands, in the current form.
    struct ReceiptRow {
        std::string command_id;
        int64_t generation;
        std::string payload;
    };
    // All rows are read before the first is converted, because the conversion is given the same
    // connection and the query over this table should be finished by then.
    std::vector<ReceiptRow> receipt_rows;
    {
        auto stmt = TRY(conn.prepare("SELECT command_id,generation,payload FROM receipts"));
        while (TRY(stmt.step()))
            receipt_rows.push_back({stmt.text(0), stmt.int64(1), stmt.text(2)});
    }
    for (const ReceiptRow& r : receipt_rows) {
        auto command = command_generations.find(r.command_id);
        // A receipt may be older than its command but not newer: with the command at generation 3,
        // receipts 1 to 3 pass, while 0 and 4 are skipped.
        if (command == command_generations.end() || r.generation <= 0 ||
            r.generation > command->second)
            continue;
        // A receipt that cannot be converted is left out by itself and does not fail the backup.
        auto receipt = upgrade_legacy_receipt(conn, r.command_id, r.generation, r.payload,
                                              folder_ids, note_ids, event_ids);
        if (!receipt)
            continue;
        // The payload is written anew from the converted receipt, so the stored text is never
        // copied as it was.
        rows.receipts.push_back(sorted_record({{"commandId", r.command_id},
                                               {"generation", r.generation},
                                               {"payload", receipt_to_json(*receipt)}}));
    }
    return rows;
}

// Database errors are turned into their text here, as this is where the result type changes to a
// plain string.
std::expected<CollectedSnapshot, std::string> collect_backup_snapshot(store::Database& db) {
    auto folders = store::list_folders(db, true);
    if (!folders)
        return std::unexpected(store::sql_error_message(folders.error()));
    IdSet folder_ids;
    CollectedSnapshot out;
    for (const auto& f : *folders) {
        folder_ids.insert(f.id);
        out.snapshot.folders.push_back(folder_record(f));
    }

    auto events = calendar::load_events(db, true);
    if (!events)
        return std::unexpected(store::sql_error_message(events.error()));
    IdSet event_ids;
    // The ids are gathered ahead of the event records because the receipts need them under the
    // lock, while the records themselves can wait until it is released.
    for (const auto& e : *events) event_ids.insert(e.id);

    // The lambda limits the lock to this one call: the guard goes when it returns, before the loop
    // over the events starts.
    store::DbResult<SnapshotRows> rows = [&] {
        auto guard = db.lock();
        return collect_snapshot_rows(guard.conn(), db.files_dir(), folder_ids, event_ids,
                                     out.audio);
    }();
    if (!rows)
        return std::unexpected(store::sql_error_message(rows.error()));

    for (const auto& e : *events) {
        out.snapshot.events.push_back(event_record(e));
        // Exceptions are written only for an event with a repeat rule; any that are attached to
        // another event are left out.
        if (!e.rrule)
            continue;
        for (const auto& x : e.exceptions) {
            out.snapshot.exceptions.push_back(
                sorted_record({{"eventId", e.id},
                               {"originalDate", x.originalDate},
                               {"replacementEventId", opt_text(x.replacementEventId)}}));
        }
    }
    // The restore reads this number when it decides whether a note's own audio must also become an
    // attachment.
    out.snapshot.version = kBackupSnapshotVersion;
    out.snapshot.notes = std::move(rows->notes);
    out.snapshot.texts = std::move(rows->texts);
    out.snapshot.commands = std::move(rows->commands);
    out.snapshot.receipts = std::move(rows->receipts);
    out.snapshot.attachments = std::move(rows->attachments);
    return out;
}

}  // namespace kesa::backup
