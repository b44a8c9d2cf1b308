/*
 * Writes the records of a snapshot into the library's tables within one transaction, committed
 * only after the last step has succeeded. Values pass through Fields, which gives a default or no
 * value for a missing or mistyped key, and then into a prepared statement that is bound again for
 * each record. Notes must precede commands, because a command is kept only if its note exists, and
 * the search refresh must follow all the tables. No table is emptied before its inserts, which
 * replace rows that have the same key.
 */
#include "backup/snapshot_restore.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "backup/backup_helpers.hpp"
#include "backup/library_values.hpp"
#include "calendar/event_input.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "util/error.hpp"
#include "util/hashing.hpp"
#include "util/unicode.hpp"

namespace kesa::backup {

namespace {

// Both limits count Unicode scalars and apply after the surrounding white space is removed.
constexpr size_t kMaxLocationChars = 240;
constexpr size_t kMaxEventNotesChars = 4000;

// The readers of one record's keys; a record that is not an object reads every key as absent.
class Fields {
  public:
    // Keeps only a reference, so the record must outlive this object. The loops below pass
    // elements of the snapshot, which stay in place throughout.
    explicit Fields(const Json& record) : record_(record) {}

    // A value of another type counts as missing: a title of 5 gives the fallback. An empty string
    // is a value and is returned as it is.
    std::string text(std::string_view key, std::string_view fallback) const {
        const Json* v = find_member(record_, key);
        return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
    }
    std::optional<std::string> opt_text(std::string_view key) const {
        const Json* v = find_member(record_, key);
        if (v && v->is_string())
            return v->get<std::string>();
        return std::nullopt;
    }
    int64_t integer(std::string_view key, int64_t fallback) const {
        return opt_integer(key).value_or(fallback);
    }
    // A missing key and a value that get_i64 refuses give the same empty result, which integer()
    // turns into its fallback.
    std::optional<int64_t> opt_integer(std::string_view key) const {
        const Json* v = find_member(record_, key);
        if (!v)
            return std::nullopt;
        auto i = get_i64(*v);
        return i ? std::optional<int64_t>(*i) : std::nullopt;
    }
    // Columns that every reader takes as 32-bit integers: a wider value reads as absent, as
    // sync reads it, so no restored row breaks the readers of its table.
    std::optional<int32_t> opt_i32(std::string_view key) const {
        // For example, 3000000000 fits in 64 bits but not in a signed 32-bit integer, so it gives
        // no value. A duration then becomes 60, while a reminder stays empty.
        auto i = opt_integer(key);
        if (!i || !std::in_range<int32_t>(*i))
            return std::nullopt;
        return static_cast<int32_t>(*i);
    }
    // Only a JSON true counts; the number 1 and the string "true" both read as false.
    bool boolean(std::string_view key) const {
        const Json* v = find_member(record_, key);
        return v && v->is_boolean() && v->get<bool>();
    }
    // A non-empty string, else none.
    std::optional<std::string> non_empty_text(std::string_view key) const {
        // Meant for keys a record cannot do without: commands and receipts are skipped when one of
        // these is empty.
        auto v = opt_text(key);
        if (v && v->empty())
            return std::nullopt;
        return v;
    }

  private:
    const Json& record_;
};

// Trimming comes before the cut, so leading blanks do not use up the limit: ten spaces and 240
// letters keep all 240 letters at a limit of 240. Text that is blank throughout gives no value
// rather than an empty string.
std::optional<std::string> trimmed_and_cut(const std::optional<std::string>& text,
                                           size_t max_chars) {
    if (!text)
        return std::nullopt;
    std::string_view trimmed = unicode::trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(unicode::truncate_scalars(trimmed, max_chars));
}

// One prepared statement per table, rebound for every record.
struct Prepared {
    store::Statement stmt;

