/*
 * Turns the library as it stands into a list of pushes: sync_state is read into one map, each
 * entity is rebuilt as the payload the server would get, and apply_pending_rule compares it with
 * its row in the map. Attachments go through the file system first, since their payload carries
 * the hash and size of the audio file, and the preferences follow a rule of their own at the end.
 * The first database read that fails ends the collection, and the changes gathered until then are
 * dropped with it. The reads take the lock one after another, so the list is no single snapshot of
 * the library.
 */
#include "sync/local_changes.hpp"

#include <sys/stat.h>

#include "calendar/events.hpp"
#include "store/folders.hpp"
#include "store/revision.hpp"
#include "sync/audio_files.hpp"
#include "sync/payloads.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_state.hpp"
#include "util/audio_types.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace kesa::sync {

namespace fs = std::filesystem;

namespace {

using Changes = std::vector<PendingChange>;

// Adds the entity unless its sync_state row covers exactly this revision and payload.
void apply_pending_rule(Changes& out, const SyncStateMap& state, std::string_view entity_type,
                        const std::string& id, int64_t revision, int64_t updated_at,
                        std::optional<int64_t> deleted_at, const Json& payload,
                        std::optional<std::string> blob_sha256 = std::nullopt) {
    // deleted_at is handed over beside the payload because none of the payloads carries it;
    // without it a deletion would not show in what is hashed.
    std::string hash = payload_hash(payload, deleted_at);
    const SyncStateRow* row = find_sync_state(state, entity_type, id);
    // Both must match. With a row synced at revision 4, an entity now at revision 6 is pushed even
    // if its hash is the same, and an attachment still at revision 4 is pushed when its audio file
    // now hashes differently.
    if (row && row->synced_payload_hash == hash && row->synced_local_revision == revision)
        return;
    // The base is the server revision the row recorded, 0 for an entity that has no row yet.
    out.push_back(build_change_item(entity_type, id, row ? row->server_revision : 0, revision,
                                    updated_at, deleted_at, std::move(hash),
                                    std::move(blob_sha256), payload));
}

struct NoteSyncRow {
    store::Note note;
    std::optional<std::string> document_json;
};

store::DbResult<std::vector<NoteSyncRow>> list_note_sync_rows(store::Database& db) {
    auto guard = db.lock();
    // The loop below takes the document from column 15 by position, so a column put before it in
    // kNoteRowQuery would shift it without any error. A step that fails drops the rows read so far
    // and returns the error.
    auto stmt = TRY(guard->prepare(store::kNoteRowQuery));
    std::vector<NoteSyncRow> rows;
    while (TRY(stmt.step())) rows.push_back({store::map_note_columns(stmt), stmt.opt_text(15)});
    return rows;
}

// What the collection knows of an attachment's audio file.
struct AudioFacts {
    bool regular_file = false;
    uint64_t size = 0;
};

// A path that did not resolve and a stat that failed give the same answer: no regular file, size
// 0. stat follows symbolic links, so a link to a regular file counts as one.
AudioFacts audio_facts(const std::optional<fs::path>& path) {
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0)
        return {};
    return {S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

std::string file_name_of(std::string_view audio_path) {
    // "audio/a1.m4a" gives "a1.m4a"; a path without a slash is already the name.
    const size_t slash = audio_path.rfind('/');
    return std::string(slash == std::string_view::npos ? audio_path : audio_path.substr(slash + 1));
}

void collect_attachment(Changes& out, SyncEngine& engine, const SyncStateMap& state,
                        const UploadedBlobs& uploaded, const store::AudioAttachment& a) {
    const SyncStateRow* row = find_sync_state(state, kEntityAttachment, a.id);
    const std::optional<fs::path> path =
        store::resolve_audio_path(engine.db()->files_dir(), a.audio_path);
    const AudioFacts facts = audio_facts(path);
    std::optional<std::string> hash;
    // With a file present its own hash is used, never the one in the column, so the payload
    // describes the audio that is really on this device. A deleted attachment skips the two tests
    // inside: its deletion goes out even if the file cannot be hashed or was never uploaded.
    if (facts.regular_file) {
        hash = cached_file_sha256(engine, *path);
        if (!a.deleted_at) {
            // A live file that cannot be hashed is left out for now. Nothing is recorded about it,
            // so the next collection tries it again.
            if (!hash)
                return;
            // hash is set here, so a row whose blob_sha256 is empty never compares equal to it.
            const bool on_server =
                uploaded.contains(*hash) || (row && row->blob_sha256 == hash);
            if (!on_server)
                return;
        }
    } else if (row && row->synced_local_revision == a.revision) {
        // Audio that has not arrived (or went missing) is no change made here: pushing size 0
        // would overwrite the server's size for every device. The download is tried again.
        return;
    } else {
        // The row changed since its last sync but its file is not here, so the hash has to come
        // from records: the attachment's own column first, then what was last synced, else none.
        hash = a.audio_sha256 ? a.audio_sha256 : (row ? row->blob_sha256 : std::nullopt);
    }
    // A name that yields no extension is announced with the type of wav.
    const auto ext = audio_file_extension(file_name_of(a.audio_path));
    const std::string_view mime = audio_mime_for_extension(ext ? *ext : "wav");
    Json payload = attachment_payload(a, hash, mime, facts.size);
    // The hash goes along a second time outside the payload: record_accepted stores it as the
    // row's blob_sha256, which is how a later pass knows the audio is on the server when
    // uploaded_blobs does not name it.
    apply_pending_rule(out, state, kEntityAttachment, a.id, a.revision, a.updated_at, a.deleted_at,
                       payload, hash);
}

}  // namespace

store::DbResult<std::vector<store::AudioAttachment>> list_syncable_attachments(store::Database& db) {
    auto guard = db.lock();
    // map_attachment_columns gets nothing but the statement, so the columns and their order here
    // have to fit what it reads.
    auto stmt = TRY(guard->prepare(
        "SELECT id,note_id,audio_path,after_block_id,duration_ms,waveform,state,revision,"
        "updated_at,deleted_at,transcript,audio_sha256 FROM audio_attachments WHERE "
        "state != 'recording'"));
    std::vector<store::AudioAttachment> rows;
    while (TRY(stmt.step())) rows.push_back(store::map_attachment_columns(stmt));
    return rows;
}

std::expected<std::vector<PendingChange>, std::string> collect_local_changes(
    SyncEngine& engine, const store::LocalSettings& settings, const UploadedBlobs& uploaded_blobs) {
    store::Database& db = *engine.db();
    auto fail_db = [](const store::DbError& e) { return std::unexpected(store::sql_error_message(e)); };
    Changes out;

    // One map serves all the lookups below, so every entity is measured against the same state of
    // sync_state.
    auto state = read_sync_state(db);
    if (!state)
        return fail_db(state.error());

    auto folders = store::list_folders(db, true);
    if (!folders)
        return fail_db(folders.error());
    for (const auto& f : *folders)
        apply_pending_rule(out, *state, kEntityFolder, f.id, f.revision, f.updated_at, f.deleted_at,
                           folder_payload(f));

    auto notes = list_note_sync_rows(db);
    if (!notes)
        return fail_db(notes.error());
    for (const auto& [n, document_json] : *notes)
        apply_pending_rule(out, *state, kEntityNote, n.id, n.revision, n.updated_at, n.deleted_at,
                           note_payload(n, document_json));

    auto events = calendar::load_events(db, true);
    if (!events)
        return fail_db(events.error());
    for (const auto& e : *events)
        apply_pending_rule(out, *state, kEntityEvent, e.id, e.revision, e.updatedAt, e.deletedAt,
                           event_payload(e));

    auto attachments = list_syncable_attachments(db);
    if (!attachments)
        return fail_db(attachments.error());
    // The list is complete and its lock released before the first file is hashed, so reading long
    // recordings does not keep that lock.
    for (const auto& a : *attachments) collect_attachment(out, engine, *state, uploaded_blobs, a);

    // The preferences are compared by hash alone: their revision lives only on the server.
    // Without a row they were never exchanged, and only a change made on this device counts: a
    // fresh device's defaults would otherwise replace the account's preferences.
    const SyncStateRow* prefs_row = find_sync_state(*state, kEntityPreferences, kPreferencesId);
    auto stamp = get_sync_meta(db, kMetaLocalPrefsUpdatedAt);
    if (!stamp)
        return fail_db(stamp.error());
    const Json prefs = preferences_payload(settings);
    // Preferences are never deleted, so the deletion time is always empty, here and in the item
    // below.
    std::string prefs_hash = payload_hash(prefs, std::nullopt);
    // Without a row the stamp alone decides; with a row the hash alone does, stamp or not. A fresh
    // device has neither and pushes nothing.
    if ((prefs_row || stamp->has_value()) &&
        (!prefs_row || prefs_row->synced_payload_hash != prefs_hash)) {
        const int64_t base = prefs_row ? prefs_row->server_revision : 0;
        // Stamped with the time of the change, not of this push: the other devices weigh it
        // against their own changes, and the later change must win wherever it was made.
        std::optional<int64_t> changed_at;
        // A row with a differing hash can come without a stamp, and a stamp may not parse as a
        // number; in both cases the current time is used below.
        if (*stamp)
            changed_at = parse_i64_text(**stamp);
        out.push_back(build_change_item(kEntityPreferences, kPreferencesId, base,
                                        store::next_revision(base),
                                        changed_at.value_or(now_unix_millis()), std::nullopt,
                                        std::move(prefs_hash), std::nullopt, prefs));
    }
    return out;
}

}  // namespace kesa::sync