    // The reset must come first, because SQLite refuses new bindings on a statement that has been
    // stepped and not reset. Arguments are matched to the placeholders by position, so their order
    // must follow the numbering in the SQL.
    template <class... Args>
    store::DbResult<void> run(const Args&... args) {
        stmt.reset();
        stmt.bind_all(args...);
        return stmt.run();
    }
};

store::DbResult<Prepared> prepare(store::Connection& conn, std::string_view sql) {
    return Prepared{TRY(conn.prepare(sql))};
}

}  // namespace

// The caller must hold the library lock. The count covers folders, notes and events only and is
// added to, not set, so the caller chooses its start. It is not turned back when a later step
// fails, so it means something only after success.
store::DbResult<void> restore_snapshot_rows(store::Connection& conn, const BackupSnapshot& snapshot,
                                            const AudioEntries& audio_entries,
                                            const MemoTranscripts& memo_transcripts,
                                            uint64_t& restored_count) {
    // An error in any TRY below returns before the commit at the end is reached.
    auto tx = TRY(store::Transaction::begin(conn));

    {
        // Each table has its own block, so its statement is gone before the next table's statement
        // is prepared.
        auto folders = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO folders(id,name,system_kind,revision,updated_at,deleted_at) "
            "VALUES(?1,?2,?3,?4,?5,?6)"));
        for (const Json& record : snapshot.folders) {
            Fields f(record);
            TRY_VOID(folders.run(f.text("id", ""), f.text("name", ""), f.opt_text("systemKind"),
                                 f.integer("revision", 1), f.integer("updatedAt", 0),
                                 f.opt_integer("deletedAt")));
            ++restored_count;
        }
    }

    // Remembered for the search refresh, which has to wait until the texts are written too.
    std::vector<std::string> restored_notes;
    {
        auto notes = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO notes(id,title,folder_id,source_note_id,linked_date,pinned,"
            "audio_path,duration_ms,revision,updated_at,deleted_at,kind) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"));
        // The first placeholder fills both id columns, so the memo takes the id of its note. An
        // attachment already stored under that id is kept, unlike the note row, which is replaced.
        auto legacy_audio = TRY(prepare(
            conn,
            "INSERT OR IGNORE INTO audio_attachments(id,note_id,audio_path,duration_ms,waveform,"
            "state,revision,updated_at,deleted_at) VALUES(?1,?1,?2,?3,'[]','ready',1,?4,?5)"));
        // Holds only for a version 1 snapshot without a single attachment record, where a note's
        // own audio is the only recording listed. One attachment record is enough to turn it off
        // for all notes.
        bool legacy_memos = snapshot.version == 1 && snapshot.attachments.empty();
        for (const Json& record : snapshot.notes) {
            Fields f(record);
            std::string id = f.text("id", "");
            std::string kind = f.text("kind", "NOTE");
            std::optional<std::string> audio_path = f.opt_text("audioPath");
            // A refused name costs the note only its audio path, and the rest of the row is still
            // restored. Clearing it here also keeps the name out of the attachment made below.
            if (audio_path && !is_valid_backup_audio_entry(*audio_path))
                audio_path.reset();
            TRY_VOID(notes.run(id, f.text("title", ""), f.opt_text("folderId"),
                               f.opt_text("sourceNoteId"), f.opt_text("linkedDate"),
                               static_cast<int64_t>(f.boolean("pinned") ? 1 : 0), audio_path,
                               f.integer("durationMs", 0), f.integer("revision", 1),
                               f.integer("updatedAt", 0), f.opt_integer("deletedAt"), kind));
            // Only "NOTE" notes get an attachment, the same kind whose memos the collection
            // archives.
            if (legacy_memos && audio_path && kind == "NOTE") {
                TRY_VOID(legacy_audio.run(id, *audio_path, f.integer("durationMs", 0),
                                          f.integer("updatedAt", 0), f.opt_integer("deletedAt")));
            }
            // The id is moved away here, so this has to stay after its last use.
            restored_notes.push_back(std::move(id));
            ++restored_count;
        }
    }

    {
        auto texts = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO note_text(note_id,body,original_transcript,edited_transcript,"
            "waveform,document_json) VALUES(?1,?2,?3,?4,?5,?6)"));
        for (const Json& record : snapshot.texts) {
            Fields f(record);
            // The two optional texts may stay without a value, while the others always get a
            // string, with an empty JSON array for a missing waveform.
            TRY_VOID(texts.run(f.text("noteId", ""), f.text("body", ""),
                               f.text("originalTranscript", ""), f.opt_text("editedTranscript"),
                               f.text("waveform", "[]"), f.opt_text("documentJson")));
        }
    }

    {
        auto events = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,"
            "person_key,folder_id,source_note_id,birth_year,reminder_minutes,"
            "additional_reminder_minutes_json,revision,updated_at,deleted_at,location,notes,"
            "color_tone) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
            "?19,?20)"));
        for (const Json& record : snapshot.events) {
            Fields f(record);
            std::string kind = f.text("kind", "EVENT");
            std::optional<std::string> tone;
            // A birthday loses its colour even if the record has one, which matters for snapshots
            // that the collection's own rule did not shape.
            if (kind != "BIRTHDAY")
                tone = calendar::normalize_color_tone(f.opt_text("colorTone"));
            // The arguments follow the column list above one for one, so a new column needs its
            // name, its placeholder and its argument in the same position.
            TRY_VOID(events.run(
                f.text("id", ""), f.text("title", ""), f.text("date", ""), f.opt_text("time"),
                f.opt_text("zone"), f.opt_i32("durationMinutes").value_or(60), f.opt_text("rrule"),
                kind, f.opt_text("personKey"), f.opt_text("folderId"), f.opt_text("sourceNoteId"),
                f.opt_i32("birthYear"), f.opt_i32("reminderMinutes"),
                f.text("additionalReminderMinutesJson", "[]"), f.integer("revision", 1),
                f.integer("updatedAt", 0), f.opt_integer("deletedAt"),
                trimmed_and_cut(f.opt_text("location"), kMaxLocationChars),
                trimmed_and_cut(f.opt_text("notes"), kMaxEventNotesChars), tone));
            ++restored_count;
        }
    }

    {
        auto exceptions = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO event_exceptions(event_id,original_date,replacement_event_id) "
            "VALUES(?1,?2,?3)"));
        for (const Json& record : snapshot.exceptions) {
            Fields f(record);
            TRY_VOID(exceptions.run(f.text("eventId", ""), f.text("originalDate", ""),
                                    f.opt_text("replacementEventId")));
        }
    }

    {
        auto attachments = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO audio_attachments(id,note_id,audio_path,after_block_id,"
            "duration_ms,waveform,state,revision,updated_at,deleted_at,transcript,audio_sha256) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"));
        for (const Json& record : snapshot.attachments) {
            Fields f(record);
            std::optional<std::string> audio_path = f.opt_text("audioPath");
            // A note can do without its audio, but an attachment record is dropped whole when its
            // file name is missing or refused.
            if (!audio_path || !is_valid_backup_audio_entry(*audio_path))
                continue;
            std::string id = f.text("id", "");
            std::optional<std::string> transcript = f.opt_text("transcript");
            // A transcript in the record wins, even an empty one. Records made by the collection
            // have no such key, so for them the text comes from the map passed in.
            if (!transcript) {
                if (auto it = memo_transcripts.find(id); it != memo_transcripts.end())
                    transcript = it->second;
            }
            // Computed from the archive's own bytes, not taken from the record. If the archive has
            // no entry of that name, the row is still written, without a hash.
            std::optional<std::string> hash;
            if (auto it = audio_entries.find(*audio_path); it != audio_entries.end())
                hash = sha256_hex(it->second);
            TRY_VOID(attachments.run(id, f.text("noteId", ""), *audio_path,
                                     f.opt_text("afterBlockId"), f.integer("durationMs", 0),
                                     f.text("waveform", "[]"), f.text("state", "ready"),
                                     f.integer("revision", 1), f.integer("updatedAt", 0),
                                     f.opt_integer("deletedAt"), transcript, hash));
        }
    }

    {
        // The query runs on the same connection, so it sees the notes inserted above as well as
        // those the library already had. A command may therefore belong to a note that is not in
        // the snapshot.
        auto exists = TRY(prepare(conn, "SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)"));
        auto commands = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,"
            "generation,cancelled,state,proposal_json,error,updated_at,attachment_id) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)"));
        for (const Json& record : snapshot.commands) {
            Fields f(record);
            auto id = f.non_empty_text("id");
            auto note_id = f.non_empty_text("noteId");
            if (!id || !note_id)
                continue;
            // The previous record's result has to be cleared before the next note id can be bound.
            exists.stmt.reset();
            exists.stmt.bind(1, *note_id);
            auto row = exists.stmt.step();
            // A failing existence query only drops this record.
            if (!row || !*row || exists.stmt.int64(0) == 0)
                continue;
            // The proposal is read if the record has one, although the collection writes null
            // there; requestJson is not read at all.
            TRY_VOID(commands.run(
                *id, *note_id, f.text("mode", "COMMAND"), f.text("capturedAt", ""),
                f.text("zone", "UTC"), f.text("locale", "ru"), f.text("transcript", ""),
                f.integer("generation", 1), static_cast<int64_t>(f.boolean("cancelled") ? 1 : 0),
                f.text("state", "completed"), f.opt_text("proposal"), f.opt_text("error"),
                f.integer("updatedAt", 0), f.opt_text("attachmentId")));
        }
    }

    {
        auto receipts = TRY(prepare(
            conn,
            "INSERT OR REPLACE INTO receipts(command_id,generation,payload) VALUES(?1,?2,?3)"));
        for (const Json& record : snapshot.receipts) {
            Fields f(record);
            // The payload is stored as the text it came as, without being parsed here.
            auto command_id = f.non_empty_text("commandId");
            auto payload = f.non_empty_text("payload");
            if (!command_id || !payload)
                continue;
            TRY_VOID(receipts.run(*command_id, f.integer("generation", 1), *payload));
        }
    }

    // The refresh is given only an id, so the rows it needs must already be in the tables.
    for (const std::string& id : restored_notes) TRY_VOID(store::refresh_note_search(conn, id));
    // Done before the commit, so the cleared sync state and the restored rows take effect
    // together.
    TRY_VOID(store::clear_sync_exchange(conn));
    return tx.commit();
}

// For callers that do not hold the lock yet. The guard lives until the call has returned, so the
// commit is covered too.
store::DbResult<void> restore_snapshot_locked(store::Database& db, const BackupSnapshot& snapshot,
                                              const AudioEntries& audio_entries,
                                              const MemoTranscripts& memo_transcripts,
                                              uint64_t& restored_count) {
    auto guard = db.lock();
    return restore_snapshot_rows(guard.conn(), snapshot, audio_entries, memo_transcripts,
                                 restored_count);
}

}  // namespace kesa::backup
